"""A command beside a logout of its session ends as it would have alone, before the logout or after it.
A listing that found the database with content and then lost it, its key and the directory to a
`logout` or `logout --force` makes no key in the directory removed, meets no database gone and says it
needs a session, and so does one whose session a logout removed while its request was at the service, or
ended there before removing it, in one line; a token login whose session `logout --force` removed while
it ran, whatever request it was at, says so in one line; a token login beside a plain `logout` is never
removed behind its success line."""
# ctest cost: 12
import contextlib
import os
import subprocess
import time

import pytest

from conftest import KIVO_CLI, token_login
from helpers import report, wait_until
from test_session_dir_removal import traced

NEEDS_SESSION = report("This operation requires an authenticated client")
REMOVED = report("The session was removed by a logout while this login ran; log in again")
CREATED = "Personal access token session created successfully\n"
SELF_PATH = "/account/v4/personal-access-token/self"
FORCED = "Executing force logout\nSuccessfully performed force logout\n"


# How long a listing is held: far beyond a logout's run on a loaded machine.
HOLD_SECONDS = 20
LOGIN_HOLD_SECONDS = 6


def reported(err):
    """The error report at the end of a program's standard error: from its first line that starts with
    "Error:" (the log lines before it are the program's own, as when it runs alone)."""
    lines = err.splitlines(keepends=True)
    starts = [i for i, line in enumerate(lines) if line.startswith("Error:")]
    return "".join(lines[starts[0]:]) if starts else ""


def held_at(trace, name, when, bound=120, quoted=True):
    """Waits until the traced program is held at its call number `when` on `name` (a quoted file name, or
    the call's own name): its tracer has logged the call's start."""
    seen = f'"{name}"' if quoted else name
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if trace.exists() and trace.read_text().count(seen) >= when:
            return
        time.sleep(0.05)
    pytest.fail(f"the program never reached its call on {name}")


def still_held(trace):
    """Whether the held call has not ended yet (its tracer logs it as delayed once it has)."""
    return "DELAYED" not in trace.read_text()


# Where a listing that found the database with content is held: at its first look at the local key, or
# at the library's opening of the database (its third call on the file's name: the program looks at the
# file and opens it to check it before it reads the key).
HOLDS = {"key": ("local.key", 1), "database": ("kivo-cli.db", 3)}


@pytest.mark.parametrize("logout", [["logout"], ["logout", "--force"]], ids=["logout", "force"])
@pytest.mark.parametrize("hold", HOLDS, ids=list(HOLDS))
def test_a_listing_whose_session_went_while_it_opened_it_ends_as_one_after_the_logout(
        cli, double, tmp_path, hold, logout):
    """The listing, which found the database with content, is held at its look at the key or at the
    database's opening while a logout removes the session. It then makes no key in the directory removed
    and meets no database gone: it says that it needs a session, as a listing started after the logout
    does, and the next login and listing work."""
    cli.using(double, proxy=True)
    token = token_login(cli, double)
    name, when = HOLDS[hold]
    trace = tmp_path / "trace"
    options = ["-o", str(trace), "-e", "signal=none", "-P", name, "-e",
               f"inject=all:delay_enter={HOLD_SECONDS * 1000000}:when={when}"]
    with traced(cli, options, "vault", "list") as listing:
        held_at(trace, name, when)
        r = cli.run(*logout, timeout=120)
        assert r.returncode == 0, r.stderr.decode()
        assert still_held(trace), "the logout outlasted the hold: the listing went on before it"
        out, err = listing.communicate(timeout=300)
    out, err = out.decode(), err.decode()
    assert (listing.returncode, out) == (1, ""), (listing.returncode, out, err)
    assert reported(err) == NEEDS_SESSION and "Error writing key" not in err, err
    login = cli.run("login", "--pat", token["text"], timeout=120)
    assert login.returncode == 0, login.stderr.decode()
    assert cli.run("vault", "list", timeout=120).returncode == 0


SHARES_PATH = "/kivo/v1/share"


@pytest.mark.parametrize("logout", [["logout"], ["logout", "--force"]], ids=["logout", "force"])
def test_a_listing_whose_session_a_logout_removed_at_its_request_says_so_in_one_line(cli, double, logout):
    """The listing's request is held at the service while a logout removes the session (a plain one ends it
    on the service too, so that the listing's token is refused and its refresh finds no session left). It
    ends with the one line that says it needs a session, no log line above it, or (the forced logout
    leaving the service's session as it was) as a listing before the logout ends."""
    cli.using(double, proxy=True)
    token_login(cli, double)
    alone = cli.run("vault", "list", timeout=120)
    assert alone.returncode == 0, alone.stderr.decode()
    double.control.clear_inflight()
    double.control.add_fault({"delay": HOLD_SECONDS}, method="GET", path=SHARES_PATH)
    listing = subprocess.Popen([KIVO_CLI, "vault", "list"], env=cli.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_until(lambda: double.control.inflight(f"GET {SHARES_PATH}")["now"] >= 1 or listing.poll() is not None,
                   what="the listing's request in flight")
        r = cli.run(*logout, timeout=120)
        assert r.returncode == 0, r.stderr.decode()
        assert double.control.inflight(f"GET {SHARES_PATH}")["now"] >= 1, "the logout outlasted the hold"
        out, err = listing.communicate(timeout=300)
    finally:
        if listing.poll() is None:
            listing.kill()
            listing.communicate()
    ended = (listing.returncode, out.decode(), err.decode())
    if logout == ["logout", "--force"] and ended[0] == 0:
        assert ended == (0, alone.stdout.decode(), ""), ended
    else:
        assert ended == (1, "", NEEDS_SESSION), ended


def test_a_token_login_whose_session_a_forced_logout_removed_says_so_in_one_line(cli, double, tmp_path):
    """A token login on a session directory with its database and key but no session, held at its first
    connection while `logout --force` removes the directory: it fails with the one line that says a
    logout removed its session, never a success line followed by an error of the key's file; a login
    after it works."""
    cli.using(double, proxy=True)
    token = double.user("alice")["tokens"][0]
    alone = cli.run("vault", "list", timeout=120)
    assert alone.stderr.decode().endswith(NEEDS_SESSION), alone.stderr.decode()
    trace = tmp_path / "trace"
    # Held for less than the login's own time limit on its requests, far more than a forced logout takes.
    options = ["-o", str(trace), "-e", "signal=none", "-e", "trace=connect", "-e",
               f"inject=connect:delay_enter={LOGIN_HOLD_SECONDS * 1000000}:when=1"]
    with traced(cli, options, "login", "--pat", token["text"]) as login:
        held_at(trace, "connect(", 1, quoted=False)
        forced = cli.run("logout", "--force", timeout=120)
        assert (forced.returncode, forced.stdout.decode()) == (0, FORCED), forced.stderr.decode()
        assert still_held(trace), "the logout outlasted the hold: the login went on before it"
        out, err = login.communicate(timeout=300)
    out, err = out.decode(), err.decode()
    # The one line, with no log line of the race above it.
    assert (login.returncode, out, err) == (1, "", REMOVED), (login.returncode, out, err)
    token_login(cli, double)
    assert cli.run("vault", "list", timeout=120).returncode == 0


@pytest.mark.parametrize("lookup", [0, 1], ids=["flags", "name"])
def test_a_token_login_whose_session_went_at_a_token_lookup_says_so_in_one_line(cli, double, lookup):
    """The login held by the double at its lookup of the token's flags or of its name, after the service
    gave it its session, while `logout --force` removes the directory: it fails with the one line, never
    a success over a removed session nor log lines of the race; a login after it works."""
    cli.using(double, proxy=True)
    token = double.user("alice")["tokens"][0]
    alone = cli.run("vault", "list", timeout=120)
    assert alone.stderr.decode().endswith(NEEDS_SESSION), alone.stderr.decode()
    double.control.clear_inflight()
    double.control.add_fault({"delay": LOGIN_HOLD_SECONDS}, method="GET", path=SELF_PATH, skip=lookup)
    login = cli.start("login", "--pat", token["text"])
    try:
        wait_until(lambda: double.control.inflight(f"GET {SELF_PATH}")["count"] > lookup,
                   what="the login's lookup of the token held")
        forced = cli.run("logout", "--force", timeout=120)
        assert (forced.returncode, forced.stdout.decode()) == (0, FORCED), forced.stderr.decode()
        out, err = login.communicate(timeout=300)
    finally:
        if login.poll() is None:
            login.kill()
            login.wait()
    assert (login.returncode, out.decode(), err.decode()) == (1, "", REMOVED)
    double.control.clear_faults()
    token_login(cli, double)
    assert cli.run("vault", "list", timeout=120).returncode == 0


# Holds the session directory's database lock, as a command making the database does, until its
# standard input is closed.
LOCK_HOLDER = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


@contextlib.contextmanager
def database_lock_held(cli):
    """Another process holds `kivo-cli.db.lock` of the session directory while the block runs."""
    path = os.path.join(cli.session_dir, ".session", "kivo-cli.db.lock")
    holder = subprocess.Popen(["/usr/bin/python3", "-c", LOCK_HOLDER, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        yield holder
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)


def token_sessions(double):
    """The uids of the token sessions live at the service."""
    return {s["uid"] for s in double.control.sessions() if s["kind"] == "token"}


def ended(proc):
    out, err = proc.communicate(timeout=300)
    return proc.returncode, out.decode(), err.decode()


# How long the database lock stays held once the login started, unless the login ends first: far beyond a
# token login's run on a loaded machine.
LOGIN_BESIDE_SECONDS = 6


def test_a_token_login_beside_a_logout_waiting_on_the_database_lock_is_never_removed_behind_its_success(
        cli, double):
    """Another process holds the database lock, so that a plain `logout` of a whole session waits at its
    removal after it ended the session at the service; a token login starts a second later. The logout says
    it logged out and its session is ended at the service. The login either succeeds and keeps a session
    that lists and is live at the service, or fails, keeping nothing there; never a success line over a
    removed session."""
    cli.using(double, proxy=True)
    token = token_login(cli, double)
    found = token_sessions(double)
    assert len(found) == 1, found
    logout = login = None
    try:
        with database_lock_held(cli):
            logout = cli.start("logout")
            time.sleep(1)
            login = cli.start("login", "--pat", token["text"])
            # The lock goes once the login ended (or after the bound: a login that waits for the logout).
            with contextlib.suppress(subprocess.TimeoutExpired):
                login.wait(timeout=LOGIN_BESIDE_SECONDS)
        logged_out = ended(logout)
        logged_in = ended(login)
    finally:
        for proc in (logout, login):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
    assert logged_out == (0, "Successfully logged out\n", ""), logged_out
    live = token_sessions(double)
    assert not found & live, "the session the logout found is still live at the service"
    if "Successfully logged in as personal access token: " in logged_in[1]:
        assert logged_in[0] == 0, logged_in
        listing = cli.run("vault", "list", timeout=120)
        assert (listing.returncode, listing.stderr) == (0, b""), listing.stderr.decode()
        assert len(live) == 1, live
    else:
        assert logged_in[0] == 1, logged_in
        assert live == set(), live


def test_a_listing_whose_refresh_fails_once_a_logout_ended_its_session_says_so_in_one_line(cli, double):
    """The listing's request is held at the service while a plain `logout` ends the session and writes the
    session file without it, then waits at its removal for the database lock that another process holds:
    the listing's token is refused and its refresh finds the session gone from the file while the files are
    still there. It ends with the one line that says it needs a session, no log line above it; the logout
    then removes the session and says so."""
    cli.using(double, proxy=True)
    token_login(cli, double)
    alone = cli.run("vault", "list", timeout=120)
    assert alone.returncode == 0, alone.stderr.decode()
    found = token_sessions(double)
    session_file = os.path.join(cli.session_dir, ".session", "session.json")
    written = os.stat(session_file).st_ino
    double.control.clear_inflight()
    double.control.add_fault({"delay": HOLD_SECONDS}, method="GET", path=SHARES_PATH)
    listing = cli.start("vault", "list")
    logout = None
    try:
        wait_until(lambda: double.control.inflight(f"GET {SHARES_PATH}")["now"] >= 1 or listing.poll() is not None,
                   what="the listing's request in flight")
        with database_lock_held(cli):
            logout = cli.start("logout")
            wait_until(lambda: (not found & token_sessions(double) and os.stat(session_file).st_ino != written)
                       or logout.poll() is not None, timeout=120, what="the logout to end the session")
            assert logout.poll() is None, ended(logout)
            assert double.control.inflight(f"GET {SHARES_PATH}")["now"] >= 1, "the logout outlasted the hold"
            listed = ended(listing)
            assert os.path.exists(session_file), "the logout removed the files before the listing's refresh"
        logged_out = ended(logout)
    finally:
        for proc in (listing, logout):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
    assert listed == (1, "", NEEDS_SESSION), listed
    assert logged_out == (0, "Successfully logged out\n", ""), logged_out
    assert not os.path.exists(os.path.dirname(session_file))
