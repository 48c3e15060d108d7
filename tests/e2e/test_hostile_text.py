"""Names and messages written by others (a co-member of a shared vault, the service) never drive the
terminal: in the human layouts and in error reports every control character they hold is shown as an
escape, while the JSON forms and values asked for alone stay as stored."""
import json

import pytest

from conftest import serve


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
