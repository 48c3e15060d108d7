"""`logout` and `logout --force` where the program's own names cannot be removed: the session directory on
a read-only mount or immutable, the database immutable, a directory that is not empty at one of the
program's names. The command fails naming each name that stayed, and keeps the key while the database
stays; once the obstacle is gone a `logout` removes everything, and a login and a listing work."""
import os
import subprocess

import pytest

from conftest import token_login
from helpers import report

KIVO_CLI = os.environ.get("KIVO_CLI", "")
NEEDS_SESSION = report("This operation requires an authenticated client")


@pytest.fixture
def session(cli, double):
    """The user logged in with a token (and the database made by a listing); gives the session directory."""
    cli.using(double, proxy=True)
    token_login(cli, double)
    assert cli.run("vault", "list", timeout=120).returncode == 0
    return os.path.join(cli.session_dir, ".session")


def run_in(cli, prefix, *args):
    return subprocess.run([*prefix, KIVO_CLI, *args], env=cli.env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=120)


def read_only(session):
    """The program in a mount namespace of its own where `session` is bound read-only onto itself."""
    return ["unshare", "-m", "sh", "-c",
            'mount --make-rprivate / && mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"',
            session]


def chattr(flag, path):
    r = subprocess.run(["chattr", flag, path], capture_output=True)
    if r.returncode != 0:
        pytest.skip("needs root on a file system that takes chattr +i: " + r.stderr.decode().strip())


def deleting(*lines):
    return "Error: Error deleting base dir\n\nCaused by:\n" + "".join(f"    {line}\n" for line in lines)


def cannot(session, names, why):
    return [f"{os.path.join(session, name)}: {why}" for name in names]


EROFS = "Read-only file system (os error 30)"
EPERM = "Operation not permitted (os error 1)"
# Every name the session holds after a login and a listing, before its keys, in the removal's order (the
# logins' lock goes after the keys, once everything else went).
SESSION_NAMES = ["session.json", "kivo-cli.db", "session.lock", "login-writes.lock"]


def not_made(session, name):
    return f"{os.path.join(session, name)} is a directory that this program did not make; remove it to go on"


LOGOUT = (["logout"], "")
FORCE = (["logout", "--force"], "Executing force logout\n")


# A plain `logout` opens the database first, which refuses a directory at its write-ahead log's name on
# its own: only the forced one reaches the removal there.
@pytest.mark.parametrize("case, command, said", [
    ("read-only mount", *LOGOUT), ("read-only mount", *FORCE),
    ("immutable directory", *LOGOUT), ("immutable directory", *FORCE),
    ("immutable database", *LOGOUT), ("immutable database", *FORCE),
    ("directory at the write-ahead log", *FORCE),
], ids=lambda v: v if isinstance(v, str) and not v.endswith("\n") else None)
def test_logout_that_cannot_remove_the_programs_names_fails_naming_them(cli, double, session, case, command,
                                                                        said):
    """The command fails with one line for each of the program's names that stayed, after nothing on
    standard output but its own first line, and the key stays; with the obstacle gone, a forced logout
    removes everything and a login and a listing work."""
    prefix = []
    undo = None
    if case == "read-only mount":
        prefix = read_only(session)
        lines = cannot(session, SESSION_NAMES, EROFS)
    elif case == "immutable directory":
        chattr("+i", session)
        undo = ["chattr", "-i", session]
        lines = cannot(session, SESSION_NAMES, EPERM)
    elif case == "immutable database":
        database = os.path.join(session, "kivo-cli.db")
        chattr("+i", database)
        undo = ["chattr", "-i", database]
        lines = cannot(session, ["kivo-cli.db"], EPERM)
    else:
        wal = os.path.join(session, "kivo-cli.db-wal")
        os.makedirs(os.path.join(wal, "inside"))
        undo = ["mv", wal, os.path.join(cli.session_dir, "moved-away")]
        lines = [not_made(session, "kivo-cli.db-wal")]
    try:
        r = run_in(cli, prefix, *command)
        assert (r.returncode, r.stdout.decode()) == (1, said), r.stderr.decode()
        assert r.stderr.decode().endswith(deleting(*lines)), r.stderr.decode()
        # The key stays while anything before it does.
        assert os.path.exists(os.path.join(session, "local.key"))
    finally:
        if undo:
            subprocess.run(undo, check=True)
    r = cli.run("logout", "--force", timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    assert not os.path.exists(session)
    token_login(cli, double)
    listing = cli.run("vault", "list", timeout=120)
    assert listing.returncode == 0, listing.stderr.decode()


def test_a_database_made_immutable_keeps_its_key_and_works_once_writable(cli, double, session):
    """`logout` cannot remove the immutable database: it fails and keeps the key. Writable again, a login
    and a listing work with the database as it is, and a `logout` removes everything."""
    database = os.path.join(session, "kivo-cli.db")
    chattr("+i", database)
    try:
        r = cli.run("logout", timeout=120)
        assert r.returncode == 1
        assert r.stderr.decode().endswith(deleting(*cannot(session, ["kivo-cli.db"], EPERM))), r.stderr.decode()
    finally:
        subprocess.run(["chattr", "-i", database], check=True)
    after = cli.run("vault", "list", timeout=120)
    assert after.returncode == 1 and after.stderr.decode().endswith(NEEDS_SESSION), after.stderr.decode()
    token_login(cli, double)
    listing = cli.run("vault", "list", timeout=120)
    assert listing.returncode == 0, listing.stderr.decode()
    r = cli.run("logout", timeout=120)
    assert (r.returncode, r.stdout.decode()) == (0, "Successfully logged out\n"), r.stderr.decode()
    assert not os.path.exists(session)


def test_a_directory_at_the_session_file_is_named_until_moved_away(cli, double, session):
    """A non-empty directory stands at `session.json` (for a plain `logout` there is then no session): the
    forced logout fails naming it and keeps the key; moved away, a logout and a login work."""
    path = os.path.join(session, "session.json")
    os.rename(path, path + ".aside")
    os.makedirs(os.path.join(path, "inside"))
    r = cli.run("logout", "--force", timeout=120)
    assert (r.returncode, r.stdout.decode()) == (1, FORCE[1]), r.stderr.decode()
    assert r.stderr.decode().endswith(deleting(not_made(session, "session.json"))), r.stderr.decode()
    assert os.path.exists(os.path.join(session, "local.key"))
    os.rename(path, os.path.join(cli.session_dir, "moved-away"))
    r = cli.run("logout", "--force", timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    token_login(cli, double)
    assert cli.run("vault", "list", timeout=120).returncode == 0
