"""Nobody but the user or root can change the way to the session directory: every directory from `/`
to the base directory, a link's target's way included, is refused by every command, the user's own or
the second uid's, `logout` and `logout --force` alike, when it belongs to another user or another user
can write it: by its mode, by an entry of its access ACL, or by a primary group that another passwd
entry shares. The refusal names that directory and nothing in the base is made, read or removed. A
sticky directory written by all on the way is used."""
import os
import subprocess

import pytest

from helpers import report
from session_dir_fixtures import COMMANDS, base_refusal, prepared_base, run_as, tree_of, with_accounts


def foreign(path):
    return f"{path} belongs to another user"


def directory(path, owner, mode):
    os.mkdir(path)
    os.chown(path, owner, owner)
    os.chmod(path, mode)
    return path


def setfacl(path, entry):
    subprocess.run(["setfacl", "-m", entry, path], check=True)


# Each set-up makes, in `root` (a directory of the owner's), the way to a base directory that another
# user could change: it gives the base directory and the refusal's text. `other` is a uid that is
# neither the owner nor root.
def acl_user(root, owner, other):
    base = prepared_base(root, owner)
    setfacl(base, f"u:{other}:rwx")
    return base, base_refusal(base)


def acl_group(root, owner, other):
    base = prepared_base(root, owner)
    setfacl(base, f"g:{other}:rwx")
    return base, base_refusal(base)


def shared_primary_group(root, owner, other):
    base = prepared_base(root, owner, 0o770)
    return base, base_refusal(base)


def written_by_all_above(root, owner, other):
    above = directory(os.path.join(root, "open"), owner, 0o777)
    return prepared_base(above, owner), base_refusal(above)


def written_by_all_above_base_to_make(root, owner, other):
    above = directory(os.path.join(root, "open"), owner, 0o777)
    return os.path.join(above, "base"), base_refusal(above)


def anothers_above(root, owner, other):
    above = directory(os.path.join(root, "theirs"), owner, 0o755)
    base = prepared_base(above, owner)
    os.chown(above, other, other)
    return base, foreign(above)


def link_into_written_by_all(root, owner, other):
    above = directory(os.path.join(root, "open"), owner, 0o777)
    target = directory(os.path.join(above, "target"), owner, 0o755)
    prepared_base(target, owner)
    link = os.path.join(root, "link")
    os.symlink(target, link)
    os.lchown(link, owner, owner)
    return os.path.join(link, "base"), base_refusal(above)


REFUSED = {
    "an ACL entry of another user": acl_user,
    "an ACL entry of another group": acl_group,
    "a primary group another user shares": shared_primary_group,
    "a directory above written by all": written_by_all_above,
    "a directory above written by all, the base to make": written_by_all_above_base_to_make,
    "a directory above of another user's": anothers_above,
    "a link on the way into a directory written by all": link_into_written_by_all,
}


def the_way(tmp_path, other_uid, who):
    """The owner of the base (the user, root, or the second uid) and a directory of the owner's to make
    the way in, as the kernel resolves it, with a uid that is neither."""
    uid, theirs = other_uid
    if who == "user":
        return 0, os.path.realpath(tmp_path), uid
    return uid, os.path.realpath(theirs), uid + 1


def way_of(path):
    """What lies on the way below `path`'s parent: the tree and every mode, or None when it is missing."""
    return tree_of(path) if os.path.exists(path) else None


@pytest.mark.parametrize("command", COMMANDS.values(), ids=COMMANDS.keys())
@pytest.mark.parametrize("who", ["user", "second uid"])
@pytest.mark.parametrize("setup", REFUSED.values(), ids=REFUSED.keys())
def test_a_way_another_user_can_change_is_refused_with_nothing_touched(cli, tmp_path, other_uid, who, setup,
                                                                       command):
    owner, root, other = the_way(tmp_path, other_uid, who)
    base, refusal = setup(root, owner, other)
    start = with_accounts(tmp_path, owner, sharer_gid=owner if setup is shared_primary_group else owner + 1)
    before, mode = way_of(base), os.stat(base).st_mode if os.path.exists(base) else None
    r = run_as(cli, start, command, base)
    assert r.returncode == 1, r.stderr.decode()
    if command[0] == "logout":
        assert r.stderr.decode() == report("Error getting base dir", refusal)
    else:
        assert refusal in r.stderr.decode()
    assert way_of(base) == before
    assert (os.stat(base).st_mode if os.path.exists(base) else None) == mode


@pytest.mark.parametrize("who", ["user", "second uid"])
def test_a_sticky_directory_written_by_all_above_the_base_is_used(cli, tmp_path, other_uid, who):
    owner, root, _ = the_way(tmp_path, other_uid, who)
    above = directory(os.path.join(root, "sticky"), owner, 0o1777)
    base = prepared_base(above, owner)
    r = run_as(cli, with_accounts(tmp_path, owner, sharer_gid=owner + 1), ["logout", "--force"], base)
    assert (r.returncode, r.stdout.decode()) == (
        0, "Executing force logout\nSuccessfully performed force logout\n"), r.stderr.decode()
    assert sorted(os.listdir(base)) == ["notes"]
