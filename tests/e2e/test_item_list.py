"""`kivo-cli item list` against the service double: a vault with one item of every kind (and a trashed
one, and one inside a folder), listed in both output forms, with every filter and sort value, the
secrets gates and the argument errors.

The expected lines and records are built from the double's own account of its data (`/data` on the
control port) and the order of its item pages, never from the program's output."""
import copy
import datetime
import json
import os

import pytest

from conftest import serve, user_login
from helpers import report

SCENARIO_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "service", "scenarios")

# One item of each kind; titles mix case so that the alphabetic orders show that case does not count.
KIND_ITEMS = [
    {"name": "banana note", "type": "note", "note": "plain"},
    {"name": "Apple login", "type": "login", "login": {"itemUsername": "alice", "password": "pw-login"}},
    {"name": "cherry alias", "type": "alias", "alias_email": "x.1@alias.kivo.test"},
    {"name": "Date card", "type": "creditCard", "creditCard": {"cardholderName": "Alice", "number": "4111"}},
    {"name": "elder identity", "type": "identity", "identity": {"fullName": "Alice Doe"}},
    {"name": "Fig key", "type": "sshKey", "sshKey": {"privateKey": "PRIVATE", "publicKey": "PUBLIC"}},
    {"name": "grape wifi", "type": "wifi", "wifi": {"ssid": "home", "password": "pw-wifi"}},
    {"name": "Honeydew custom", "type": "custom", "custom": {}},
    {"name": "apple login (old)", "type": "login", "login": {"password": "pw-old"}, "state": "trashed"},
    {"name": "Filed away", "type": "note", "folder": "Archive"},
]
TYPE_NAMES = {"note": "note", "login": "login", "alias": "alias", "creditCard": "credit_card",
              "identity": "identity", "sshKey": "ssh_key", "wifi": "wifi", "custom": "custom"}
FILTER_TYPES = {"note": "note", "login": "login", "alias": "alias", "credit-card": "creditCard",
                "identity": "identity", "ssh-key": "sshKey", "wifi": "wifi", "custom": "custom"}
NO_DEFAULT = ("Please provide either --share-id, --vault-name, or set a default vault with "
              "'kivo-cli settings set default-vault'")


def scenario():
    with open(os.path.join(SCENARIO_DIR, "data.json")) as f:
        sc = json.load(f)
    sc["name"] = "itemlist"
    alice = next(u for u in sc["users"] if u["name"] == "alice")
    alice["vaults"] = [
        {"name": "Kinds", "rotations": 2, "folders": [{"name": "Archive"}], "items": copy.deepcopy(KIND_ITEMS)},
        {"name": "Other", "rotations": 1, "items": [{"name": "elsewhere", "type": "note"}]},
    ]
    return sc


@pytest.fixture(scope="module")
def kinds_double():
    yield from serve(scenario())


@pytest.fixture(scope="module")
def session(kinds_double, tmp_path_factory):
    """One web login for the module; each test runs the program with the same session directory."""
    from conftest import Cli
    cli = Cli(str(tmp_path_factory.mktemp("session")))
    user_login(cli, kinds_double, "alice")
    return cli


@pytest.fixture
def cli(session, kinds_double):
    kinds_double.control.clear_faults()
    kinds_double.control.clear_log()
    return session


def vault(double, name):
    return next(v for v in double.control.data()["vaults"] if v["content"]["name"] == name)


def share_id(double, name="Kinds"):
    return next(s["id"] for s in vault(double, name)["shares"] if s["user"] == "alice" and s["kind"] == "user")


def civil(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")


def kind_of(item):
    return next(iter(item["content"]["content"]))


def listed(double, name="Kinds"):
    """The vault's items in the service's order."""
    return vault(double, name)["items"]


# The human listing of the Kinds vault ends with its folder tree: one folder at the top.
KINDS_TREE = "Folders:\n\u2514\u2500\u2500 Archive\n"


def title(item):
    return item["content"]["metadata"]["name"]


def line(item):
    state = "Active" if item["state"] == 1 else "Trashed"
    folder = " [folder: Archive]" if item["folder"] else ""
    return f"- [{item['record']['ItemID']}]: {title(item)}{folder} (state={state})\n"


def lines(items):
    return "".join(line(i) for i in items) + KINDS_TREE


def summary(double, item, name="Kinds"):
    v = vault(double, name)
    r = item["record"]
    out = {"id": r["ItemID"], "share_id": share_id(double, name), "vault_id": v["id"],
           "state": "Active" if r["State"] == 1 else "Trashed", "flags": [],
           "create_time": civil(r["CreateTime"]), "modify_time": civil(r["ModifyTime"]),
           "last_use_time": None}
    if item["folder"]:
        out["folder_id"] = item["folder"]
    out.update({"title": title(item), "item_type": TYPE_NAMES[kind_of(item)]})
    return out


def run_list(cli, *args):
    r = cli.run("item", "list", *args, env={"NO_COLOR": "1"})
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def test_human_lines_by_share_id_and_by_name(cli, kinds_double):
    want = lines(listed(kinds_double))
    sid = share_id(kinds_double)
    for args in (["--share-id", sid], ["--vault-name", "Kinds"], ["Kinds"]):
        code, out, err = run_list(cli, *args)
        assert (code, out) == (0, want), err
    assert "Filed away [folder: Archive]" in want and "elsewhere" not in want


def test_json_summaries_and_folders(cli, kinds_double):
    code, out, err = run_list(cli, "--vault-name", "Kinds", "--output", "json")
    assert code == 0, err
    doc = json.loads(out, object_pairs_hook=lambda pairs: pairs)
    assert [k for k, _ in doc] == ["items", "folders"]
    archive = next(f for f in vault(kinds_double, "Kinds")["folders"] if f["name"] == "Archive")
    assert [dict(f) for f in dict(doc)["folders"]] == [{"folder_id": archive["id"], "folder_name": "Archive",
                                                         "parent_id": None}]
    items = [dict(pairs) for pairs in dict(doc)["items"]]
    assert [list(dict(p).keys()) for p in dict(doc)["items"]] == [list(summary(kinds_double, i).keys())
                                                                  for i in listed(kinds_double)]
    assert items == [summary(kinds_double, i) for i in listed(kinds_double)]
    assert out.endswith("}\n") and out.startswith('{\n  "items": [\n    {\n      "id": ')
    assert "pw-login" not in out


def test_show_secrets_gives_full_items(cli, kinds_double):
    code, out, err = run_list(cli, "--vault-name", "Kinds", "--output", "json", "--show-secrets",
                              "--filter-type", "login")
    assert code == 0, err
    items = json.loads(out)["items"]
    assert [i["content"]["title"] for i in items] == [title(i) for i in listed(kinds_double)
                                                      if kind_of(i) == "login"]
    assert list(items[0].keys()) == ["id", "share_id", "vault_id", "content", "state", "flags", "create_time",
                                     "modify_time", "last_use_time", "pinned"]
    assert items[0]["content"]["content"]["Login"]["password"] == "pw-login"


@pytest.mark.parametrize("typed,kind", FILTER_TYPES.items(), ids=FILTER_TYPES.keys())
def test_every_filter_type(cli, kinds_double, typed, kind):
    want = [i for i in listed(kinds_double) if kind_of(i) == kind]
    assert want, "the scenario has an item of every kind"
    code, out, err = run_list(cli, "Kinds", "--filter-type", typed.upper() if kind == "wifi" else typed)
    assert (code, out) == (0, lines(want)), err
    code, out, err = run_list(cli, "Kinds", "--filter-type", typed, "--output", "json")
    assert code == 0, err
    assert [i["item_type"] for i in json.loads(out)["items"]] == [TYPE_NAMES[kind]] * len(want)


@pytest.mark.parametrize("state,number", [("active", 1), ("trashed", 2)])
def test_filter_state_alone_and_with_type(cli, kinds_double, state, number):
    want = [i for i in listed(kinds_double) if i["state"] == number]
    code, out, err = run_list(cli, "Kinds", "--filter-state", state)
    assert (code, out) == (0, lines(want)), err
    logins = [i for i in want if kind_of(i) == "login"]
    code, out, err = run_list(cli, "Kinds", "--filter-state", state, "--filter-type", "login", "--output", "json")
    assert code == 0, err
    assert [i["id"] for i in json.loads(out)["items"]] == [i["record"]["ItemID"] for i in logins]


SORTS = {
    "alphabetic-asc": (lambda i: title(i).lower(), False),
    "alphabetic-desc": (lambda i: title(i).lower(), True),
    "created-asc": (lambda i: i["record"]["CreateTime"], False),
    "created-desc": (lambda i: i["record"]["CreateTime"], True),
}


@pytest.mark.parametrize("order", SORTS.keys())
def test_every_sort_order(cli, kinds_double, order):
    key, reverse = SORTS[order]
    # Python's sort is stable in both directions, like the program's.
    want = sorted(listed(kinds_double), key=key, reverse=reverse)
    code, out, err = run_list(cli, "Kinds", "--sort-by", order)
    assert (code, out) == (0, lines(want)), err
    code, out, err = run_list(cli, "Kinds", "--sort-by", order.upper(), "--output", "json")
    assert code == 0, err
    assert [i["title"] for i in json.loads(out)["items"]] == [title(i) for i in want]


@pytest.mark.parametrize("args,status,stderr", [
    ([], 1, report(NO_DEFAULT)),
    (["Kinds", "--show-secrets"], 1, report("--show-secrets requires --output json")),
    (["Kinds", "--show-secrets", "--output", "human"], 1, report("--show-secrets requires --output json")),
    (["kinds"], 1, report("Error finding vault", "Could not find vault kinds")),
], ids=["no-default-vault", "secrets-no-output", "secrets-human", "name-case"])
def test_refusals_print_nothing(cli, kinds_double, args, status, stderr):
    code, out, err = run_list(cli, *args)
    assert (code, out, err) == (status, "", stderr)
    assert not [e for e in kinds_double.control.requests(method="GET") if "/item" in e["path"]]


@pytest.mark.parametrize("args,conflict", [
    (["--vault-name", "Kinds", "Kinds"], "'--vault-name <VAULT_NAME>' cannot be used with '[VAULT_NAME]'"),
    (["--share-id", "S", "Kinds"], "'--share-id <SHARE_ID>' cannot be used with '[VAULT_NAME]'"),
], ids=["both-names", "share-and-name"])
def test_conflicting_targets_are_usage_errors(cli, kinds_double, args, conflict):
    """The command line refuses these before the listing's own checks could."""
    code, out, err = run_list(cli, *args)
    assert (code, out) == (2, "")
    assert err.startswith(f"error: the argument {conflict}\n"), err


def test_unknown_filter_value_is_a_usage_error(cli):
    code, out, err = run_list(cli, "Kinds", "--filter-type", "card")
    assert (code, out) == (2, "")
    assert ("Invalid filter type 'card'. Valid types are: note, login, alias, credit-card, identity, ssh-key, "
            "wifi, custom") in err


def test_empty_vault(cli, kinds_double):
    code, out, err = run_list(cli, "Other", "--filter-type", "login")
    assert (code, out) == (0, ""), err
    code, out, err = run_list(cli, "Other", "--filter-type", "login", "--output", "json")
    assert (code, out) == (0, '{\n  "items": [],\n  "folders": []\n}\n'), err
