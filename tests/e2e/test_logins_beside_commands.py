"""Commands of one session directory run while a login is under way. A listing that waited for a token
login sees the login's whole session (its account type with it) or none; a command run while a web login
waits for the browser leaves the login's temporary session in place, and the login then ends as it would
alone; a token login beside a waiting web login takes its turn after it. A half session left by a login
whose process has gone is removed by the next command, as before."""
import os
import subprocess

import pytest

from conftest import KIVO_CLI, NO_DESKTOP, read_url, start_login
from helpers import report, wait_until
from secrets_fixture import secrets_double, vault  # noqa: F401

NEEDS_SESSION = report("This operation requires an authenticated client")
ALREADY = "Client is already authenticated. Log out if you want to log in again\n"
NOT_LOGGED_IN = "There was not an active session, you are already logged out\n"
TOKEN_PATH = "/account/v4/personal-access-token/session"
SESSIONS_PATH = "/auth/v4/sessions"
# Long enough for a listing to start and load the session file before the login has written anything.
SESSION_DELAY = 5
ROUNDS = 3


def start(cli, *args):
    return subprocess.Popen([KIVO_CLI, *args], env=cli.env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def ended(proc):
    out, err = proc.communicate(timeout=300)
    return proc.returncode, out.decode(), err.decode()


def session_dir(cli):
    return os.path.join(cli.session_dir, ".session")


def refused(result):
    code, out, err = result
    return (code, out) == (1, "") and err.endswith(NEEDS_SESSION)


@pytest.mark.parametrize("listing, shown", [(["vault", "list"], "CI"), (["item", "list", "CI"], "Deploy keys")],
                         ids=["vaults", "items"])
def test_a_listing_that_waited_for_a_token_login_sees_its_whole_session(cli, vault, tmp_path, listing, shown):
    """The login's first request is held, so that the listing loads the session file before the login
    writes anything and then waits for the login: it lists what a listing after the login lists, or
    refuses for want of a session; never an empty listing reported as success."""
    double = vault.double
    cli.using(double)
    for round_ in range(ROUNDS):
        cli.use_session_dir(str(tmp_path / f"round-{round_}"))
        double.control.clear_inflight()
        double.control.add_fault({"delay": SESSION_DELAY}, method="POST", path=SESSIONS_PATH)
        login = start(cli, "login", "--pat", vault.token)
        wait_until(lambda: double.control.inflight(f"POST {SESSIONS_PATH}")["now"] >= 1,
                   what="the login's session request in flight")
        beside = ended(start(cli, *listing))
        code, out, err = ended(login)
        assert code == 0, (round_, err)
        after = cli.run(*listing, timeout=120)
        assert (after.returncode, after.stderr) == (0, b""), (round_, after.stderr.decode())
        assert shown in after.stdout.decode(), after.stdout
        assert refused(beside) or beside == (0, after.stdout.decode(), ""), (round_, beside)


def waiting_web_login(cli, double):
    """A web login through the double's proxy, waiting for the browser: (process, address, what it
    printed up to the address)."""
    cli.using(double, proxy=True)
    proc = start_login(cli, NO_DESKTOP)
    url, head = read_url(proc)
    return proc, url, head


def finish_web_login(double, proc, url, head):
    double.control.approve_fork(url=url, user="alice")
    out, err = proc.communicate(timeout=120)
    return proc.returncode, (head + out).decode(), err.decode()


def stop(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def refused_or_logged_out(command, result):
    """A listing refuses for want of a session; a plain logout says there was no active session."""
    code, out, err = result
    if command == ["logout"]:
        return (code, out, err) == (0, "", NOT_LOGGED_IN)
    return refused(result)


@pytest.mark.parametrize("command", [["vault", "list"], ["item", "list", "Personal"], ["logout"]],
                         ids=["vault-list", "item-list", "logout"])
def test_a_command_beside_a_waiting_web_login_leaves_it_in_place(cli, double, command):
    """The command refuses for want of a session (a logout says there was none) and removes nothing;
    approved, the login succeeds and a listing then works."""
    proc, url, head = waiting_web_login(cli, double)
    try:
        before = set(os.listdir(session_dir(cli)))
        assert "session.json" in before
        result = cli.run(*command, timeout=120)
        assert refused_or_logged_out(command, (result.returncode, result.stdout.decode(),
                                               result.stderr.decode())), result
        assert os.path.isdir(session_dir(cli)) and before <= set(os.listdir(session_dir(cli)))
        code, out, err = finish_web_login(double, proc, url, head)
    finally:
        stop(proc)
    assert (code, err) == (0, ""), err
    assert out.endswith("Successfully logged in as alice@kivo.test\n"), out
    listing = cli.run("vault", "list", timeout=120)
    assert (listing.returncode, listing.stderr) == (0, b""), listing.stderr.decode()


def test_a_listing_beside_a_waiting_web_login_whose_lock_cannot_be_taken_leaves_it_in_place(cli, double, tmp_path):
    """`login.lock` is given a second name once the web login holds it, so that no other command can take
    it: a listing refuses for want of a session and removes nothing (a lock that cannot be taken counts as
    held by a login); approved, the login succeeds, and with the second name gone a listing works."""
    proc, url, head = waiting_web_login(cli, double)
    second = tmp_path / "second-name.lock"
    try:
        os.link(os.path.join(session_dir(cli), "login.lock"), second)
        before = set(os.listdir(session_dir(cli)))
        result = cli.run("vault", "list", timeout=120)
        assert refused((result.returncode, result.stdout.decode(), result.stderr.decode())), result
        assert os.path.isdir(session_dir(cli)) and before <= set(os.listdir(session_dir(cli)))
        code, out, err = finish_web_login(double, proc, url, head)
    finally:
        stop(proc)
    assert (code, err) == (0, ""), err
    assert out.endswith("Successfully logged in as alice@kivo.test\n"), out
    second.unlink()
    listing = cli.run("vault", "list", timeout=120)
    assert (listing.returncode, listing.stderr) == (0, b""), listing.stderr.decode()


def test_a_token_login_beside_a_waiting_web_login_takes_its_turn(cli, double):
    """The token login waits for the web login, then finds its session: `.session` ends with the web
    login's session and keys, and no token session was made on the service."""
    proc, url, head = waiting_web_login(cli, double)
    token = start(cli, "login", "--pat", double.user("alice")["tokens"][0]["text"])
    try:
        # Time for the token login to do whatever it would do while the browser is awaited.
        try:
            token.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        web = finish_web_login(double, proc, url, head)
        token_result = ended(token)
    finally:
        stop(proc)
        stop(token)
    assert web[0] == 0 and web[1].endswith("Successfully logged in as alice@kivo.test\n"), web
    assert token_result == (1, ALREADY, report("Already authenticated")), token_result
    assert double.control.requests(method="POST", path=TOKEN_PATH) == []
    assert [s for s in double.control.sessions() if s["kind"] == "token"] == []
    names = set(os.listdir(session_dir(cli)))
    assert "passphrases.enc" in names and "pat_key" not in names, names
    listing = cli.run("vault", "list", timeout=120)
    assert (listing.returncode, listing.stderr) == (0, b""), listing.stderr.decode()


def test_the_half_session_of_a_login_that_has_gone_is_removed(cli, double):
    proc, _, _ = waiting_web_login(cli, double)
    stop(proc)
    assert os.path.exists(os.path.join(session_dir(cli), "session.json"))
    result = cli.run("vault", "list", timeout=120)
    assert refused((result.returncode, result.stdout.decode(), result.stderr.decode())), result
    assert not os.path.exists(os.path.join(session_dir(cli), "session.json"))
    assert not os.path.exists(session_dir(cli))
