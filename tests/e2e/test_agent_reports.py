"""Agent sessions report what they read: `item view`, `item totp`, `item attachment list`, and the
secret references of `inject` and `run`, each once, as the double decrypts the report with the
token's key (the action, the item, the reason and the names); without a reason nothing is shown or
reported, and a refused report fails the command before anything is shown; an item read through a
folder share has no vault name to report."""
import json
import os

import pytest

from conftest import serve


SCENARIO_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "service", "scenarios")
SECRET = "JBSWY3DPEHPK3PXP"
PASSWORD = "agent-visible-secret"
REASON = "rotating the deploy credentials"
ITEM_READ = 31


def scenario():
    with open(os.path.join(SCENARIO_DIR, "data.json")) as f:
        sc = json.load(f)
    sc["name"] = "agentreports"
    alice = next(u for u in sc["users"] if u["name"] == "alice")
    alice["personal_access_tokens"] = [{"name": "auditor", "agent": True}]
    alice["vaults"] = [{"name": "Ops", "rotations": 1, "tokens": [{"token": "auditor", "role": "3"}], "items": [
        {"name": "Deploy", "type": "login",
         "login": {"itemUsername": "deploy", "password": PASSWORD, "totpUri": f"otpauth://totp/d?secret={SECRET}"},
         "files": [{"name": "runbook.txt", "mime_type": "text/plain", "text": "step one"}]}]},
        {"name": "Shelf", "rotations": 1, "folders": [{"name": "Scripts"}],
         "items": [{"name": "Script", "type": "note", "note": "echo", "folder": "Scripts"}],
         "folder_shares": [{"folder": "Scripts", "token": "auditor", "role": "3"}]}]
    return sc


@pytest.fixture(scope="module")
def ops_double():
    yield from serve(scenario())


@pytest.fixture(scope="module")
def agent(ops_double, tmp_path_factory):
    from conftest import Cli
    cli = Cli(str(tmp_path_factory.mktemp("agent"))).using(ops_double)
    token = next(t for t in ops_double.user("alice")["tokens"] if t["name"] == "auditor")
    r = cli.run("login", "--pat", token["text"])
    assert r.returncode == 0, r.stderr
    return cli


@pytest.fixture
def ops(ops_double):
    ops_double.control.clear_faults()
    vault = next(v for v in ops_double.control.data()["vaults"] if v["name"] == "Ops")
    return {"share": next(s["id"] for s in vault["shares"] if s["kind"] == "token"), "vault": vault["id"],
            "item": vault["items"][0]["id"]}


def commands(ops):
    s, i = ops["share"], ops["item"]
    return {
        "item view": (["item", "view", "--share-id", s, "--item-title", "Deploy", "--field", "password"], None,
                      PASSWORD + "\n"),
        "item totp": (["item", "totp", "--share-id", s, "--item-id", i, "--output", "json"], None, None),
        "item attachment list": (["item", "attachment", "list", "--share-id", s, "--item-title", "Deploy"], None,
                                 None),
        "inject": (["inject"], f"pw={{{{ kivo://{s}/{i}/password }}}}\n".encode(), f"pw={PASSWORD}\n"),
        "run": (["run", "--no-masking", "--", "sh", "-c", 'echo "$PW"'], None, PASSWORD + "\n"),
    }


NAMES = ["item view", "item totp", "item attachment list", "inject", "run"]


def run(agent, ops, name, reason):
    args, stdin, _ = commands(ops)[name]
    env = {"NO_COLOR": "1", "PW": f"kivo://{ops['share']}/{ops['item']}/password"}
    if reason is not None:
        env["OSTREL_KIVO_AGENT_REASON"] = reason
    return agent.run(*args, env=env, input=stdin)


@pytest.mark.parametrize("name", NAMES)
def test_each_read_is_reported_once_with_the_reason(agent, ops_double, ops, name):
    before = len(ops_double.control.monitor())
    r = run(agent, ops, name, REASON)
    assert r.returncode == 0, r.stderr
    want_out = commands(ops)[name][2]
    if want_out is not None:
        assert r.stdout.decode() == want_out
    reports = ops_double.control.monitor()[before:]
    assert [(e["action"], e["vault_id"], e["object_id"], e["token"]) for e in reports] == \
        [(ITEM_READ, ops["vault"], ops["item"], "auditor")], reports
    payload = reports[0]["payload"]
    assert (payload.get("reason"), payload.get("vault_name"), payload.get("item_name"), payload.get("spare")) == \
        (REASON, "Ops", "Deploy", ""), payload


@pytest.mark.parametrize("name", NAMES)
def test_without_a_reason_nothing_is_shown_or_reported(agent, ops_double, ops, name):
    before = len(ops_double.control.monitor())
    r = run(agent, ops, name, None)
    assert r.returncode != 0
    assert PASSWORD.encode() not in r.stdout
    assert "OSTREL_KIVO_AGENT_REASON" in r.stderr.decode(), r.stderr
    assert len(ops_double.control.monitor()) == before


@pytest.mark.parametrize("name", NAMES)
def test_a_refused_report_fails_before_anything_is_shown(agent, ops_double, ops, name):
    ops_double.control.add_fault({"status": 422, "code": 2001}, method="POST", path_re=".*/pat/monitor$", times=5)
    r = run(agent, ops, name, REASON)
    assert r.returncode != 0
    assert PASSWORD.encode() not in r.stdout
    assert "runbook.txt" not in r.stdout.decode()
    assert "Error sending monitor action" in r.stderr.decode(), r.stderr


def test_a_read_through_a_folder_share_names_no_vault(agent, ops_double, ops):
    shelf = next(v for v in ops_double.control.data()["vaults"] if v["name"] == "Shelf")
    share = next(s["id"] for s in shelf["shares"] if s["kind"] == "token")
    item = shelf["items"][0]["id"]
    before = len(ops_double.control.monitor())
    r = agent.run("item", "view", "--share-id", share, "--item-id", item, "--field", "note",
                  env={"NO_COLOR": "1", "OSTREL_KIVO_AGENT_REASON": REASON})
    assert r.returncode == 0, r.stderr
    reports = ops_double.control.monitor()[before:]
    assert [(e["action"], e["object_id"]) for e in reports] == [(ITEM_READ, item)], reports
    payload = reports[0]["payload"]
    assert (payload.get("vault_name"), payload.get("item_name")) == ("Unknown vault", "Script"), payload
