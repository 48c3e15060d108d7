"""Names and messages written by others (a co-member of a shared vault, the service) never drive the
terminal: in the human layouts, in error reports and in log lines every control character they hold
is shown as an escape, while the JSON forms and values asked for alone stay as stored."""
import base64
import json
import subprocess
import tempfile

import pytest

from conftest import Cli, NO_DESKTOP, serve, web_login


VAULT = "x\n- [AAAA]: Fake\x1b]52;c;aGk=\x07"
FOLDER = "Work\r\x1b[2Jcleared"
TITLE = "Mail\u009b31mred\u0085next"
NOTE = "first line\x1b[1m\nsecond\tline"


def escaped(text, keep_line_breaks=False):
    """The escapes of the item debug form, written out independently of the program."""
    named = {"\n": "\\n", "\r": "\\r", "\t": "\\t", "\0": "\\0"}
    out = []
    for ch in text:
        if ch == "\n" and keep_line_breaks:
            out.append(ch)
        elif ch in named:
            out.append(named[ch])
        elif ord(ch) < 0x20 or 0x7F <= ord(ch) <= 0x9F:
            out.append("\\u{%x}" % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


@pytest.fixture(scope="module")
def hostile_double():
    for d in serve("folders"):
        d.control.add_vault("alice", name=VAULT, rotations=1, tokens=[{"token": "folders", "role": "1"}],
                            folders=[{"name": FOLDER}],
                            items=[{"name": TITLE, "type": "note", "note": NOTE, "folder": FOLDER}])
        yield d


@pytest.fixture
def session(cli, hostile_double):
    hostile_double.control.clear_faults()
    cli.using(hostile_double)
    r = cli.run("login", "--pat", hostile_double.user("alice")["tokens"][0]["text"])
    assert r.returncode == 0, r.stderr
    return cli


def run(cli, *args):
    r = cli.run(*args, env={"NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr
    return r.stdout.decode()


def test_names_come_out_escaped_in_human_layouts_only(session):
    vaults = json.loads(run(session, "vault", "list", "--output", "json"))["vaults"]
    hostile = next(v for v in vaults if v["name"] == VAULT)  # JSON keeps the name as stored
    share = hostile["share_id"]
    listing = run(session, "vault", "list")
    assert f"- [{share}]: x\\n- [AAAA]: Fake\\u{{1b}}]52;c;aGk=\\u{{7}}\n" in listing
    assert listing == "".join(f"- [{v['share_id']}]: {escaped(v['name'])}\n" for v in vaults)

    folders = json.loads(run(session, "folder", "list", "--share-id", share, "--output", "json"))
    assert [f["content"]["name"] for f in folders] == [FOLDER]
    folder_id = folders[0]["id"]

    listed = json.loads(run(session, "item", "list", "--share-id", share, "--output", "json"))
    items = listed["items"] if isinstance(listed, dict) else listed
    assert [i["title"] for i in items] == [TITLE]  # JSON keeps the title as stored
    item_id = items[0]["id"]
    cases = [
        ("folder list", ["folder", "list", "--share-id", share], f"- Work\\r\\u{{1b}}[2Jcleared: {folder_id}\n"),
        ("item list", ["item", "list", "--share-id", share],
         f"- [{item_id}]: Mail\\u{{9b}}31mred\\u{{85}}next [folder: Work\\r\\u{{1b}}[2Jcleared] (state=Active)\n"),
    ]
    for name, args, want in cases:
        out = run(session, *args)
        assert out.startswith(want), (name, out)
        assert "\x1b" not in out and "\r" not in out and "\u009b" not in out, name
    # The folder tree after the item listing names the folder escaped too.
    assert run(session, "item", "list", "--share-id", share).splitlines()[-1].endswith("Work\\r\\u{1b}[2Jcleared")

    view = run(session, "item", "view", "--share-id", share, "--item-id", item_id)
    assert view.startswith(f"- Title: Mail\\u{{9b}}31mred\\u{{85}}next\n- ID: {item_id}\n"), view
    # The note keeps its line breaks, each line escaped.
    assert "- Note: first line\\u{1b}[1m\nsecond\\tline\n" in view
    assert "\x1b" not in view and "\u009b" not in view
    # A value asked for alone is data: as stored.
    note = session.run("item", "view", "--share-id", share, "--item-id", item_id, "--field", "note")
    assert note.stdout.decode() == NOTE + "\n"


def test_the_services_error_text_comes_out_escaped(cli, hostile_double):
    hostile_double.control.add_fault({"status": 422, "code": 2001, "error": "\x1b[2J\x1b[HPassword: \u009b\n"},
                                     method="POST", path="/account/v4/personal-access-token/session")
    cli.using(hostile_double)
    r = cli.run("login", "--pat", hostile_double.user("alice")["tokens"][0]["text"])
    err = r.stderr.decode()
    assert r.returncode == 1
    assert "\\u{1b}[2J\\u{1b}[HPassword: \\u{9b}\\n" in err, err
    assert "\x1b" not in err and "\u009b" not in err


# A world where everything others name holds ESC, BEL, CR, DEL, C1 controls and a line break
# followed by a forged line: one object of each kind that a command below shows.
HOSTILE = "\x1b]52;c;SGk=\x07\r\nFORGED line\x7f\u009b\u0085"
H_VAULT = "Keys" + HOSTILE
H_KEY = "deploy" + HOSTILE
H_BROKEN = "broken" + HOSTILE
H_TOTP = "Tf" + HOSTILE
H_BAD_TOTP = "Bad" + HOSTILE
H_FILE = "report" + HOSTILE + ".txt"
H_MIME = "text/plain" + HOSTILE
FILE_BYTES = b"as stored \x1b[2J\n"
H_TOKEN = "reader" + HOSTILE
H_AGENT = "helper" + HOSTILE
H_GROUP = "crew" + HOSTILE
H_MEMBER = "member" + HOSTILE + "@kivo.test"
H_ACCOUNT = "alice" + HOSTILE + "@kivo.test"


def hostile_scenario(private, public):
    member = {"PrimaryEmail": H_MEMBER,
              "CustomEmailBreachCount": {"BreachEmailCount": 1, "TotalBreachCount": 2},
              "AddressBreachCount": {"BreachEmailCount": 0, "TotalBreachCount": 0},
              "ItemsReport": {"OwnedVaultCount": 1, "OwnedItemCount": 2, "AccessibleVaultCount": 1,
                              "AccessibleItemCount": 2},
              "MonitorReport": None, "LastActivityTime": None}
    return {
        "name": "hostiletext",
        "groups": [{"name": H_GROUP, "email": "crew@kivo.test", "members": ["bob"], "description": "crew"}],
        "organization_report": {"members": [member]},
        "users": [
            {"name": "alice", "email": "alice@kivo.test", "served_email": H_ACCOUNT,
             "password": "alice hostile password", "plan": {"Type": "business"},
             "organization": {"can_update": True},
             "personal_access_tokens": [{"name": H_TOKEN}, {"name": H_AGENT, "agent": True}],
             "vaults": [
                 {"name": H_VAULT, "rotations": 1, "tokens": [{"token": H_TOKEN, "role": "3"}],
                  "items": [
                      {"name": H_KEY, "type": "sshKey", "sshKey": {"privateKey": private, "publicKey": public}},
                      {"name": H_BROKEN, "type": "sshKey",
                       "sshKey": {"privateKey": "not a key", "publicKey": "ssh-ed25519 AAAA"}},
                      {"name": "Codes", "type": "note", "note": "n", "item": {"extraFields": [
                          {"fieldName": H_TOTP, "totp": {"totpUri": "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"}},
                          {"fieldName": H_BAD_TOTP, "totp": {"totpUri": "http://x"}}]}},
                      {"name": "Files", "type": "note", "note": "n",
                       "files": [{"name": H_FILE, "mime_type": H_MIME,
                                  "data_b64": base64.b64encode(FILE_BYTES).decode()}]},
                  ]},
                 {"name": "Other", "rotations": 1},
             ]},
            {"name": "bob", "email": "bob@kivo.test", "password": "bob hostile password"},
        ],
    }


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    key = str(tmp_path_factory.mktemp("key") / "deploy")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "deploy", "-f", key], check=True,
                   capture_output=True)
    with open(key) as f, open(key + ".pub") as g:
        yield from serve(hostile_scenario(f.read(), g.read().strip()))


@pytest.fixture(scope="module")
def alice(world):
    """A user session by web login, with what the login printed."""
    with tempfile.TemporaryDirectory() as home:
        cli = Cli(home).using(world, proxy=True)
        code, out, err, _ = web_login(cli, world, "alice")
        assert code == 0, err
        cli.login_output = out
        yield cli


def assert_drives_nothing(name, text):
    """No terminal control of others' text, and no line of theirs."""
    for ch in ("\x1b", "\x07", "\r", "\x7f", "\u009b", "\u0085"):
        assert ch not in text, (name, ch, text)
    assert not any(line.startswith("FORGED") for line in text.splitlines()), (name, text)


def test_every_human_output_escapes_what_others_named(world, alice, tmp_path):
    vault = next(v for v in world.control.data()["vaults"] if v["content"]["name"] == H_VAULT)
    sid = next(s["id"] for s in vault["shares"] if s["kind"] == "user" and s["user"] == "alice")
    other = next(v for v in world.control.data()["vaults"] if v["content"]["name"] == "Other")
    other_sid = next(s["id"] for s in other["shares"] if s["kind"] == "user" and s["user"] == "alice")
    items = {i["content"]["metadata"]["name"]: i for i in vault["items"]}
    attachment = items["Files"]["files"][0]
    group = world.control.data()["groups"][0]["id"]
    download = tmp_path / "download"
    token = next(t for t in world.user("alice")["tokens"] if t["name"] == H_TOKEN)
    with tempfile.TemporaryDirectory() as token_home:
        token_login = Cli(token_home).using(world).run("login", "--pat", token["text"])
    assert token_login.returncode == 0, token_login.stderr

    def run(*args, env=None):
        r = alice.run(*args, env={**NO_DESKTOP, "NO_COLOR": "1", **(env or {})})
        assert r.returncode == 0, (args, r.stderr)
        return r.stdout.decode(), r.stderr.decode()

    totp = run("item", "totp", "--share-id", sid, "--item-id", items["Codes"]["id"])
    debug = run("ssh-agent", "debug", "--share-id", sid)
    # (site, its output, the stream the text is on, what the escaped text reads)
    cases = [
        ("login with a token", (token_login.stdout.decode(), token_login.stderr.decode()), 0,
         f"Successfully logged in as personal access token: {escaped(H_TOKEN)}\n"),
        ("web login", (alice.login_output, ""), 0, f"Successfully logged in as {escaped(H_ACCOUNT)}\n"),
        ("web login performed", (alice.login_output, ""), 0, f"Login performed by {escaped(H_ACCOUNT)}\n"),
        ("item totp codes", totp, 0, f"{escaped(H_TOTP)}: "),
        ("item totp warning", totp, 1, f"Warning: Failed to generate TOTP for field '{escaped(H_BAD_TOTP)}': "),
        ("ssh-agent debug vault", debug, 0, f"Vault: {escaped(H_VAULT)} ({sid})\n"),
        ("ssh-agent debug valid key", debug, 0, f"  {escaped(H_KEY)} [ssh-ed25519] SHA256:"),
        ("ssh-agent debug invalid item", debug, 0,
         f"  {escaped(H_BROKEN)} ({items[H_BROKEN]['id']}): Failed to parse SSH private key for item "
         f"'{escaped(H_BROKEN)}': "),
        ("log line", run("ssh-agent", "debug", "--share-id", sid, env={"KIVO_LOG_LEVEL": "info"}), 1,
         f"Debugging SSH keys in vault: {escaped(H_VAULT)}\n"),
        ("item attachment download", run("item", "attachment", "download", "--share-id", sid, "--item-id",
                                         items["Files"]["id"], "--attachment-id", attachment["id"],
                                         "--output", str(download)), 0,
         f"Found attachment: {escaped(H_FILE)}\nAttachment size: {len(FILE_BYTES)} bytes\n"
         f"Attachment type: {escaped(H_MIME)}\n"),
        ("agent list", run("agent", "list"), 0, f"]: {escaped(H_AGENT)}"),
        ("organization generate-user-report", run("organization", "generate-user-report"), 0,
         f"User: {escaped(H_MEMBER)}\n"),
        ("settings set default-vault", run("settings", "set", "default-vault", "--share-id", sid), 0,
         f"Default vault set to {escaped(H_VAULT)} ({sid})\n"),
        ("vault share to a group", run("vault", "share", "--share-id", other_sid, "--group-id", group,
                                       "--role", "viewer"), 0, f"Vault shared with group {escaped(H_GROUP)}\n"),
        ("item share to a group", run("item", "share", "--share-id", sid, "--item-id", items["Files"]["id"],
                                      "--group-id", group, "--role", "viewer"), 0,
         f"Item shared with group {escaped(H_GROUP)}\n"),
    ]
    for name, output, stream, want in cases:
        assert want in output[stream], (name, output)
        for text in output:
            assert_drives_nothing(name, text)
    # The attachment's bytes and the JSON forms are as stored.
    assert download.read_bytes() == FILE_BYTES
    codes = json.loads(run("item", "totp", "--share-id", sid, "--item-id", items["Codes"]["id"],
                           "--output", "json")[0])
    assert list(codes) == [H_TOTP]
    report = json.loads(run("ssh-agent", "debug", "--share-id", sid, "--output", "json")[0])
    assert report["vault_name"] == H_VAULT and [k["name"] for k in report["valid_keys"]] == [H_KEY]
    assert [i["name"] for i in report["invalid_items"]] == [H_BROKEN]
    assert [a["name"] for a in json.loads(run("agent", "list", "--output", "json")[0])] == [H_AGENT]
    run("settings", "unset", "default-vault")
