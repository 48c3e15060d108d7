"""The way to the session directory and its removal. The walk to the base directory needs only search
permission on the directories above it. A base that another user can write, or below a directory she
can write, where she could rename a directory of the user's to `.session`, is refused by every command
with nothing in it touched. `logout` removes the names the program makes in the session directory and
nothing else: her directory planted inside it, a directory bound there and a chain of directories deeper
than a path may be all stay, with one warning naming the directory. A first login below a directory she
can write, where she could replace a parent the program has just made by a directory of the user's, is
refused before it makes anything there. A `logout` killed at any of its
removals, or run beside another command of the same session, leaves a state the next command accepts; a
forced logout with no session directory makes nothing."""
import contextlib
import os
import pathlib
import signal
import subprocess

import pytest

from conftest import token_login
from helpers import as_uid, report, tracer_of, wait_until
from session_dir_fixtures import base_refusal, open_base, precious_directory, shared, tree_of  # noqa: F401

KIVO_CLI = os.environ.get("KIVO_CLI", "")

# Root without capabilities obeys file modes, as any other user does.
WITHOUT_CAPABILITIES = ["setpriv", "--inh-caps=-all", "--bounding-set=-all", "--"]
LOGGED_OUT = "Successfully logged out\n"
FORCED_OUT = "Executing force logout\nSuccessfully performed force logout\n"
DEPTH = 20000


def left_in_place(session):
    """The one warning of a removal that left entries the program did not make."""
    return f"{session} holds entries that were not made by this program; they were left in place\n"


@contextlib.contextmanager
def traced(cli, strace_options, *args):
    """The program under strace, whose `strace_options` act on its calls, ended when the block is if it
    still runs. It is this process's own child (-D), so that its result is the program's and killing it
    ends the program."""
    # The leak check does not work under a tracer: it would end a finished run with an error of its own.
    env = dict(cli.env, ASAN_OPTIONS="detect_leaks=0")
    proc = subprocess.Popen(["strace", "-D", "-f", "-qq", *strace_options, KIVO_CLI, *args], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            # A call its tracer holds keeps even a killed program from ending: the tracer goes too.
            tracer = tracer_of(proc.pid)
            proc.kill()
            with contextlib.suppress(ProcessLookupError):
                if tracer:
                    os.kill(tracer, signal.SIGKILL)
            proc.communicate()



def outcome(r):
    """A run's result code, standard output and error text."""
    return r.returncode, r.stdout.decode(), r.stderr.decode()


@pytest.fixture
def session(cli, double):
    """The user logged in with a token, in the tests' own base directory; gives the session directory."""
    cli.using(double, proxy=True)
    token_login(cli, double)
    return os.path.join(cli.session_dir, ".session")


def test_a_home_below_a_directory_the_user_may_only_search_works(cli, double, other_uid):
    """A directory of root's above the user's home that the user may search but not list (mode 0111: the
    user is root bound by file modes, for whom the owner's bits count, as the others' bits of a hardened
    /home of mode 0711 count for any other user): the program passes through it to the base directory for
    `login`, a listing and `logout`."""
    _, above = other_uid
    os.chown(above, 0, 0)
    os.chmod(above, 0o111)
    home = os.path.join(above, "home")
    os.mkdir(home, 0o700)
    cli.use_session_dir(os.path.join(home, "kivo")).using(double, proxy=True)
    token = double.user("alice")["tokens"][0]
    for args in (["login", "--pat", token["text"]], ["vault", "list"], ["logout"]):
        r = subprocess.run([*WITHOUT_CAPABILITIES, KIVO_CLI, *args], env=cli.env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120)
        assert r.returncode == 0, (args[0], r.stderr.decode())


@pytest.mark.parametrize("command", [["logout"], ["logout", "--force"]], ids=["logout", "force"])
def test_a_directory_of_the_users_renamed_to_the_session_directory_in_a_base_she_can_write_is_not_used(
        cli, double, other_uid, open_base, command):
    """The base and the directory above it left writable by all: she renames the session directory aside
    and another directory of the user's in the same base to its name. A listing, a login and the logout
    are each refused at the directory above, and nothing in the base changes: the user's directory keeps
    every file and subdirectory, and the session moved aside is still whole."""
    uid, _ = other_uid
    os.chmod(open_base, 0o777)
    session = os.path.join(open_base, ".session")
    notes = pathlib.Path(open_base, "notes")
    (notes / "drafts").mkdir(parents=True)
    for name in ("letter.txt", "drafts/plan.txt"):
        (notes / name).write_text("the user's own")
    as_uid(uid, "sh", "-c", 'mv "$1" "$1.aside" && mv "$2" "$1"', "swap", session, str(notes))
    before = tree_of(open_base)
    token = double.user("alice")["tokens"][0]
    for args in (["vault", "list"], ["login", "--pat", token["text"]], command):
        r = cli.run(*args, timeout=120)
        assert r.returncode == 1, (args, r.stderr.decode())
        assert base_refusal(os.path.dirname(open_base)) in r.stderr.decode(), (args, r.stderr.decode())
    assert r.stderr.decode() == report("Error getting base dir", base_refusal(os.path.dirname(open_base)))
    assert tree_of(open_base) == before


def test_logout_leaves_her_directory_in_the_session_directory_and_the_next_login_works(cli, double, other_uid,
                                                                                       shared, open_base):
    """While the session directory was open to her she planted a directory with a file in it (the way to it
    open to her to pass through, not to write); it is closed to her again since. `logout` removes every
    file of the session, leaves hers and says so once; the next login and listing work."""
    uid, _ = other_uid
    os.chmod(shared, 0o755)
    session = os.path.join(open_base, ".session")
    os.chmod(session, 0o777)
    hers = os.path.join(session, "hers")
    as_uid(uid, "sh", "-c", 'mkdir "$1" && echo hers > "$1/note"', "plant", hers)
    os.chmod(session, 0o700)
    r = cli.run("logout", timeout=120)
    assert outcome(r) == (0, LOGGED_OUT, left_in_place(session)), r.stderr.decode()
    assert os.listdir(session) == ["hers"]
    assert pathlib.Path(hers, "note").read_text() == "hers\n"
    token_login(cli, double)
    r = cli.run("vault", "list", timeout=60)
    assert r.returncode == 0, r.stderr.decode()


def test_a_first_login_below_a_directory_she_can_write_makes_nothing_there(cli, double, shared):
    """A new base two directories below one she can write, where she could rename the first of them aside
    as the program makes it and put a directory of the user's at its name: the login is refused at that
    directory before it makes anything in it, and the user's directory keeps its mode and every file."""
    precious = precious_directory(pathlib.Path(shared))
    kept = tree_of(precious)
    first = os.path.join(shared, "first")
    cli.use_session_dir(os.path.join(first, "second", "base")).using(double, proxy=True)
    token = double.user("alice")["tokens"][0]
    r = cli.run("login", "--pat", token["text"], timeout=120)
    assert r.returncode == 1 and base_refusal(shared) in r.stderr.decode(), r.stderr.decode()
    assert os.listdir(shared) == [os.path.basename(precious)]
    assert os.stat(precious).st_mode & 0o7777 == 0o755
    assert tree_of(precious) == kept


def test_logout_leaves_a_directory_of_the_users_bound_inside_the_session_directory(cli, session, tmp_path):
    """A directory of the user's mounted on a directory inside the session directory: `logout` removes
    nothing of it and says that it left entries."""
    bound = precious_directory(tmp_path)
    kept = tree_of(bound)
    point = os.path.join(session, "bound")
    os.mkdir(point)
    mounted = subprocess.run(["mount", "--bind", bound, point], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("needs root with the right to mount: " + mounted.stderr.decode().strip())
    try:
        r = cli.run("logout", timeout=120)
    finally:
        subprocess.run(["umount", point], check=True)
    assert tree_of(bound) == kept
    assert outcome(r) == (0, LOGGED_OUT, left_in_place(session)), r.stderr.decode()


def test_logout_leaves_a_chain_of_directories_deeper_than_a_path_may_be(cli, session):
    """A chain of nested directories in the session directory, far deeper than a path may reach:
    `logout` ends without a crash, leaves the chain and says so."""
    top = os.path.join(session, "chain")
    try:
        make_chain(top, DEPTH)
        r = cli.run("logout", timeout=120)
        assert outcome(r) == (0, LOGGED_OUT, left_in_place(session)), r.stderr.decode()
        assert os.path.isdir(top)
    finally:
        remove_chain(top)


def make_chain(top, depth):
    """`depth` directories, each inside the one before, from `top` down; made relative to a descriptor
    of the one above, since the whole path is longer than any the kernel resolves."""
    os.mkdir(top)
    at = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth - 1):
            os.mkdir("d", dir_fd=at)
            inner = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=at)
            os.close(at)
            at = inner
    finally:
        os.close(at)


def remove_chain(top):
    """Removes the chain at `top`, however deep, without recursion: down to its deepest directory through
    one descriptor at a time, then up through "..", removing each directory from the one above it."""
    if not os.path.lexists(top):
        return
    at = os.open(top, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    top_ino = os.fstat(at).st_ino
    try:
        while True:
            try:
                inner = os.open("d", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=at)
            except FileNotFoundError:
                break
            os.close(at)
            at = inner
        while os.fstat(at).st_ino != top_ino:
            up = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=at)
            os.close(at)
            at = up
            os.rmdir("d", dir_fd=at)
    finally:
        os.close(at)
    os.rmdir(top)


def test_logout_killed_at_any_of_its_removals_leaves_a_state_the_next_command_accepts(cli, session, double):
    """`logout` killed at its first removal, then at its second, and so on until one runs to its end.
    After each kill the next command takes what is left: a listing works, or says there is no session,
    never that the database cannot be read; a login then works."""
    token = double.user("alice")["tokens"][0]
    for n in range(1, 41):
        with traced(cli, ["-o", "/dev/null", "-e", f"inject=unlinkat:signal=KILL:when={n}"], "logout") as logout:
            out, err = logout.communicate(timeout=120)
        if logout.returncode == 0:
            assert out.decode() == LOGGED_OUT
            return
        assert logout.returncode == -signal.SIGKILL, (n, logout.returncode, err.decode())
        listing = cli.run("vault", "list", timeout=60)
        assert "file is not a database" not in listing.stderr.decode(), (n, listing.stderr.decode())
        if listing.returncode != 0:
            login = cli.run("login", "--pat", token["text"], timeout=120)
            assert login.returncode == 0, (n, login.stderr.decode())
    pytest.fail("logout was killed at each of 40 removals and never ran to its end")


def test_logout_beside_another_command_of_the_same_session_succeeds(cli, session, tmp_path):
    """`logout` is held as it is about to remove the emptied session directory, and a listing of the same
    session runs meanwhile: it makes its lock file there again, with the session's other files, all of
    them the program's own. Let go, `logout` succeeds without a warning."""
    base = os.path.realpath(cli.session_dir)
    trace = tmp_path / "trace"
    # Only the calls that remove a name from the base directory: the session directory's own removal.
    with traced(cli, ["-y", "-o", str(trace), "-P", base, "-e", "trace=unlinkat",
                      "-e", "inject=unlinkat:delay_enter=600s"], "logout") as logout:
        wait_until(lambda: trace.exists() and f'<{base}>, ".session"' in trace.read_text(), timeout=60,
                   what="logout to reach the removal of the session directory")
        cli.run("vault", "list", timeout=60)
        assert "session.lock" in os.listdir(session)
        # With its tracer gone, the held call goes on at once.
        os.kill(tracer_of(logout.pid), signal.SIGKILL)
        out, err = logout.communicate(timeout=120)
    assert (logout.returncode, out.decode(), err.decode()) == (0, LOGGED_OUT, ""), err.decode()


def test_a_forced_logout_without_a_session_directory_makes_nothing(cli, tmp_path):
    """No session directory and none of its parents: `logout --force` succeeds and makes none of them."""
    missing = tmp_path / "missing"
    cli.use_session_dir(str(missing / "deeper" / "base"))
    r = cli.run("logout", "--force", timeout=60)
    assert r.returncode == 0, r.stderr.decode()
    assert not os.path.lexists(missing)
