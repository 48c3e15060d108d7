"""Files of the user's linked into the session directory from outside it, at the names of the files the
program or its database library writes in place (the write-ahead log, the journal, the update check's
record): no command writes through that second name; it names the file instead, and the file outside keeps
its bytes and its mode. A directory at the write-ahead log's name is named by every command that opens the
database, never taken for a disk error or a wrong key."""
import os
import pty
import stat
import subprocess

import pytest

from conftest import token_login, user_login
from helpers import read_terminal

KIVO_CLI = os.environ.get("KIVO_CLI", "")
WRONG_KEY = "The encryption key may not match"


def session_of(cli):
    return os.path.join(cli.session_dir, ".session")


def plant_link(cli, tmp_path, name, content):
    """A file of the user's outside the session directory, open to all (0666), linked in at `name`; gives
    its path outside and its path inside."""
    outside = tmp_path / "notes"
    outside.write_bytes(content)
    os.chmod(outside, 0o666)
    inside = os.path.join(session_of(cli), name)
    os.link(outside, inside)
    return outside, inside


def two_names_refusal(inside):
    """The refusal of a name in the session directory with a second link: it says the way out."""
    return f"{inside} has more than one link; remove it with `kivo-cli logout --force` and log in again"


def assert_untouched(outside, content):
    assert outside.read_bytes() == content
    st = os.stat(outside)
    assert stat.S_IMODE(st.st_mode) == 0o666


@pytest.mark.parametrize("name, content", [
    ("kivo-cli.db-wal", b"her notes\n"),
    # A first byte of zero: the library takes it for a journal it may write, not one to roll back.
    ("kivo-cli.db-journal", b"\0her notes\n"),
], ids=["wal", "journal"])
def test_a_linked_database_file_is_named_and_never_written(cli, double, tmp_path, name, content):
    user_login(cli, double, "alice")
    outside, inside = plant_link(cli, tmp_path, name, content)
    r = cli.run("vault", "list")
    err = r.stderr.decode()
    assert r.returncode == 1, err
    assert two_names_refusal(inside) in err, err
    assert WRONG_KEY not in err
    assert_untouched(outside, content)

    r = cli.run("logout")
    err = r.stderr.decode()
    assert r.returncode == 1, err
    assert two_names_refusal(inside) in err, err
    assert_untouched(outside, content)

    # The way out: the forced logout removes the name, and the file outside keeps its bytes.
    r = cli.run("logout", "--force")
    assert r.returncode == 0, r.stderr.decode()
    assert not os.path.lexists(inside)
    assert_untouched(outside, content)


def test_a_linked_lock_of_the_logins_writes_names_the_way_out(cli, double, tmp_path):
    """A token login in a fresh session directory whose lock of the logins' writes has a second name fails
    naming the way out; the forced logout removes the name, and a login then works and lists."""
    cli.using(double)
    os.makedirs(session_of(cli))
    os.chmod(session_of(cli), 0o700)
    outside, inside = plant_link(cli, tmp_path, "login-writes.lock", b"")
    r = cli.run("login", "--pat", double.user("alice")["tokens"][0]["text"])
    err = r.stderr.decode()
    assert r.returncode == 1, err
    assert "Could not take the login's turn to write" in err and two_names_refusal(inside) in err, err
    assert_untouched(outside, b"")

    r = cli.run("logout", "--force")
    assert r.returncode == 0, r.stderr.decode()
    assert not os.path.lexists(inside)
    assert_untouched(outside, b"")
    token_login(cli, double)
    r = cli.run("vault", "list")
    assert r.returncode == 0, r.stderr.decode()


def run_on_terminal(cli, *args):
    """Runs the program with standard error on a pseudo-terminal, where it checks for an update; gives
    its exit code and what it wrote there."""
    env = dict(cli.env)
    env.pop("OSTREL_KIVO_NO_UPDATE_CHECK", None)
    master, slave = pty.openpty()
    try:
        p = subprocess.Popen([KIVO_CLI, *args], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=slave)
        os.close(slave)
        written = read_terminal(master)
        p.communicate(timeout=60)
    finally:
        os.close(master)
    return p.returncode, written.decode().replace("\r\n", "\n")


def test_a_linked_update_check_record_is_never_written(cli, double, tmp_path):
    """The record holds no time of a check: the check runs, and its record, which it keeps as best it
    can, is left as it was."""
    user_login(cli, double, "alice")
    outside, inside = plant_link(cli, tmp_path, ".last_update_check", b"her notes\n")
    for args in (("vault", "list"), ("logout",)):
        code, err = run_on_terminal(cli, *args)
        assert code == 0, err
        assert_untouched(outside, b"her notes\n")


@pytest.mark.parametrize("args", [
    ("vault", "list"),
    ("item", "list"),
    ("settings", "set", "default-format", "json"),
], ids=lambda a: "-".join(a))
def test_a_directory_at_the_write_ahead_log_is_named(cli, double, args):
    """The database gone and a directory left at its write-ahead log's name (as a logout that could not
    remove it leaves them): the library, which removes a log it finds beside a new database, cannot, and
    the command names the directory instead of a disk error with the advice for a wrong key."""
    user_login(cli, double, "alice")
    session = session_of(cli)
    os.remove(os.path.join(session, "kivo-cli.db"))
    wal = os.path.join(session, "kivo-cli.db-wal")
    os.mkdir(wal)
    with open(os.path.join(wal, "kept"), "w") as f:
        f.write("kept")
    r = cli.run(*args)
    err = r.stderr.decode()
    assert r.returncode == 1, err
    assert f"{wal} is not a regular file" in err, err
    assert WRONG_KEY not in err and "logout --force" not in err, err
    assert os.listdir(wal) == ["kept"]
