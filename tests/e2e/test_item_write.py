"""`kivo-cli item trash|untrash|delete|move|update` against the service double: each change read back
by the program and by the double's own decryption, an update that keeps the content fields the
program does not know, and the refusals that must leave the item as it was."""
import base64
import json
import os
import re

import pytest

from conftest import serve, user_login
from helpers import wait_until
from test_info import sqlcipher

SCENARIO_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "service", "scenarios")
ENV = {"DISPLAY": "", "WAYLAND_DISPLAY": "", "NO_COLOR": "1"}
# Field 99 of `Item`, a varint the program's schema does not know: tag (99 << 3) | 0, value 5.
UNKNOWN_FIELD = bytes([0x98, 0x06, 0x05])


def scenario():
    with open(os.path.join(SCENARIO_DIR, "data.json")) as f:
        sc = json.load(f)
    sc["name"] = "itemwrite"
    alice = next(u for u in sc["users"] if u["name"] == "alice")
    alice["personal_access_tokens"] = [{"name": "helper", "agent": True}]
    alice["vaults"] = [
        {"name": "Agent", "rotations": 1, "tokens": [{"token": "helper", "role": "2"}], "items": [
            {"name": "Kept", "type": "note", "note": "n"},
            {"name": "Dropped", "type": "note"}]},
        {"name": "Source", "rotations": 2, "items": [
            {"name": "Mail", "type": "login", "login": {"itemUsername": "alice", "password": "old"}},
            {"name": "Bin", "type": "note", "note": "in the trash", "state": "trashed"},
            {"name": "Gone", "type": "note"},
            {"name": "Travel", "type": "note", "note": "going places", "first_rotation": 1},
            {"name": "Filed", "type": "note"}],
         "folders": [{"name": "Inbox"}]},
        {"name": "Target", "rotations": 3, "items": []},
    ]
    return sc


@pytest.fixture(scope="module")
def write_double():
    yield from serve(scenario())


def new_session(double, tmp_path_factory):
    from conftest import Cli
    cli = Cli(str(tmp_path_factory.mktemp("session")))
    user_login(cli, double, "alice")
    return cli


@pytest.fixture(scope="module")
def session(write_double, tmp_path_factory):
    return new_session(write_double, tmp_path_factory)


@pytest.fixture
def cli(session, write_double):
    write_double.control.clear_faults()
    write_double.control.clear_log()
    return session


def vault(double, name):
    return next(v for v in double.control.data()["vaults"] if v["content"]["name"] == name)


def share_id(double, name):
    return next(s["id"] for s in vault(double, name)["shares"] if s["user"] == "alice" and s["kind"] == "user")


def stored(double, vault_name, title):
    """The double's own reading of an item, found by its title."""
    return next(i for i in vault(double, vault_name)["items"]
                if i["content"] and i["content"]["metadata"]["name"] == title)


def item(cli, *args):
    r = cli.run("item", *args, env=ENV)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def listed(cli, sid):
    code, out, err = item(cli, "list", "--share-id", sid, "--output", "json", "--show-secrets")
    assert code == 0, err
    return {i["id"]: i for i in json.loads(out)["items"]}


def usage_events(cli, event_type):
    """The usage events of one type the program stored, with their dimensions."""
    rows = sqlcipher(cli, f"SELECT extra_data FROM telemetry_events WHERE event_type = '{event_type}' ORDER BY id;")
    return [json.loads(line) for line in rows.splitlines()]


def writes(double, method, suffix):
    return [r for r in double.control.requests(method=method) if r["path"].endswith(suffix)]


def test_trash_and_untrash_check_the_state_and_show_in_a_later_listing(cli, write_double):
    sid = share_id(write_double, "Source")
    mail = stored(write_double, "Source", "Mail")
    assert item(cli, "trash", "--share-id", sid, "--item-title", "Mail") == (
        0, "Item successfully moved to trash\n", "")
    assert stored(write_double, "Source", "Mail")["state"] == 2
    sent = writes(write_double, "POST", "/item/trash")
    assert [r["json"] for r in sent] == [{"Items": [{"ItemID": mail["id"], "Revision": mail["revision"]}]}]
    assert listed(cli, sid)[mail["id"]]["state"] == "Trashed"

    code, out, err = item(cli, "trash", "--vault-name", "Source", "--item-id", mail["id"])
    assert (code, out) == (1, "")
    assert err == ("Error: Error trashing item\n\nCaused by:\n    0: Error creating trash item request\n"
                   "    1: Item must be in Active state to be trashed. Current state: Trashed\n")
    assert len(writes(write_double, "POST", "/item/trash")) == 1

    assert item(cli, "untrash", "--share-id", sid, "--item-id", mail["id"]) == (
        0, "Item successfully restored from trash\n", "")
    assert stored(write_double, "Source", "Mail")["state"] == 1
    code, out, err = item(cli, "untrash", "--share-id", sid, "--item-id", mail["id"])
    assert code == 1 and "Item must be in Trashed state to be trashed. Current state: Active" in err


def test_delete_removes_the_item_for_good(cli, write_double):
    sid = share_id(write_double, "Source")
    gone = stored(write_double, "Source", "Gone")
    bin_item = stored(write_double, "Source", "Bin")
    for it in (gone, bin_item):   # an active item and a trashed one alike
        assert item(cli, "delete", "--share-id", sid, "--item-id", it["id"]) == (
            0, f"Item {it['id']} deleted successfully\n", "")
    sent = writes(write_double, "DELETE", "/item")
    assert [r["json"] for r in sent] == [{"Items": [{"ItemID": it["id"], "Revision": it["revision"]}],
                                          "SkipTrash": True} for it in (gone, bin_item)]
    ids = {i["id"] for i in vault(write_double, "Source")["items"]}
    assert gone["id"] not in ids and bin_item["id"] not in ids
    assert usage_events(cli, "item.deletion")[-2:] == [{"itemType": "note"}, {"itemType": "note"}]

    code, out, err = item(cli, "delete", "--share-id", sid, "--item-id", gone["id"])
    assert (code, out) == (1, "")
    assert err.startswith("Error: Error deleting item\n\nCaused by:\n    0: Error fetching item\n")


def test_update_keeps_unknown_fields_and_a_second_session_reads_it(cli, write_double, tmp_path_factory):
    sid = share_id(write_double, "Source")
    added = write_double.control.call("POST", "/data/items", {
        "vault": "Source", "item": {"name": "Router", "type": "login",
                                    "login": {"itemUsername": "admin", "password": "pw"}},
        "extra_b64": base64.b64encode(UNKNOWN_FIELD).decode()})
    before = added["revision"]
    code, out, err = item(cli, "update", "--share-id", sid, "--item-id", added["id"], "--field", "password=n=w",
                          "--field", "PIN=1234", "--field-type", "hidden")
    assert code == 0, err
    assert out == "Updated field: password\nCreated new custom field: PIN\n"
    assert err == "Item updated successfully: 1 field(s) updated, 1 custom field(s) created\n"

    put = writes(write_double, "PUT", f"/item/{added['id']}")
    assert len(put) == 1
    assert list(put[0]["json"]) == ["KeyRotation", "LastRevision", "Content", "ContentFormatVersion"]
    assert put[0]["json"]["LastRevision"] == before
    now = write_double.control.item(added["id"])
    assert now["revision"] == before + 1
    proto = now["content"]
    assert proto["content"]["login"]["password"] == "n=w"
    assert proto["content"]["login"]["itemUsername"] == "admin"
    assert proto["extraFields"] == [{"fieldName": "PIN", "hidden": {"content": "1234"}}]
    assert base64.b64decode(now["content_raw"]).endswith(UNKNOWN_FIELD)
    assert usage_events(cli, "item.update")[-1:] == [{"itemType": "login"}]

    other = new_session(write_double, tmp_path_factory)
    shown = listed(other, sid)[added["id"]]["content"]
    assert shown["content"]["Login"]["password"] == "n=w"
    assert shown["extra_fields"] == [{"name": "PIN", "content": {"Hidden": "1234"}}]


def test_update_refusals_send_nothing_or_report_the_stale_revision(cli, write_double):
    sid = share_id(write_double, "Source")
    mail = stored(write_double, "Source", "Mail")
    for args, message in [
            ((), "No fields to update. Use --field to specify at least one field to update"),
            (("--field", "x"), "Invalid field format 'x'. Expected 'field_name=field_value'")]:
        code, out, err = item(cli, "update", "--share-id", sid, "--item-id", mail["id"], *args)
        assert (code, out, err) == (1, "", f"Error: {message}\n")
    assert writes(write_double, "PUT", f"/item/{mail['id']}") == []

    # The service refuses the revision the edit was based on (another writer got in between):
    # the refusal is reported and the item stays as it was.
    write_double.control.add_fault({"status": 422, "code": 300002, "error": "Not the latest revision"},
                                   method="PUT", path=f"/kivo/v1/share/{sid}/item/{mail['id']}")
    code, out, err = item(cli, "update", "--share-id", sid, "--item-id", mail["id"], "--field", "password=lost")
    assert (code, out) == (1, "Updated field: password\n")
    assert err == "Error: Error updating item\n\nCaused by:\n    Could not perform operation. Reason: NotLatestRevision\n"
    assert stored(write_double, "Source", "Mail")["content"]["content"]["login"]["password"] == "old"


def test_a_write_between_the_read_and_the_update_is_refused_not_lost(cli, write_double, tmp_path_factory):
    sid = share_id(write_double, "Source")
    added = write_double.control.call("POST", "/data/items", {
        "vault": "Source", "item": {"name": "Race", "type": "login",
                                    "login": {"itemUsername": "u", "password": "first"}}})
    second = new_session(write_double, tmp_path_factory)
    # The first writer's next request on the item after its read waits; the second writer
    # changes the password meanwhile.
    write_double.control.add_fault({"delay": 3}, path=f"/kivo/v1/share/{sid}/item/{added['id']}", skip=1)
    first = cli.start("item", "update", "--share-id", sid, "--item-id", added["id"], "--field", "password=from-a",
                      env=ENV)
    wait_until(lambda: write_double.control.faults()[0]["hits"] >= 2 or first.poll() is not None,
               what="the first writer's request held")
    code, out, err = item(second, "update", "--share-id", sid, "--item-id", added["id"], "--field", "password=from-b")
    assert code == 0, err
    out, err = first.communicate(timeout=60)
    assert (first.returncode, out.decode()) == (1, "Updated field: password\n")
    assert err.decode() == ("Error: Error updating item\n\nCaused by:\n"
                            "    Could not perform operation. Reason: NotLatestRevision\n")
    assert stored(write_double, "Source", "Race")["content"]["content"]["login"]["password"] == "from-b"


def test_move_to_another_vault_rewraps_every_key(cli, write_double):
    src, dst = share_id(write_double, "Source"), share_id(write_double, "Target")
    travel = stored(write_double, "Source", "Travel")
    assert sorted(travel["keys"]) == ["1", "2"]
    code, out, err = item(cli, "move", "--from-share-id", src, "--item-id", travel["id"], "--to-vault-name", "Target")
    assert code == 0, err
    new_id = out.strip()
    assert re.fullmatch(r"[^\n]+\n", out) and new_id != travel["id"]
    body = writes(write_double, "PUT", "/item/share")[0]["json"]
    assert body["ShareID"] == dst
    assert [k["KeyRotation"] for k in body["Items"][0]["ItemKeys"]] == [1, 2]
    assert travel["id"] not in {i["id"] for i in vault(write_double, "Source")["items"]}
    moved = listed(cli, dst)[new_id]["content"]
    assert (moved["title"], moved["note"]) == ("Travel", "going places")

    code, out, err = item(cli, "move", "--from-share-id", dst, "--item-id", new_id, "--to-folder-id", "f",
                          "--to-vault-name", "Source")
    assert (code, out, err) == (
        1, "", "Error: Moving an item to a folder or share root in a different vault is not supported\n")


def test_move_into_a_folder_and_back_to_the_root(cli, write_double):
    sid = share_id(write_double, "Source")
    filed = stored(write_double, "Source", "Filed")
    inbox = next(f for f in vault(write_double, "Source")["folders"] if f["name"] == "Inbox")
    assert item(cli, "move", "--from-vault-name", "Source", "--item-title", "Filed", "--to-folder-id",
                inbox["id"]) == (0, filed["id"] + "\n", "")
    assert stored(write_double, "Source", "Filed")["folder"] == inbox["id"]
    assert listed(cli, sid)[filed["id"]]["folder_id"] == inbox["id"]
    assert item(cli, "move", "--from-share-id", sid, "--item-id", filed["id"], "--to-share-root",
                "--to-share-id", sid) == (0, filed["id"] + "\n", "")
    bodies = [r["json"] for r in writes(write_double, "PUT", "/item/folder")]
    assert [b["FolderID"] for b in bodies] == [inbox["id"], None]
    assert stored(write_double, "Source", "Filed")["folder"] is None
    assert "folder_id" not in listed(cli, sid)[filed["id"]]


def test_move_options_are_checked_before_any_request(cli, write_double):
    sid = share_id(write_double, "Source")
    for args, message in [
            (("--to-share-id", sid), "Please provide either --item-id or --item-title"),
            (("--item-id", "i", "--to-folder-id", "f", "--to-share-root"),
             "Please provide either --to-folder-id or --to-share-root, not both"),
            (("--item-id", "i"),
             "Please provide a destination: --to-share-id, --to-vault-name, --to-folder-id or --to-share-root")]:
        assert item(cli, "move", "--from-share-id", sid, *args) == (1, "", f"Error: {message}\n")
    assert write_double.control.requests(method="PUT") == []


def test_agent_sessions_report_each_change_with_their_reason(write_double, tmp_path):
    """Trash, restore, update and delete in an agent session: each reported with the reason; a failed
    report before a delete deletes nothing."""
    from conftest import Cli
    agent = Cli(str(tmp_path / "agent")).using(write_double)
    token = next(t for t in write_double.user("alice")["tokens"] if t["name"] == "helper")
    r = agent.run("login", "--pat", token["text"])
    assert r.returncode == 0, r.stderr
    sid = next(s["id"] for s in vault(write_double, "Agent")["shares"] if s["kind"] == "token")
    kept, dropped = stored(write_double, "Agent", "Kept"), stored(write_double, "Agent", "Dropped")
    reason = {"OSTREL_KIVO_AGENT_REASON": "tidying up"}

    r = agent.run("item", "trash", "--share-id", sid, "--item-id", kept["id"], env=ENV)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode().startswith("Error: Agent sessions must set the OSTREL_KIVO_AGENT_REASON")
    assert stored(write_double, "Agent", "Kept")["state"] == 1

    before = len(write_double.control.monitor())
    for args in (("trash", "--share-id", sid, "--item-id", kept["id"]),
                 ("untrash", "--share-id", sid, "--item-id", kept["id"]),
                 ("update", "--share-id", sid, "--item-id", kept["id"], "--field", "note=by agent")):
        r = agent.run("item", *args, env={**ENV, **reason})
        assert r.returncode == 0, r.stderr
    report = write_double.control.monitor()[before:]
    assert [(e["action"], e["object_id"], e["payload"]["reason"]) for e in report] == [
        (22, kept["id"], "tidying up"), (23, kept["id"], "tidying up"), (21, kept["id"], "tidying up")]
    assert stored(write_double, "Agent", "Kept")["content"]["metadata"]["note"] == "by agent"

    write_double.control.add_fault({"status": 422, "code": 2001}, method="POST", path_re=".*/pat/monitor$", times=5)
    r = agent.run("item", "delete", "--share-id", sid, "--item-id", dropped["id"], env={**ENV, **reason})
    assert (r.returncode, r.stdout) == (1, b""), r.stderr
    assert dropped["id"] in {i["id"] for i in vault(write_double, "Agent")["items"]}
    write_double.control.clear_faults()
    before = len(write_double.control.monitor())
    r = agent.run("item", "delete", "--share-id", sid, "--item-id", dropped["id"], env={**ENV, **reason})
    assert r.returncode == 0, r.stderr
    assert [(e["action"], e["object_id"]) for e in write_double.control.monitor()[before:]] == [(24, dropped["id"])]
    assert dropped["id"] not in {i["id"] for i in vault(write_double, "Agent")["items"]}
