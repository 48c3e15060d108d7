"""A login ends with exit 0 and a whole session, or with exit 1 and nothing of its own kept: its session
is written once, after the files it needs, so that a command beside it or after it never takes a half
session for a whole one (an empty listing reported as success); a login stopped by a signal, or one that
fails once the service gave it a session, leaves no session and ends the one it made at the service; two
web logins of one directory take turns, and each says the truth of the session that stays."""
import fcntl
import os
import select
import signal
import subprocess
import termios
import time

import pytest

from conftest import KIVO_CLI, NO_DESKTOP, read_url, start_login, web_login
from helpers import report, wait_until
from secrets_fixture import secrets_double, vault  # noqa: F401

NEEDS_SESSION = report("This operation requires an authenticated client")
ALREADY = "Client is already authenticated. Log out if you want to log in again\n"
CREATED = "Personal access token session created successfully\n"
SELF_PATH = "/account/v4/personal-access-token/self"
USERS_PATH = "/core/v4/users"
# Far longer than a listing run in the window takes on a loaded machine.
HOLD_SECONDS = 30
# A held request of a login's that it must see answered: shorter than its time limit on a request.
ANSWERED_HOLD_SECONDS = 6


def session_dir(cli):
    return os.path.join(cli.session_dir, ".session")


def names(cli):
    return set(os.listdir(session_dir(cli))) if os.path.isdir(session_dir(cli)) else set()


def outcome(result):
    return result.returncode, result.stdout.decode(), result.stderr.decode()


def refused(result):
    code, out, err = result
    return (code, out) == (1, "") and err.endswith(NEEDS_SESSION)


def listings(vault_name):
    return [["vault", "list"], ["vault", "list", "--output", "json"], ["item", "list", vault_name]]


def held(double, path):
    """Waits until the double holds a request on `path` that came since its counts were cleared (one held
    for an earlier test may still be in flight)."""
    wait_until(lambda: double.control.inflight(f"GET {path}")["count"] >= 1, what=f"the login's GET {path} held")


def live_sessions(double, **match):
    return [s for s in double.control.sessions() if all(s.get(k) == v for k, v in match.items())]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGKILL], ids=["sigint", "sigkill"])
def test_a_token_login_stopped_at_its_token_lookup_leaves_no_session(cli, vault, sig):
    """Stopped while the double holds its lookup of the token: the listings say a session is needed
    (never an empty listing with exit 0), and a login then succeeds and lists."""
    double = vault.double
    cli.using(double)
    double.control.clear_inflight()
    double.control.add_fault({"delay": HOLD_SECONDS}, method="GET", path=SELF_PATH)
    login = cli.start("login", "--pat", vault.token)
    try:
        held(double, SELF_PATH)
        login.send_signal(sig)
        login.communicate(timeout=120)
    finally:
        if login.poll() is None:
            login.kill()
            login.wait()
    # Ended by the signal's default action, or having ended its session first: exit 128 + its number.
    assert login.returncode == (128 + sig if sig != signal.SIGKILL else -sig), login.returncode
    double.control.clear_faults()
    for args in listings("CI"):
        result = outcome(cli.run(*args, timeout=120))
        assert refused(result), (args, result)
    again = cli.run("login", "--pat", vault.token, timeout=120)
    assert again.returncode == 0, again.stderr.decode()
    for args in listings("CI"):
        code, out, err = outcome(cli.run(*args, timeout=120))
        assert (code, err) == (0, "") and ("CI" in out or "Deploy keys" in out), (args, code, out, err)


# Held far longer than a stopped login may take to end.
LONG_HOLD_SECONDS = 60
# A stopped login ends within this, however loaded the machine; unstopped, it waits for the held answer.
STOP_SECONDS = 20


def stop_login(login, *signals):
    """Sends `signals` to `login`, the next once the one before is handled (a stopped login's handler
    ends the process at the second one), and gives (seconds until it ended, stdout, stderr)."""
    started = time.monotonic()
    try:
        for i, sig in enumerate(signals):
            if i:
                time.sleep(0.5)
            login.send_signal(sig)
        out, err = login.communicate(timeout=120)
    finally:
        if login.poll() is None:
            login.kill()
            login.wait()
    return time.monotonic() - started, out.decode(), err.decode()


def came(double, method, path, count):
    """Waits until `count` requests on `path` came since the double's counts were cleared (the last of them
    held by a fault)."""
    wait_until(lambda: double.control.inflight(f"{method} {path}")["count"] >= count,
               what=f"the login's {method} {path} number {count}")


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["sigint", "sigterm", "sighup"])
def test_a_token_login_stopped_at_its_name_lookup_ends_its_session(cli, vault, sig):
    """Stopped while the double holds its lookup of the token's name (the token key already stored): it
    ends at once, without a word, with 128 + the signal's number, its token key removed and its session at
    the service ended; a listing says a session is needed, and a login then works."""
    double = vault.double
    cli.using(double)
    before = {s["uid"] for s in live_sessions(double, kind="token")}
    double.control.clear_inflight()
    # The flags lookup gets its answer; the name lookup is held.
    double.control.add_fault({"delay": LONG_HOLD_SECONDS}, method="GET", path=SELF_PATH, skip=1)
    login = cli.start("login", "--pat", vault.token)
    try:
        came(double, "GET", SELF_PATH, 2)
        assert "pat_key" in names(cli), names(cli)
    except BaseException:
        login.kill()
        login.wait()
        raise
    took, out, err = stop_login(login, sig)
    double.control.clear_faults()
    assert (login.returncode, out, err) == (128 + sig, "", ""), (login.returncode, out, err)
    assert took < STOP_SECONDS, took
    assert not names(cli) & {"pat_key", "session.json"}, names(cli)
    assert {s["uid"] for s in live_sessions(double, kind="token")} <= before
    assert refused(outcome(cli.run("vault", "list", timeout=120)))
    again = cli.run("login", "--pat", vault.token, timeout=120)
    assert again.returncode == 0, again.stderr.decode()
    listing = outcome(cli.run("vault", "list", timeout=120))
    assert listing[0] == 0 and listing[1] != "", listing


@pytest.mark.parametrize("signals", [(signal.SIGINT,), (signal.SIGINT, signal.SIGTERM)], ids=["one", "two"])
def test_a_stopped_login_waits_for_its_logout_a_bounded_time(cli, vault, signals):
    """The double holds the stopped login's end of its session too: the login waits a few seconds for the
    answer, then exits with the signal's status, its token key removed; a second signal meanwhile ends
    it at once, with that signal's status."""
    double = vault.double
    cli.using(double)
    double.control.clear_inflight()
    double.control.add_fault({"delay": LONG_HOLD_SECONDS}, method="GET", path=SELF_PATH, skip=1)
    double.control.add_fault({"delay": LONG_HOLD_SECONDS}, method="DELETE", path="/auth/v4")
    login = cli.start("login", "--pat", vault.token)
    try:
        came(double, "GET", SELF_PATH, 2)
        login.send_signal(signals[0])
        came(double, "DELETE", "/auth/v4", 1)
    except BaseException:
        login.kill()
        login.wait()
        raise
    took, out, err = stop_login(login, *signals[1:])
    double.control.clear_faults()
    assert (login.returncode, out, err) == (128 + signals[-1], "", ""), (login.returncode, out, err)
    assert took < STOP_SECONDS, took
    assert "pat_key" not in names(cli), names(cli)
    assert refused(outcome(cli.run("vault", "list", timeout=120)))


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["sigint", "sigterm"])
def test_a_web_login_stopped_before_the_approval_dies_of_the_signal(cli, vault, sig):
    """Stopped while it waits for the browser, before the service made a session for it: the signal ends
    it at once, as its default action does, and nothing is asked of the service."""
    double = vault.double
    cli.using(double, proxy=True)
    proc = start_login(cli, NO_DESKTOP)
    try:
        read_url(proc)
        double.control.clear_log()
        took, _, err = stop_login(proc, sig)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == -sig, (proc.returncode, err)
    assert took < STOP_SECONDS, took
    assert not double.control.requests(method="DELETE", path="/auth/v4")


def owning_terminal(name):
    """What makes a child the leader of a session of its own whose controlling terminal is `name`."""
    def own():
        os.setsid()
        fd = os.open(name, os.O_RDWR)
        fcntl.ioctl(fd, termios.TIOCSCTTY, 0)
        os.close(fd)
    return own


def test_a_token_login_whose_terminal_closes_ends_its_session(cli, vault):
    """The login's controlling terminal, where its output goes, closes while the double holds its lookup of
    the token's name: the hang-up's SIGHUP stops it as a signal from a user does, exit 129, its token key
    removed and its session at the service ended."""
    double = vault.double
    cli.using(double)
    before = {s["uid"] for s in live_sessions(double, kind="token")}
    double.control.clear_inflight()
    double.control.add_fault({"delay": LONG_HOLD_SECONDS}, method="GET", path=SELF_PATH, skip=1)
    master, slave = os.openpty()
    name = os.ttyname(slave)

    login = subprocess.Popen([KIVO_CLI, "login", "--pat", vault.token], env=cli.env, stdin=slave, stdout=slave,
                             stderr=slave, preexec_fn=owning_terminal(name))
    os.close(slave)
    try:
        came(double, "GET", SELF_PATH, 2)
        started = time.monotonic()
        os.close(master)
        master = None
        login.wait(timeout=120)
        took = time.monotonic() - started
    finally:
        if master is not None:
            os.close(master)
        if login.poll() is None:
            login.kill()
            login.wait()
    double.control.clear_faults()
    assert login.returncode == 128 + signal.SIGHUP, login.returncode
    assert took < STOP_SECONDS, took
    assert "pat_key" not in names(cli), names(cli)
    assert {s["uid"] for s in live_sessions(double, kind="token")} <= before
    assert refused(outcome(cli.run("vault", "list", timeout=120)))


def test_a_web_login_stopped_at_its_extra_password_prompt_gives_the_terminal_back(cli, double):
    """Stopped by SIGINT while it waits at the terminal for the extra password, after the browser's
    approval: exit 130, the terminal with its settings from before the prompt (echo on), and the user's
    session at the service ended."""
    cli.using(double, proxy=True)
    before = {s["uid"] for s in live_sessions(double, kind="user")}
    master, slave = os.openpty()
    name = os.ttyname(slave)
    initial = termios.tcgetattr(slave)

    proc = subprocess.Popen([KIVO_CLI, "login"], env={**cli.env, **NO_DESKTOP}, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0, preexec_fn=owning_terminal(name))
    try:
        url, _ = read_url(proc)
        double.control.approve_fork(url=url, user="bob")
        shown = b""
        deadline = time.monotonic() + 60
        while b"Enter Kivo extra password: " not in shown or termios.tcgetattr(master)[3] & termios.ECHO:
            assert time.monotonic() < deadline, shown
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                shown += os.read(master, 1024)
        took, _, err = stop_login(proc, signal.SIGINT)
        now = termios.tcgetattr(master)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
        os.close(slave)
    assert (proc.returncode, err) == (130, ""), (proc.returncode, err)
    assert took < STOP_SECONDS, took
    assert now == initial
    assert {s["uid"] for s in live_sessions(double, user="bob", kind="user")} <= before
    assert refused(outcome(cli.run("vault", "list", timeout=120)))


def test_a_web_login_stopped_while_it_fetches_the_users_keys_ends_its_session(cli, vault):
    """Stopped by SIGINT after the browser's approval, while the double holds its request for the user's
    keys: exit 130 with nothing on standard error, no key file kept, and the user's session at the
    service ended; a listing says a session is needed."""
    double = vault.double
    cli.using(double, proxy=True)
    before = {s["uid"] for s in live_sessions(double, kind="user")}
    double.control.clear_inflight()
    double.control.add_fault({"delay": LONG_HOLD_SECONDS}, method="GET", path=USERS_PATH)
    proc = start_login(cli, NO_DESKTOP)
    try:
        url, _ = read_url(proc)
        double.control.approve_fork(url=url, user="alice")
        held(double, USERS_PATH)
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    took, _, err = stop_login(proc, signal.SIGINT)
    double.control.clear_faults()
    assert (proc.returncode, err) == (130, ""), (proc.returncode, err)
    assert took < STOP_SECONDS, took
    assert not names(cli) & {"user_keys.enc", "passphrases.enc"}, names(cli)
    assert {s["uid"] for s in live_sessions(double, kind="user")} <= before
    assert refused(outcome(cli.run("vault", "list", timeout=120)))


def test_a_token_login_whose_name_lookup_keeps_failing_keeps_nothing(cli, vault):
    """The name lookup answered 500 until the login gives up: exit 1 with the lookup's error, no
    session and no token key kept, and the token's session ended at the service."""
    double = vault.double
    cli.using(double)
    before = {s["uid"] for s in live_sessions(double, kind="token")}
    # The flags lookup gets its answer; the name lookup, every retry of it, a 500.
    double.control.add_fault({"status": 500}, method="GET", path=SELF_PATH, skip=1, times=1000)
    code, out, err = outcome(cli.run("login", "--pat", vault.token, timeout=180))
    double.control.clear_faults()
    assert (code, out) == (1, ""), (code, out, err)
    assert "Error getting personal access token name" in err and "Invalid status code: 500" in err, err
    assert "pat_key" not in names(cli), names(cli)
    assert refused(outcome(cli.run("vault", "list", timeout=120)))
    assert len(double.control.requests(method="DELETE", path="/auth/v4")) == 1
    assert {s["uid"] for s in live_sessions(double, kind="token")} <= before


def test_a_listing_beside_a_web_login_held_at_the_user_keys_never_lists_nothing(cli, vault):
    """The approved login's first request for the user's keys is held while a listing runs: the listing
    says a session is needed or lists as after the login, never an empty listing with exit 0."""
    double = vault.double
    cli.using(double, proxy=True)
    double.control.clear_inflight()
    double.control.add_fault({"delay": ANSWERED_HOLD_SECONDS}, method="GET", path=USERS_PATH)
    proc = start_login(cli, NO_DESKTOP)
    try:
        url, head = read_url(proc)
        double.control.approve_fork(url=url, user="alice")
        held(double, USERS_PATH)
        beside = outcome(cli.run("vault", "list", timeout=120))
        out, err = proc.communicate(timeout=180)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (proc.returncode, err.decode()) == (0, ""), err.decode()
    assert (head + out).decode().endswith("Successfully logged in as alice@kivo.test\n")
    after = outcome(cli.run("vault", "list", timeout=120))
    assert after[0] == 0 and after[1] != "", after
    assert refused(beside) or beside == after, beside
    assert cli.run("logout", timeout=120).returncode == 0


def test_two_web_logins_for_two_accounts_keep_one_session_and_say_so(cli, vault, tmp_path):
    """Two web logins of one directory wait for their browsers at once and are approved for two
    accounts, three times over: one says it logged in as the account whose session stays (its keys with
    it), the other that the client is already authenticated; the other account's session at the service
    is ended, and listings list."""
    double = vault.double
    for round_ in range(3):
        cli.use_session_dir(str(tmp_path / f"round-{round_}"))
        cli.using(double, proxy=True)
        before = {s["uid"] for s in live_sessions(double, kind="user")}
        started = [start_login(cli, NO_DESKTOP) for _ in range(2)]
        try:
            urls = [read_url(p) for p in started]
            users = ["alice", "bob"]
            for (url, _), user in zip(urls, users):
                double.control.approve_fork(url=url, user=user)
            ended = []
            for p, (_, head) in zip(started, urls):
                out, err = p.communicate(timeout=180)
                ended.append((p.returncode, (head + out).decode(), err.decode()))
        finally:
            for p in started:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        made = [i for i, (code, _, _) in enumerate(ended) if code == 0]
        assert len(made) == 1, (round_, ended)
        kept, other = users[made[0]], users[1 - made[0]]
        assert ended[made[0]][1].endswith(f"Successfully logged in as {kept}@kivo.test\n"), (round_, ended)
        code, out, err = ended[1 - made[0]]
        assert code == 1 and out.endswith(ALREADY) and err.endswith(report("Already authenticated")), (round_, ended)
        assert "passphrases.enc" in names(cli), (round_, names(cli))
        assert {s["uid"] for s in live_sessions(double, user=other, kind="user")} <= before, round_
        info = outcome(cli.run("info", timeout=120))
        assert info[0] == 0 and f"{kept}@kivo.test" in info[1], (round_, info)
        listing = outcome(cli.run("vault", "list", timeout=120))
        assert listing[0] == 0 and listing[1] != "", (round_, listing)
        logout = cli.run("logout", timeout=120)
        assert logout.returncode == 0, logout.stderr.decode()


def token_session(cli, vault):
    cli.using(vault.double)
    r = cli.run("login", "--pat", vault.token, timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    return "pat_key", ["login", "--pat", vault.token], (
        CREATED + f"Successfully logged in as personal access token: {vault.double.user('alice')['tokens'][0]['name']}\n")


def user_session(cli, vault):
    cli.using(vault.double, proxy=True)
    code, _, err, _ = web_login(cli, vault.double, "alice")
    assert code == 0, err
    return "passphrases.enc", None, "Successfully logged in as bob@kivo.test\n"


@pytest.mark.parametrize("make", [token_session, user_session], ids=["token", "user"])
def test_a_session_without_its_file_is_not_already_authenticated(cli, vault, make):
    """The file a stored session needs removed by hand: the next login goes on and replaces the session
    (a user's login for another account, whose keys are not mistaken for the ones left), and lists."""
    needed, again, line = make(cli, vault)
    os.unlink(os.path.join(session_dir(cli), needed))
    if again:
        code, out, err = outcome(cli.run(*again, timeout=120))
    else:
        code, out, err, _ = web_login(cli, vault.double, "bob")
    assert (code, err) == (0, ""), (code, out, err)
    assert out.endswith(line), out
    listing = outcome(cli.run("vault", "list", timeout=120))
    assert listing[0] == 0 and listing[1] != "", listing
    assert cli.run("logout", timeout=120).returncode == 0
