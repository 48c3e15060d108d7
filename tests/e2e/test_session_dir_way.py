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
from session_dir_fixtures import tree_of

KIVO_CLI = os.environ.get("KIVO_CLI", "")
COMMANDS = {
    "vault list": ["vault", "list"],
    "login": ["login", "--pat", "pst_not_a_token"],
    "logout": ["logout"],
    "logout --force": ["logout", "--force"],
}


def writable(path):
    return f"{path} can be written by other users; make it writable only by you (chmod go-w {path})"


def foreign(path):
    return f"{path} belongs to another user"


def with_accounts(tmp_path, uid, sharer_gid):
    """The start of a command line that runs the program named after it as `uid` (as is for root), in a
    mount namespace of its own where /etc/passwd and /etc/group give `uid` a user whose primary group lists
    no member, and give another user, carol, the primary group `sharer_gid`. Skips the test where no
    mount namespace can be made."""
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("needs root with the right to make a mount namespace: " + probe.stderr.decode().strip())
    passwd, group = tmp_path / "passwd", tmp_path / "group"
    name = "root" if uid == 0 else "bob"
    passwd.write_text(f"{name}:x:{uid}:{uid}::/nonexistent:/bin/sh\ncarol:x:{uid + 1}:{sharer_gid}::/:/bin/sh\n")
    group.write_text(f"{name}:x:{uid}:\ncarol:x:{uid + 1}:\n")
    os.chmod(passwd, 0o644)
    os.chmod(group, 0o644)
    become = [] if uid == 0 else ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            f'mount --bind {passwd} /etc/passwd && mount --bind {group} /etc/group && exec "$0" "$@"',
            *become]


def directory(path, owner, mode):
    os.mkdir(path)
    os.chown(path, owner, owner)
    os.chmod(path, mode)
    return path


def prepared_base(above, owner, mode=0o755):
    """A base directory of `owner`'s in `above` holding a file of its own and a session directory with a
    session file."""
    base = os.path.join(above, "base")
    session = os.path.join(base, ".session")
    os.makedirs(session, mode=0o700)
    for path, text in ((os.path.join(base, "notes"), "the user's own"), (os.path.join(session, "session.json"), "{}")):
        with open(path, "w") as f:
            f.write(text)
    for path in (base, session, os.path.join(base, "notes"), os.path.join(session, "session.json")):
        os.chown(path, owner, owner)
    os.chmod(base, mode)
    return base


def setfacl(path, entry):
    subprocess.run(["setfacl", "-m", entry, path], check=True)


# Each set-up makes, in `root` (a directory of the owner's), the way to a base directory that another
# user could change: it gives the base directory and the refusal's text. `other` is a uid that is
# neither the owner nor root.
def acl_user(root, owner, other):
    base = prepared_base(root, owner)
    setfacl(base, f"u:{other}:rwx")
    return base, writable(base)


def acl_group(root, owner, other):
    base = prepared_base(root, owner)
    setfacl(base, f"g:{other}:rwx")
    return base, writable(base)


def shared_primary_group(root, owner, other):
    base = prepared_base(root, owner, 0o770)
    return base, writable(base)


def written_by_all_above(root, owner, other):
    above = directory(os.path.join(root, "open"), owner, 0o777)
    return prepared_base(above, owner), writable(above)


def written_by_all_above_base_to_make(root, owner, other):
    above = directory(os.path.join(root, "open"), owner, 0o777)
    return os.path.join(above, "base"), writable(above)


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
    return os.path.join(link, "base"), writable(above)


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


def run_as(cli, start, args, base):
    env = dict(cli.env, OSTREL_KIVO_SESSION_DIR=base, HOME=os.path.dirname(base))
    return subprocess.run([*start, KIVO_CLI, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=120)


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
    start = with_accounts(tmp_path, owner, owner if setup is shared_primary_group else owner + 1)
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
    r = run_as(cli, with_accounts(tmp_path, owner, owner + 1), ["logout", "--force"], base)
    assert (r.returncode, r.stdout.decode()) == (
        0, "Executing force logout\nSuccessfully performed force logout\n"), r.stderr.decode()
    assert sorted(os.listdir(base)) == ["notes"]
