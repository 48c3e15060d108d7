"""`kivo-cli folder` against the service double's `folders` scenario: every subcommand in both output
forms, a three-level tree made, moved, renamed and deleted by one session and read back by another,
the items of a nested folder, a folder share, and a vault whose folders the service links into a cycle.

Expected listings come from the double's own account of its folders (`/data` on the control port),
never from the program's output."""
import json

import pytest

from conftest import serve, token_login
from helpers import report


@pytest.fixture(scope="module")
def folders_double():
    yield from serve("folders")


@pytest.fixture
def double(folders_double):
    folders_double.control.clear_faults()
    folders_double.control.clear_log()
    return folders_double


def login(cli, double):
    cli.using(double)
    token_login(cli, double)
    return cli


def vault(double, name):
    return next(v for v in double.control.data()["vaults"] if v["name"] == name)


def vault_share(double, name):
    return next(s["id"] for s in vault(double, name)["shares"] if s["kind"] == "token" and s["target_type"] == 1)


def run(cli, *args, code=0):
    r = cli.run(*args, env={"NO_COLOR": "1"})
    assert r.returncode == code, (r.stdout, r.stderr)
    return r.stdout.decode(), r.stderr.decode()


def expected_folders(double, name, share_id, parent=None):
    """The vault's folders as the listing gives them: breadth first from the top, siblings in the
    service's order; folders whose way up does not reach the top are left out."""
    folders = vault(double, name)["folders"]
    by_parent = {}
    for f in folders:
        by_parent.setdefault(f["parent"], []).append(f)
    out, queue = [], list(by_parent.get(None, []))
    while queue:
        f = queue.pop(0)
        out.append(f)
        queue += by_parent.get(f["id"], [])
    if parent is not None:
        out = [f for f in out if f["parent"] == parent]
    return [{"id": f["id"], "share_id": share_id, "parent_folder_id": f["parent"], "content": {"name": f["name"]}}
            for f in out]


def human(folders):
    return "".join(f"- {f['content']['name']}: {f['id']}"
                   + (f" (parent: {f['parent_folder_id']})" if f["parent_folder_id"] else "") + "\n"
                   for f in folders)


def check_list(cli, double, name, *extra, parent=None):
    """`folder list` in both forms, byte for byte, through the share ID and through the vault name."""
    share_id = vault_share(double, name)
    want = expected_folders(double, name, share_id, parent)
    for target in (["--share-id", share_id], ["--vault-name", name]):
        assert run(cli, "folder", "list", *target, *extra) == (human(want), "")
        out, err = run(cli, "folder", "list", *target, *extra, "--output", "json")
        assert (out, err) == (json.dumps(want, indent=2, ensure_ascii=False) + "\n", "")
    return want


def test_list_in_both_forms_and_by_parent(cli, double):
    login(cli, double)
    want = check_list(cli, double, "Folders")
    assert [f["content"]["name"] for f in want] == ["Work", "Home", "Projects", "Deep"]
    work = want[0]["id"]
    assert [f["content"]["name"] for f in check_list(cli, double, "Folders", "--parent-id", work,
                                                      parent=work)] == ["Projects"]
    assert run(cli, "folder", "list", "--share-id", vault_share(double, "Folders"), "--parent-id", "none") == ("", "")
    assert run(cli, "folder", "list", "--share-id", vault_share(double, "Folders"), "--parent-id", "none",
               "--output", "json") == ("[]\n", "")


@pytest.mark.parametrize("args, err", [
    (["folder", "list"], report("Please provide either --share-id or --vault-name")),
    (["folder", "list", "--share-id", "S", "--vault-name", "V"],
     report("Please provide either --share-id or --vault-name, not both")),
    (["folder", "create", "--vault-name", "Nope", "--name", "x"], report("Error finding vault [Nope]: Could not find vault Nope")),
    (["folder", "create", "--vault-name", "Folders", "--name", ""],
     report("Error creating folder", "The folder name cannot be empty.")),
], ids=["neither", "both", "unknown-vault", "empty-name"])
def test_target_and_name_errors(cli, double, args, err):
    login(cli, double)
    double.control.clear_log()
    assert run(cli, *args, code=1) == ("", err)
    assert [e for e in double.control.requests() if "/folder" in e["path"] and e["method"] != "GET"] == []


def test_three_level_tree_made_moved_and_deleted_read_by_a_second_session(cli, double, tmp_path):
    from conftest import Cli
    login(cli, double)
    reader = login(Cli(str(tmp_path)), double)
    share_id = vault_share(double, "Folders")
    target = ["--share-id", share_id]

    ids = {}
    parent = []
    for name in ("Level 1", "Level 2", "Level 3"):
        out, _ = run(cli, "folder", "create", *target, "--name", name, *parent)
        ids[name] = out.strip()
        assert out == ids[name] + "\n"
        parent = ["--parent-id", ids[name]]
    names = {f["id"]: (f["name"], f["parent"]) for f in vault(double, "Folders")["folders"]}
    assert names[ids["Level 3"]] == ("Level 3", ids["Level 2"])
    check_list(reader, double, "Folders")

    assert run(cli, "folder", "move", *target, "--folder-id", ids["Level 3"]) == ("Folder moved successfully\n", "")
    assert run(cli, "folder", "update", *target, "--folder-id", ids["Level 2"], "--name", "Level two") == (
        "Folder updated successfully\n", "")
    want = {f["id"]: f for f in check_list(reader, double, "Folders")}
    assert want[ids["Level 3"]]["parent_folder_id"] is None
    assert want[ids["Level 2"]]["content"]["name"] == "Level two"

    # Moved back under the renamed folder, then the top of the tree deleted with what lies below it.
    assert run(cli, "folder", "move", *target, "--folder-id", ids["Level 3"], "--parent-folder-id",
               ids["Level 2"]) == ("Folder moved successfully\n", "")
    assert run(reader, "folder", "list", *target, "--parent-id", ids["Level 2"])[0] == (
        f"- Level 3: {ids['Level 3']} (parent: {ids['Level 2']})\n")
    assert run(cli, "folder", "delete", *target, "--folder-id", ids["Level 1"]) == ("Folder deleted successfully\n", "")
    want = check_list(reader, double, "Folders")
    assert not set(ids.values()) & {f["id"] for f in want}
    # The writer's own next listing asks the service again: nothing stale.
    assert run(cli, "folder", "list", *target)[0] == human(want)


def test_moving_a_folder_below_itself_is_the_services_call(cli, double):
    login(cli, double)
    folders = {f["name"]: f["id"] for f in vault(double, "Folders")["folders"]}
    double.control.clear_log()
    out, err = run(cli, "folder", "move", "--vault-name", "Folders", "--folder-id", folders["Work"],
                   "--parent-folder-id", folders["Deep"], code=1)
    assert (out, err) == ("", report("Error moving folder", "Could not perform operation. Reason: NotAllowed"))
    moves = [e for e in double.control.requests(method="PUT") if e["path"].endswith("/move")]
    assert len(moves) == 1


def test_items_in_a_nested_folder_open_with_its_key(cli, double):
    login(cli, double)
    share_id = vault_share(double, "Folders")
    items = {i["content"]["metadata"]["name"]: i for i in vault(double, "Folders")["items"]}
    deep = items["Deep secret"]
    out, err = run(cli, "item", "list", "--share-id", share_id)
    assert f"- [{deep['id']}]: Deep secret [folder: Deep] (state=Active)\n" in out, (out, err)
    assert out.endswith("Folders:\n├── Work\n│   └── Projects\n│       └── Deep\n└── Home\n"), out
    doc = json.loads(run(cli, "item", "list", "--share-id", share_id, "--output", "json")[0])
    assert {i["title"] for i in doc["items"]} == {"Deep secret", "Loose note"}
    assert [f["folder_name"] for f in doc["folders"]] == ["Work", "Home", "Projects", "Deep"]


def test_folder_share_is_named_and_opens_its_folders(cli, double):
    login(cli, double)
    v = vault(double, "Folders")
    projects = next(f for f in v["folders"] if f["name"] == "Projects")
    folder_share = next(s["id"] for s in v["shares"] if s["target_type"] == 3 and s["target_id"] == projects["id"])
    listing = run(cli, "share", "list")[0]
    assert f"- [{folder_share}] Type=Folder | Role=Viewer | Projects\n" in listing, listing
    doc = json.loads(run(cli, "share", "list", "--output", "json")[0])
    assert {"id": folder_share, "name": "Projects", "share_type": "Folder", "share_role": "Viewer"} in doc["shares"]
    deep = next(f for f in v["folders"] if f["name"] == "Deep")
    want = [{"id": projects["id"], "share_id": folder_share, "parent_folder_id": None, "content": {"name": "Projects"}},
            {"id": deep["id"], "share_id": folder_share, "parent_folder_id": projects["id"],
             "content": {"name": "Deep"}}]
    assert run(cli, "folder", "list", "--share-id", folder_share) == (human(want), "")
    out = run(cli, "item", "list", "--share-id", folder_share)[0]
    assert "Deep secret [folder: Deep]" in out and "Loose note" not in out, out


def test_seeded_cycle_and_dangling_folder_are_left_out(cli, double):
    login(cli, double)
    share_id = vault_share(double, "Tangled")
    sound = next(f for f in vault(double, "Tangled")["folders"] if f["name"] == "Sound")
    r = cli.run("folder", "list", "--share-id", share_id, env={"NO_COLOR": "1"}, timeout=30)
    assert (r.returncode, r.stdout.decode()) == (0, f"- Sound: {sound['id']}\n")
    assert "Found dangling folder" not in r.stderr.decode()  # warnings stay below the default level
    # The item below the loop cannot open its folder's key: the walk up ends at the repeated folder.
    r = cli.run("item", "list", "--share-id", share_id, env={"NO_COLOR": "1", "KIVO_LOG_LEVEL": "debug"}, timeout=30)
    assert r.returncode == 0, r.stderr
    assert "In the loop" not in r.stdout.decode()
    assert "Cycle detected in folder hierarchy at" in r.stderr.decode(), r.stderr.decode()
    assert r.stdout.decode().endswith("Folders:\n└── Sound\n")


def test_item_created_in_a_nested_folder_is_listed_under_it(cli, double):
    login(cli, double)
    share_id = vault_share(double, "Folders")
    folders = {f["name"]: f for f in vault(double, "Folders")["folders"]}
    deep, home = folders["Deep"], folders["Home"]
    for folder, title in ((deep, "Made deep"), (home, "Made at home")):
        out, err = run(cli, "item", "create", "note", "--share-id", share_id, "--title", title,
                       "--note", "in a folder", "--folder-id", folder["id"])
        item_id = out.strip()
        sent = [e["json"] for e in double.control.requests(method="POST") if e["path"].endswith("/item")][-1]
        # The item key is sealed under the folder's key, of the folder's own rotation.
        assert (sent["FolderID"], sent["KeyRotation"]) == (folder["id"], folder["key_rotation"]), sent
        stored = next(i for i in vault(double, "Folders")["items"] if i["id"] == item_id)
        assert stored["folder"] == folder["id"]
        listing = run(cli, "item", "list", "--share-id", share_id)[0]
        assert f"- [{item_id}]: {title} [folder: {folder['name']}] (state=Active)\n" in listing, listing
        viewed = json.loads(run(cli, "item", "view", "--share-id", share_id, "--item-id", item_id,
                                "--output", "json")[0])
        assert viewed["item"]["content"]["note"] == "in a folder"

    refused = cli.run("item", "create", "note", "--share-id", share_id, "--title", "Nowhere", "--folder-id", "nope",
                      env={"NO_COLOR": "1"})
    assert refused.returncode == 1
    assert refused.stderr.decode().startswith("Error: Error creating note item\n\nCaused by:\n"
                                              "    0: Error creating note item request\n"
                                              "    1: Error getting folder revision\n"), refused.stderr
