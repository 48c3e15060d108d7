"""A session directory that another user can write, by its mode or by an entry of its access ACL, sticky or
not (in a sticky one she cannot touch his names, but she can make new ones): she may have put anything in
it, a key file of 32 bytes she knows and a database with it (readable files of the user's that she renamed
there), and lock files she holds open with their `flock`. Every command but `logout --force`
refuses it with nothing in it read, written or made, nor any lock in it waited on. The forced logout closes
it to her, removes what the program makes there without waiting on her locks, and a login after it makes a
key of its own and works."""
import os
import stat
import struct
import subprocess
import sys

import pytest

from conftest import token_login
from helpers import as_uid_argv, report, unused_uid
from session_dir_fixtures import tree_of

# A command that waited on a held lock would wait for ever: a bound only that fault reaches.
BOUND = 60
HER_KEY = bytes(range(32))
HELD_LOCKS = ("kivo-cli.db.lock", "login.lock")
# Her process: locks the files open at the descriptors it is given, and keeps them.
HOLDER = """
import fcntl, sys, time
for fd in sys.argv[1:]:
    fcntl.flock(int(fd), fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(3600)
"""


def refusal(session):
    return (f"{session} can be written by other users, so what is in it cannot be trusted; remove it with "
            "`kivo-cli logout --force` and log in again")


def acl_of(path):
    return subprocess.run(["getfacl", "-cp", path], check=True, capture_output=True, text=True).stdout


def written_by_all(session, other):
    os.chmod(session, 0o777)


def acl_entry_of_another_user(session, other):
    subprocess.run(["setfacl", "-m", f"u:{other}:rwx", session], check=True)


def sticky_written_by_all(session, other):
    os.chmod(session, 0o1777)


def sticky_with_an_acl_entry_of_another_user(session, other):
    """Mode 01770 and an access ACL granting her write, set as the kernel stores it: a little-endian header
    (version 2), then entries of a 16-bit tag, 16-bit permissions and a 32-bit id. The kernel takes the
    group bits from the mask and keeps the sticky bit."""
    os.chmod(session, 0o1770)
    entries = ((0x01, 7, 0xFFFFFFFF), (0x02, 7, other), (0x04, 7, 0xFFFFFFFF), (0x10, 7, 0xFFFFFFFF),
               (0x20, 0, 0xFFFFFFFF))
    acl = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)
    os.setxattr(session, "system.posix_acl_access", acl)
    assert stat.S_IMODE(os.stat(session).st_mode) == 0o1770


OPEN_WAYS = {
    "mode 0777": written_by_all,
    "an ACL entry of another user": acl_entry_of_another_user,
    "mode 01777": sticky_written_by_all,
    "mode 01770 with an ACL entry of another user": sticky_with_an_acl_entry_of_another_user,
}


@pytest.fixture(params=OPEN_WAYS.values(), ids=OPEN_WAYS.keys())
def opened(request, cli, double):
    """The user's `.session`, opened to another user the fixture's way, holding her key and an empty
    database, both readable by all as the files of the user's she renamed there are, and the lock files,
    each open in a process of hers that holds its lock (ended after the test). Gives the directory and her
    uid."""
    cli.using(double, proxy=True)
    other = unused_uid()
    session = os.path.join(cli.session_dir, ".session")
    os.mkdir(session, 0o700)
    for name, content in (("local.key", HER_KEY), ("kivo-cli.db", b""), *((lock, b"") for lock in HELD_LOCKS)):
        with open(os.path.join(session, name), "wb") as f:
            f.write(content)
        os.chmod(os.path.join(session, name), 0o644 if name in ("local.key", "kivo-cli.db") else 0o600)
    fds = [os.open(os.path.join(session, name), os.O_RDONLY) for name in HELD_LOCKS]
    holder = subprocess.Popen(as_uid_argv(other, sys.executable, "-c", HOLDER, *map(str, fds)), pass_fds=fds,
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    for fd in fds:
        os.close(fd)
    try:
        assert holder.stdout.readline() == b"held\n"
        request.param(session, other)
        yield session, other
    finally:
        holder.kill()
        holder.wait()


@pytest.mark.parametrize("command", ["vault list", "login", "logout"])
def test_every_command_but_the_forced_logout_refuses_it_with_nothing_touched(cli, double, opened, command):
    session, _ = opened
    args = {"vault list": ["vault", "list"], "login": ["login", "--pat", double.user("alice")["tokens"][0]["text"]],
            "logout": ["logout"]}[command]
    before = tree_of(session), os.stat(session).st_mode, acl_of(session)
    r = cli.run(*args, timeout=BOUND)
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (
        1, "", report("Error getting base dir", refusal(session)))
    assert (tree_of(session), os.stat(session).st_mode, acl_of(session)) == before


def test_the_forced_logout_removes_it_without_waiting_and_a_login_after_it_starts_afresh(cli, double, opened):
    """An entry the program did not make keeps the directory there, closed to her: 0700, no ACL entry of
    hers."""
    session, other = opened
    with open(os.path.join(session, "notes"), "w") as f:
        f.write("the user's own")
    r = cli.run("logout", "--force", timeout=BOUND)
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (
        0, "Executing force logout\nSuccessfully performed force logout\n",
        f"{session} holds entries that were not made by this program; they were left in place\n")
    assert os.listdir(session) == ["notes"]
    assert stat.S_IMODE(os.stat(session).st_mode) == 0o700
    assert f"user:{other}:" not in acl_of(session)
    token_login(cli, double)
    with open(os.path.join(session, "local.key"), "rb") as f:
        key = f.read()
    assert len(key) == 32 and key != HER_KEY
    assert stat.S_IMODE(os.stat(os.path.join(session, "local.key")).st_mode) == 0o600
    r = cli.run("vault", "list")
    assert r.returncode == 0, r.stderr.decode()
