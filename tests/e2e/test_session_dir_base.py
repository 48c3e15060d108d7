"""The base directory (the parent of the session directory) that another user can write is refused by
every command, the user's own or the second uid's, with nothing made, read or removed in it: written by
all, or by a group with another member (in any of the group's entries). One that only the user's own
private group may write (a second entry of it listing only the user), and a sticky one written by all,
are used. A directory of the user's used as the session directory keeps the
files that merely look like the program's temporary ones through a logout. A session directory spelled
with `..` after a link is the one the kernel resolves, for every command and `logout --force` alike."""
import os

import pytest

from conftest import token_login
from helpers import report
from session_dir_fixtures import COMMANDS, base_refusal, prepared_base, run_as, tree_of, with_accounts


@pytest.mark.parametrize("command", COMMANDS.values(), ids=COMMANDS.keys())
@pytest.mark.parametrize("who", ["user", "second uid"])
@pytest.mark.parametrize("setup", ["written by all", "group with another member",
                                   "group with another member in a second entry", "group not the user's"])
def test_a_base_others_can_write_is_refused_with_nothing_touched(cli, tmp_path, other_uid, who, setup, command):
    uid, theirs = other_uid
    owner = 0 if who == "user" else uid
    root = str(tmp_path) if who == "user" else theirs
    if setup == "written by all":
        start, mode = ([] if owner == 0 else with_accounts(tmp_path, owner, [])), 0o777
    elif setup == "group with another member":
        start, mode = with_accounts(tmp_path, owner, ["carol"]), 0o770
    elif setup == "group with another member in a second entry":
        start, mode = with_accounts(tmp_path, owner, [], second_entry=["carol"]), 0o775
    else:
        start, mode = with_accounts(tmp_path, owner, []), 0o770
    base = prepared_base(root, owner, mode)
    if setup == "group not the user's":
        os.chown(base, owner, owner + 1)
    before = tree_of(base)
    r = run_as(cli, start, command, base)
    assert r.returncode == 1, r.stderr.decode()
    if command[0] == "logout":
        assert r.stderr.decode() == report("Error getting base dir", base_refusal(base))
    else:
        assert base_refusal(base) in r.stderr.decode()
    assert tree_of(base) == before
    assert os.stat(base).st_mode & 0o7777 == mode


@pytest.mark.parametrize("who", ["user", "second uid"])
@pytest.mark.parametrize("setup", ["the user's own group", "the user's own group, a second entry listing the user",
                                   "sticky, written by all"])
def test_a_base_only_the_user_can_change_is_used(cli, tmp_path, other_uid, who, setup):
    uid, theirs = other_uid
    owner = 0 if who == "user" else uid
    root = str(tmp_path) if who == "user" else theirs
    mode = {"the user's own group": 0o770, "sticky, written by all": 0o1777}.get(setup, 0o775)
    base = prepared_base(root, owner, mode)
    second_entry = ["root" if owner == 0 else "bob"] if "second entry" in setup else None
    start = with_accounts(tmp_path, owner, [], second_entry=second_entry)
    r = run_as(cli, start, ["logout", "--force"], base)
    assert (r.returncode, r.stdout.decode()) == (
        0, "Executing force logout\nSuccessfully performed force logout\n"), r.stderr.decode()
    assert sorted(os.listdir(base)) == ["notes"]
    assert os.stat(base).st_mode & 0o7777 == mode


@pytest.mark.parametrize("command", [["logout"], ["logout", "--force"]], ids=["logout", "force"])
def test_a_directory_of_the_users_keeps_the_names_that_only_look_like_the_programs(cli, double, tmp_path, command):
    """The session directory is one of the user's that holds files named like the program's temporary
    ones (a backup, a draft, an old key): a logout that runs there removes the session and keeps each."""
    cli.using(double, proxy=True)
    token_login(cli, double)
    session = os.path.join(cli.session_dir, ".session")
    look_alikes = ["session.tmp.backup", ".draft.tmp", "local.key.tmp.old", ".report.docx.tmp", "session.tmp.12"]
    for name in look_alikes:
        with open(os.path.join(session, name), "w") as f:
            f.write("the user's own")
    r = cli.run(*command, timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr.decode() == (f"{session} holds entries that were not made by this program; they were left "
                                 "in place\n")
    assert sorted(os.listdir(session)) == sorted(look_alikes)
    for name in look_alikes:
        with open(os.path.join(session, name)) as f:
            assert f.read() == "the user's own"


def test_a_session_directory_spelled_with_dot_dot_after_a_link_is_where_the_kernel_resolves_it(
        cli, double, tmp_path):
    """OSTREL_KIVO_SESSION_DIR names `link/../base`, the link leading to a directory elsewhere: the login
    keeps its session where the kernel resolves that path, a listing finds it there, and `logout --force`
    removes it from there, the local key with it."""
    (tmp_path / "elsewhere" / "inner").mkdir(parents=True)
    (tmp_path / "link").symlink_to(tmp_path / "elsewhere" / "inner")
    (tmp_path / "base").mkdir()
    cli.use_session_dir(str(tmp_path / "link" / ".." / "base")).using(double, proxy=True)
    token_login(cli, double)
    session = tmp_path / "elsewhere" / "base" / ".session"
    assert (session / "local.key").exists()
    assert not (tmp_path / "base" / ".session").exists()
    r = cli.run("vault", "list")
    assert r.returncode == 0, r.stderr.decode()
    r = cli.run("logout", "--force", timeout=120)
    assert (r.returncode, r.stdout.decode()) == (
        0, "Executing force logout\nSuccessfully performed force logout\n"), r.stderr.decode()
    assert not session.exists()
    assert os.listdir(tmp_path / "base") == []
