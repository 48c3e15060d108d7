"""The files the program keeps in its session directory against odd and hostile local states: the start-up
update check's record when it is a link to a file of the user's or a FIFO, or when the base directory is
in a directory another user can write, where she could swap it while the check runs for a link into her
directory; a base directory that belongs to another user; a FIFO where the session lock is kept; a file of
the user's at the name the session file is first written under; the local key with a second link that a run
of an earlier version killed while it put the key in place left at its temporary name; a file system that
refuses a rename that replaces nothing, where the key is still put in place without a second name."""
import os
import pty
import re
import shutil
import socket
import stat
import subprocess
import tempfile

import pytest

from conftest import token_login, user_login
from helpers import as_uid, read_terminal

KIVO_CLI = os.environ.get("KIVO_CLI", "")
LAST_CHECK = ".last_update_check"


def closed_port():
    """A local port nothing listens on: a proxy there refuses at once."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_on_terminal(cli, proxy_port, *args):
    """Starts the program with standard error on a pseudo-terminal and the update check due (no record,
    the check not switched off), its download going to a proxy on `proxy_port`; gives the process and
    the terminal's end to read."""
    env = dict(cli.env)
    env.pop("OSTREL_KIVO_NO_UPDATE_CHECK", None)
    env["HTTPS_PROXY"] = f"http://127.0.0.1:{proxy_port}"
    master, slave = pty.openpty()
    p = subprocess.Popen([KIVO_CLI, *args], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=slave)
    os.close(slave)
    return p, master


def finish(p, master):
    """(exit status, standard error) once the program ends."""
    try:
        written = read_terminal(master)
        p.communicate(timeout=60)
    finally:
        os.close(master)
        if p.poll() is None:
            p.kill()
    return p.returncode, written.decode().replace("\r\n", "\n")


def test_the_update_check_record_is_only_a_regular_file_of_the_users(cli, tmp_path):
    """A link at the record's name, to a file of the user's, is neither read nor written through (the file
    keeps its content); a FIFO there does not hold the command."""
    session = os.path.join(cli.session_dir, ".session")
    os.makedirs(session, mode=0o700)
    precious = tmp_path / "precious"
    precious.write_text("precious")
    record = os.path.join(session, LAST_CHECK)
    for kind in ("link", "fifo"):
        if kind == "link":
            os.symlink(precious, record)
        else:
            os.mkfifo(record, 0o600)
        p, master = start_on_terminal(cli, closed_port(), "password", "generate", "random")
        code, err = finish(p, master)
        assert (code, err) == (0, ""), kind
        assert precious.read_text() == "precious", kind
        st = os.lstat(record)
        assert (stat.S_ISLNK if kind == "link" else stat.S_ISFIFO)(st.st_mode), kind
        os.unlink(record)


def test_the_update_check_is_refused_below_a_directory_she_can_write(cli, tmp_path, other_uid):
    """The user's base directory in a directory left open to all, where another user could rename the
    base aside while the check waits for its download and put at its name a link to a directory of hers,
    which holds a link named like the record to a file of the user's: the command is refused at that
    directory before the check starts, nothing is made in it, and the user's file and her directory get
    nothing."""
    uid, theirs = other_uid
    # Where the other user can reach it, as a home directory is: the tests' own root is closed to her.
    shared = tempfile.mkdtemp(prefix="kivo-shared-", dir="/tmp")
    os.chmod(shared, 0o777)
    try:
        cli.use_session_dir(os.path.join(shared, "base"))
        precious = tmp_path / "precious"
        precious.write_text("precious")
        as_uid(uid, "ln", "-s", str(precious), os.path.join(theirs, LAST_CHECK))
        p, master = start_on_terminal(cli, closed_port(), "password", "generate", "random")
        code, err = finish(p, master)
        made = os.listdir(shared)
    finally:
        shutil.rmtree(shared)
    refusal = f"{shared} can be written by other users; make it writable only by you (chmod go-w {shared})"
    assert code == 1 and refusal in err, err
    assert made == []
    assert precious.read_text() == "precious"
    assert os.listdir(theirs) == [LAST_CHECK] and os.path.islink(os.path.join(theirs, LAST_CHECK))


def test_a_base_directory_of_another_user_is_refused(cli, other_uid):
    uid, theirs = other_uid
    os.chmod(theirs, 0o777)
    r = cli.run("password", "generate", "random", env={"OSTREL_KIVO_SESSION_DIR": theirs})
    assert (r.returncode, r.stderr.decode()) == (
        1, f"Error: Error getting base dir\n\nCaused by:\n    {theirs} belongs to another user\n")
    assert os.listdir(theirs) == []


def test_a_fifo_as_the_session_lock_is_passed_over(cli, double):
    """The command ends, and succeeds, warning that it goes on without the lock, as for a link there."""
    user_login(cli, double, "alice")
    lock = os.path.join(cli.session_dir, ".session", "session.lock")
    if os.path.lexists(lock):
        os.unlink(lock)
    os.mkfifo(lock, 0o600)
    r = cli.run("vault", "list", timeout=60)
    assert r.returncode == 0, r.stderr
    assert ("Could not lock the session storage, continuing without the lock: Error opening session lock file "
            f"{lock}: {lock} is not a regular file") in r.stderr.decode()
    assert stat.S_ISFIFO(os.lstat(lock).st_mode)


def test_a_file_at_the_session_files_temporary_name_is_left_as_it_is(cli, double):
    """A file of the user's, readable by all, at the temporary name that a login's first save of the session
    takes (the program run as the first process of a PID namespace of its own, so that its PID is known) is
    passed over byte for byte, and the session is saved all the same."""
    probe = subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("needs root with the right to make a PID namespace: " + probe.stderr.decode().strip())
    session = os.path.join(cli.session_dir, ".session")
    os.makedirs(session, mode=0o700)
    planted = os.path.join(session, "session.tmp.1.0")
    with open(planted, "w") as f:
        f.write("the user's own")
    os.chmod(planted, 0o644)
    before = os.lstat(planted)
    cli.using(double)
    token = double.user("alice")["tokens"][0]["text"]
    r = subprocess.run(["unshare", "--pid", "--fork", KIVO_CLI, "login", "--pat", token], env=cli.env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    after = os.lstat(planted)
    assert (after.st_ino, after.st_mode, after.st_nlink) == (before.st_ino, before.st_mode, 1)
    with open(planted) as f:
        assert f.read() == "the user's own"
    r = cli.run("vault", "list")
    assert r.returncode == 0, r.stderr.decode()


def test_a_temporary_name_left_as_the_local_keys_second_link_goes(cli, double):
    """A run killed after it linked the local key in place and before it removed the temporary name left the
    key with that second name: the next command removes it and goes on with the key."""
    token_login(cli.using(double), double)
    session = os.path.join(cli.session_dir, ".session")
    key = os.path.join(session, "local.key")
    leftover = os.path.join(session, "local.key.tmp.4242.0")
    os.link(key, leftover)
    r = cli.run("vault", "list")
    assert r.returncode == 0, r.stderr.decode()
    assert "more than one link" not in r.stderr.decode()
    assert not os.path.lexists(leftover)
    assert os.stat(key).st_nlink == 1


def test_the_key_is_renamed_in_place_where_a_rename_that_replaces_nothing_is_refused(cli, double, tmp_path):
    """A file system that refuses `renameat2` with RENAME_NOREPLACE (FUSE answers EINVAL), as strace makes it
    answer: the first command of a fresh session directory, a login, puts its key in place by a plain rename,
    never by a link to `local.key` (whose cached link count would show two names for a while), and the
    login works and lists. (The leak check, which stops the threads as a tracer would, is off under
    strace.)"""
    trace = tmp_path / "trace"
    cli.using(double)
    token = double.user("alice")["tokens"][0]["text"]
    r = subprocess.run(["strace", "-f", "-qq", "-o", str(trace), "-e", "signal=none",
                        "-e", "trace=link,linkat,renameat2,rename,renameat", "-e", "inject=renameat2:error=EINVAL",
                        KIVO_CLI, "login", "--pat", token],
                       env=dict(cli.env, ASAN_OPTIONS="detect_leaks=0"), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    calls = trace.read_text().splitlines()
    assert any("renameat2(" in c and '"local.key"' in c and "EINVAL" in c for c in calls), calls
    assert not [c for c in calls if re.search(r"\blink(at)?\(", c) and '"local.key"' in c], calls
    assert [c for c in calls if re.search(r"\brenameat\(.*\"local\.key\"\)\s+= 0$", c)], calls
    key = os.path.join(cli.session_dir, ".session", "local.key")
    st = os.stat(key)
    assert (st.st_nlink, stat.S_IMODE(st.st_mode), st.st_size) == (1, 0o600, 32)
    r = cli.run("vault", "list")
    assert r.returncode == 0, r.stderr.decode()
