"""`logout` where no whole session is stored: what a logout stopped short left in the session directory
(its keys, its locks) goes, and the command says there was no active session; a session whose database
is gone is logged out without making one; without a session directory neither `logout` nor
`logout --force` makes anything."""
import os
import shutil
import signal
import subprocess

import pytest

from conftest import token_login, user_login
from helpers import report, tracer_of, wait_until
from test_logout_races import held_at, still_held
from test_session_dir_removal import traced

KIVO_CLI = os.environ.get("KIVO_CLI", "")
NOT_LOGGED_IN = "There was not an active session, you are already logged out\n"
NEEDS_SESSION = report("This operation requires an authenticated client")


def tree(top):
    """Every path under `top`, relative to it."""
    found = []
    for root, dirs, files in os.walk(top):
        found += [os.path.relpath(os.path.join(root, name), top) for name in dirs + files]
    return sorted(found)


def login(cli, double, kind):
    if kind == "token":
        cli.using(double, proxy=True)
        token_login(cli, double)
    else:
        user_login(cli, double, "alice")
    assert cli.run("vault", "list", timeout=120).returncode == 0


@pytest.mark.parametrize("kind, keys", [
    ("token", ["pat_key", "local.key"]),
    ("user", ["user_keys.enc", "passphrases.enc", "local.key"]),
])
def test_a_logout_stopped_short_is_finished_by_the_next_one(cli, double, kind, keys):
    """A `logout` fails at a non-empty directory at `update_track`, after the session file went, and
    keeps the keys. The directory moved away, `logout` again removes the keys and everything else of
    the program's, says there was no active session and succeeds; a login then works."""
    login(cli, double, kind)
    session = os.path.join(cli.session_dir, ".session")
    track = os.path.join(session, "update_track")
    os.makedirs(os.path.join(track, "inside"))
    r = cli.run("logout", timeout=120)
    assert r.returncode == 1, r.stderr.decode()
    assert r.stderr.decode().endswith(report(
        "Error deleting base dir",
        f"{track} is a directory that this program did not make; remove it to go on")), r.stderr.decode()
    assert not os.path.exists(os.path.join(session, "session.json"))
    for key in keys:
        assert os.path.exists(os.path.join(session, key)), key
    shutil.move(track, os.path.join(cli.session_dir, "moved-away"))

    r = cli.run("logout", timeout=120)
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (0, "", NOT_LOGGED_IN)
    assert not os.path.exists(session), tree(session)
    assert tree(cli.session_dir) == ["moved-away", "moved-away/inside"]
    login(cli, double, kind)



# Each removal held up three seconds: the logout is killed once it has written the session file without its
# session (a new file at the name) or once it has removed the session file, before its next removal.
@pytest.mark.parametrize("killed", ["session ended", "session file removed"])
def test_a_logout_killed_after_the_session_ended_is_finished_by_the_next_one(cli, double, killed):
    """`logout` killed after it ended the session, the keys still there: `logout` again removes
    everything, says there was no active session and succeeds."""
    login(cli, double, "token")
    session = os.path.join(cli.session_dir, ".session")
    session_file = os.path.join(session, "session.json")
    written = os.stat(session_file).st_ino

    def reached():
        try:
            now = os.stat(session_file).st_ino
        except FileNotFoundError:
            return killed == "session file removed"
        return killed == "session ended" and now != written

    # The program is the tracer's sibling (-D), this process's child. The leak check does not work
    # under a tracer.
    logout = subprocess.Popen(["strace", "-D", "-f", "-qq", "-o", "/dev/null",
                               "-e", "inject=unlinkat:delay_enter=3000000", KIVO_CLI, "logout"],
                              env=dict(cli.env, ASAN_OPTIONS="detect_leaks=0"), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_until(lambda: reached() or logout.poll() is not None, timeout=120, what="the logout to get there")
        # A call its tracer holds keeps even a killed program from ending: the tracer goes too.
        tracer = tracer_of(logout.pid)
        logout.kill()
        if tracer:
            os.kill(tracer, signal.SIGKILL)
    finally:
        logout.communicate(timeout=120)
    assert logout.returncode == -signal.SIGKILL
    assert os.path.exists(session_file) == (killed == "session ended")
    assert os.path.exists(os.path.join(session, "local.key"))

    r = cli.run("logout", timeout=120)
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (0, "", NOT_LOGGED_IN)
    assert not os.path.exists(session), tree(session)


# The calls on the logins' lock of a logout that finds no session file: its shared lock for the look, its
# release, and its try of the lock exclusively, held here far beyond a token login's run on a loaded machine.
TRY_CALL = 3
TRY_HOLD_SECONDS = 20


def test_a_token_login_in_the_gap_of_a_logout_of_leftovers_is_never_removed_behind_its_success(
        cli, double, tmp_path):
    """What a logout cut short left, without a session file: a second `logout` is held at its try of the logins'
    lock, after its look found no session file, while a token login runs whole. The login's session is then
    kept whole with the logout saying there was none, or ended with the logout saying so; never removed
    behind the login's success line."""
    login(cli, double, "token")
    session = os.path.join(cli.session_dir, ".session")
    os.remove(os.path.join(session, "session.json"))
    trace = tmp_path / "trace"
    options = ["-o", str(trace), "-e", "signal=none", "-e", "trace=flock", "-e",
               f"inject=flock:delay_enter={TRY_HOLD_SECONDS * 1000000}:when={TRY_CALL}"]
    with traced(cli, options, "logout") as logout:
        held_at(trace, "LOCK_EX|LOCK_NB", 1, quoted=False)
        token = cli.run("login", "--pat", double.user("alice")["tokens"][0]["text"], timeout=120)
        assert token.returncode == 0, token.stderr.decode()
        assert "Successfully logged in as personal access token" in token.stdout.decode(), token.stdout.decode()
        assert still_held(trace), "the logout outlasted the hold: the login ran after it"
        out, err = logout.communicate(timeout=300)
    ended = (logout.returncode, out.decode(), err.decode())
    listing = cli.run("vault", "list", timeout=120)
    if ended == (0, "", NOT_LOGGED_IN):
        assert (listing.returncode, listing.stderr) == (0, b""), listing.stderr.decode()
    else:
        assert ended == (0, "Successfully logged out\n", ""), ended
        assert listing.returncode == 1 and listing.stderr.decode().endswith(NEEDS_SESSION), listing.stderr.decode()


def test_a_logout_whose_database_is_gone_makes_none(cli, double, tmp_path):
    """The database and the files beside it removed, `logout` ends the session on the service and removes
    the rest, and no database is made on the way."""
    login(cli, double, "token")
    session = os.path.join(cli.session_dir, ".session")
    for name in os.listdir(session):
        if name.startswith("kivo-cli.db") and name != "kivo-cli.db.lock":
            os.remove(os.path.join(session, name))
    trace = tmp_path / "trace"
    r = subprocess.run(["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=open,openat", KIVO_CLI, "logout"],
                       env=dict(cli.env, ASAN_OPTIONS="detect_leaks=0"), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120)
    assert (r.returncode, r.stdout.decode()) == (0, "Successfully logged out\n"), r.stderr.decode()
    made = [line for line in trace.read_text().splitlines() if 'kivo-cli.db"' in line and "O_CREAT" in line]
    assert made == []
    assert not os.path.exists(session), tree(session)


@pytest.mark.parametrize("base", ["empty", "missing"])
@pytest.mark.parametrize("command, status, out, err", [
    (["logout"], 0, "", NOT_LOGGED_IN),
    (["logout", "--force"], 0,
     "Executing force logout\nThere was no data to be removed\nSuccessfully performed force logout\n", ""),
], ids=["logout", "force"])
def test_logout_without_a_session_directory_makes_nothing(cli, base, command, status, out, err):
    """On a base directory without `.session` (holding a file of the user's), or on one that is not
    there, the command says so and the file system is as it was."""
    if base == "missing":
        cli.use_session_dir(os.path.join(cli.session_dir, "not", "there"))
        top = os.path.dirname(os.path.dirname(cli.session_dir))
    else:
        top = cli.session_dir
        with open(os.path.join(top, "notes.txt"), "w") as f:
            f.write("mine\n")
    before = tree(top)
    r = cli.run(*command, timeout=120)
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (status, out, err)
    assert tree(top) == before
