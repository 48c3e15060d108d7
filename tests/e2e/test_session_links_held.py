"""A lock file of the session directory that has a second name, held by another user: a file of the user's
that she can open (left open to all in her directory), linked in at a lock file's name (as she could once
she could write `.session`), with her `flock` on it. No command waits on it: each ends, with the refusal or
going on without that lock, and the file is not written. (A file of hers at that name is refused as another
user's already.)"""
import os
import stat
import subprocess
import sys

import pytest

from conftest import user_login
from helpers import as_uid_argv

# The held lock would otherwise hold the command for ever: a bound only that fault reaches.
BOUND = 60
HOLDER = """
import fcntl, sys, time
f = open(sys.argv[1], "rb")
fcntl.flock(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(3600)
"""


@pytest.fixture
def her_held_lock(other_uid):
    """Makes `held(session, name)`: a file of the user's in her directory, open to all, held with `flock` by a
    process of hers and linked in at `name` in `session` (the link made here, as she once could); gives the
    file's path outside."""
    uid, theirs = other_uid
    holders = []

    def held(session, name):
        outside = os.path.join(theirs, f"{name}.held")
        with open(outside, "wb") as f:
            f.write(b"her notes\n")
        os.chmod(outside, 0o666)
        holder = subprocess.Popen(as_uid_argv(uid, sys.executable, "-c", HOLDER, outside), stdout=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL)
        holders.append(holder)
        assert holder.stdout.readline() == b"held\n"
        inside = os.path.join(session, name)
        if os.path.lexists(inside):
            os.unlink(inside)
        os.link(outside, inside)
        return outside

    yield held
    for holder in holders:
        holder.kill()
        holder.wait()


def assert_untouched(outside):
    with open(outside, "rb") as f:
        assert f.read() == b"her notes\n"
    assert stat.S_IMODE(os.stat(outside).st_mode) == 0o666


@pytest.mark.parametrize("name", ["session.lock", "login.lock", "kivo-cli.db.lock"])
def test_no_command_waits_on_a_held_lock_file_with_a_second_name(cli, double, her_held_lock, name):
    user_login(cli, double, "alice")
    session = os.path.join(cli.session_dir, ".session")
    outside = her_held_lock(session, name)
    refusal = f"{os.path.join(session, name)} has more than one link"
    for command in (["vault", "list"], ["logout", "--force"]):
        # A command that waited on the lock would be ended here by the bound, failing the test.
        r = cli.run(*command, timeout=BOUND, env={"KIVO_LOG_LEVEL": "warn", "NO_COLOR": "1"})
        err = r.stderr.decode()
        # Each ends, with the refusal or going on without the lock, and names it where it stops for it.
        assert r.returncode == 0 or refusal in err, (command, r.returncode, err)
        assert_untouched(outside)
