"""The `session` command (create-lock, lock, unlock, remove-lock) against the service double.

A token session is made with `login --pat`. A user's session is made by the double's browser half
of a web login; the test then writes it into the session file the token login left, sealed the way
the program seals it (AES-256-GCM under the local key, 12-byte nonce first, no associated data).
Lock codes are typed on a pseudo-terminal that the program opens as /dev/tty.
"""
import base64
import fcntl
import json
import os
import select
import signal
import subprocess
import termios
import time
from urllib.parse import quote

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from conftest import KIVO_CLI, token_login
from helpers import report

LOCK = "/kivo/v1/user/session/lock"
CHECK = LOCK + "/check"
LOCK_PATHS = (CHECK, LOCK, LOCK + "/force_lock", LOCK + "/unlock")

NO_LOCK = "Session has no lock"
CREATE_FIRST = "Session has no lock. Create one first with `kivo-cli session create-lock`"
LOCKED_NOTICE = "Session is locked. Please unlock your session and try again.\n"


def session_file(cli):
    return os.path.join(cli.session_dir, ".session", "session.json")


def local_key(cli):
    with open(os.path.join(cli.session_dir, ".session", "local.key"), "rb") as f:
        return f.read()


def read_store(cli):
    with open(session_file(cli), "rb") as f:
        blob = f.read()
    return json.loads(AESGCM(local_key(cli)).decrypt(blob[:12], blob[12:], None))


def write_store(cli, record):
    nonce = os.urandom(12)
    data = json.dumps(record, separators=(",", ":")).encode()
    blob = nonce + AESGCM(local_key(cli)).encrypt(nonce, data, None)
    path = session_file(cli)
    tmp = path + ".test"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(blob)
    os.replace(tmp, path)


def web_session(double, user="alice"):
    """The browser half of a web login: a user's session with the product scope."""
    api, _ = double.api().anonymous_session()
    fork = api.request("GET", "/auth/sessions/forks").json()
    key = os.urandom(32)
    text = f"0:{fork['UserCode']}:{base64.b64encode(key).decode()}:cli-kivo"
    url = "https://account.atlas.test/desktop/login?app=kivo#payload=" + quote(text, safe="-._~")
    double.control.approve_fork(url, user=user)
    r = api.request("GET", f"/auth/sessions/forks/{fork['Selector']}")
    assert r.status == 200, r.body
    return r.json()


def user_login(cli, double):
    """Stores a user's session in place of the token session; returns its UID."""
    token_login(cli, double)
    answer = web_session(double)
    assert "kivo" in answer["Scopes"]
    record = read_store(cli)
    record["auth"] = {"Internal": {"user_id": answer["UserID"], "uid": answer["UID"], "tok": {"Access": {
        "acc_tok": answer["AccessToken"], "ref_tok": answer["RefreshToken"],
        "scopes": sorted(answer["Scopes"])}}}}
    record["account_type"] = "User"
    record["session_lock_after_seconds"] = None
    write_store(cli, record)
    # A user's session is whole only with its key passphrases file beside it, one that opens with the
    # local key as a list; the session commands never use a passphrase, so the list is empty.
    nonce = os.urandom(12)
    sealed = nonce + AESGCM(local_key(cli)).encrypt(nonce, b"[]", None)
    path = os.path.join(os.path.dirname(session_file(cli)), "passphrases.enc")
    with os.fdopen(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(sealed)
    return answer["UID"]


def lock_requests(double):
    return [(e["method"], e["path"]) for e in double.control.requests() if e["path"].startswith(LOCK)]


class Terminal:
    """Runs the program with a pseudo-terminal as its controlling terminal; output stays on pipes."""

    def __init__(self, cli, *args):
        # This side keeps the terminal's slave end open, so reading the master waits for the
        # program rather than failing before the program opens /dev/tty.
        self.master, self.slave = os.openpty()
        name = os.ttyname(self.slave)
        self.initial = termios.tcgetattr(self.slave)

        def become_terminal_owner():
            os.setsid()
            fd = os.open(name, os.O_RDWR)
            fcntl.ioctl(fd, termios.TIOCSCTTY, 0)
            os.close(fd)
        self.proc = subprocess.Popen([KIVO_CLI, *args], env=cli.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=become_terminal_owner)
        self.shown = b""

    def answer(self, prompt, text, timeout=30):
        """Waits for the prompt and for echo to go off (the program flushes pending input then), then types."""
        self.wait_for(prompt, timeout)
        os.write(self.master, text.encode() + b"\n")
        self.shown = self.shown.split(prompt.encode(), 1)[1]

    def wait_for(self, prompt, timeout=30):
        """Waits until the prompt is shown and echo is off."""
        deadline = time.monotonic() + timeout
        while prompt.encode() not in self.shown:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                self.shown += os.read(self.master, 1024)
            elif self.proc.poll() is not None or time.monotonic() > deadline:
                self.proc.kill()
                code, out, err = self.finish()
                raise AssertionError(f"no prompt {prompt!r}; the terminal shows {self.shown!r}; "
                                     f"the program ended with {code}: {out!r} {err!r}")
        while termios.tcgetattr(self.master)[3] & termios.ECHO:
            if time.monotonic() > deadline:
                raise AssertionError("echo never went off")
            time.sleep(0.01)

    def finish(self, timeout=60):
        out, err = self.proc.communicate(timeout=timeout)
        if self.master is not None:
            os.close(self.master)
            os.close(self.slave)
            self.master = None
        return self.proc.returncode, out.decode(), err.decode()


def run_typed(cli, args, answers):
    t = Terminal(cli, *args)
    for prompt, text in answers:
        t.answer(prompt, text)
    return t.finish()


# --- Token sessions: the lock is not theirs, and nothing is asked of the service ----------------

@pytest.mark.parametrize("sub,message", [
    ("create-lock", "Session lock is not available for PAT sessions"),
    ("lock", CREATE_FIRST),
    ("unlock", NO_LOCK),
    ("remove-lock", NO_LOCK),
])
def test_token_session_has_no_lock(cli, double, sub, message):
    cli.using(double)
    token_login(cli, double)
    double.control.clear_log()
    r = cli.run("session", sub)
    assert r.returncode == 1, r.stderr
    assert r.stderr.decode() == report(message)
    assert r.stdout == b""
    assert lock_requests(double) == []


# --- User sessions -------------------------------------------------------------------------------

def test_lock_cycle(cli, double):
    """create-lock, lock, unlock and remove-lock, with the service's state and the stored timeout."""
    cli.using(double)
    uid = user_login(cli, double)

    code, out, err = run_typed(cli, ["session", "create-lock", "--idle-timeout", "120"],
                               [("Enter lock code: ", "4321"), ("Re-enter lock code: ", "4321")])
    assert (code, out) == (0, "Session locked successfully\n"), err
    lock = [s for s in double.control.sessions() if s["uid"] == uid][0]["lock"]
    assert lock == {"code": "4321", "secs": 120, "locked": False}
    assert read_store(cli)["session_lock_after_seconds"] == 120

    r = cli.run("session", "create-lock")
    assert r.stderr.decode() == report("Session already has a lock")

    r = cli.run("session", "unlock")
    assert (r.returncode, r.stdout.decode()) == (0, "Session is not locked\n"), r.stderr

    double.control.clear_log()
    r = cli.run("session", "lock")
    assert (r.returncode, r.stdout.decode()) == (0, "Session locked successfully\n"), r.stderr
    assert lock_requests(double) == [("GET", CHECK), ("POST", LOCK + "/force_lock")]

    double.control.clear_log()
    r = cli.run("session", "lock")
    assert (r.returncode, r.stdout.decode()) == (0, "Session is already locked\n"), r.stderr
    assert lock_requests(double) == [("GET", CHECK)]

    code, out, err = run_typed(cli, ["session", "unlock"], [("Enter lock code: ", "4321")])
    assert (code, out) == (0, "Session unlocked successfully\n"), err
    assert [s for s in double.control.sessions() if s["uid"] == uid][0]["lock"]["locked"] is False

    code, out, err = run_typed(cli, ["session", "remove-lock"], [("Enter lock code: ", "4321")])
    assert (code, out) == (0, "Session lock removed successfully\n"), err
    assert [s for s in double.control.sessions() if s["uid"] == uid][0]["lock"] is None
    assert read_store(cli)["session_lock_after_seconds"] is None

    r = cli.run("session", "remove-lock")
    assert r.stderr.decode() == report(NO_LOCK)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT],
                         ids=lambda s: s.name)
def test_signal_at_the_prompt_gives_the_terminal_back(cli, double, sig):
    """The program still dies of the signal, but the terminal has its settings from before the prompt."""
    cli.using(double)
    user_login(cli, double)
    t = Terminal(cli, "session", "create-lock")
    t.wait_for("Enter lock code: ")
    t.proc.send_signal(sig)
    t.proc.wait(timeout=30)
    now = termios.tcgetattr(t.master)
    code, _, _ = t.finish()
    assert code == -sig
    assert now[3] & termios.ECHO
    assert now == t.initial


def test_wrong_code_is_the_services_answer(cli, double):
    cli.using(double)
    uid = user_login(cli, double)
    double.control.set_session_lock(uid, code="right", secs=300, locked=True)
    code, out, err = run_typed(cli, ["session", "unlock"], [("Enter lock code: ", "wrong")])
    assert code == 1
    assert out == ""
    # The core event sync before the command meets the lock first (this session has no event
    # cursor yet) and says so; the sync's own failure is only a warning.
    assert err == LOCKED_NOTICE + report("Error unlocking session", "Could not perform operation. Reason: NotAllowed")
    # remove-lock works on a locked session, and clears the stored timeout.
    code, out, err = run_typed(cli, ["session", "remove-lock"], [("Enter lock code: ", "right")])
    assert (code, out) == (0, "Session lock removed successfully\n"), err


@pytest.mark.parametrize("timeout,message", [
    ("29", "Lock time must be at least 30 seconds"),
    ("901", "Lock time must be at most 900 seconds"),
])
def test_idle_timeout_bounds_after_both_codes(cli, double, timeout, message):
    cli.using(double)
    user_login(cli, double)
    double.control.clear_log()
    code, out, err = run_typed(cli, ["session", "create-lock", "--idle-timeout", timeout],
                               [("Enter lock code: ", "1"), ("Re-enter lock code: ", "1")])
    assert (code, out, err) == (1, "", report(message))
    assert lock_requests(double) == [("GET", CHECK)]


def test_codes_that_differ(cli, double):
    cli.using(double)
    user_login(cli, double)
    double.control.clear_log()
    code, out, err = run_typed(cli, ["session", "create-lock"],
                               [("Enter lock code: ", "abcd"), ("Re-enter lock code: ", "abce")])
    assert (code, out, err) == (1, "", report("Lock codes do not match"))
    assert lock_requests(double) == [("GET", CHECK)]


def test_check_brings_the_stored_timeout_in_line(cli, double):
    """A lock made elsewhere is learnt by the next check; one that disappeared is forgotten."""
    cli.using(double)
    uid = user_login(cli, double)
    double.control.set_session_lock(uid, code="c", secs=240)
    r = cli.run("session", "unlock")
    assert r.stdout.decode() == "Session is not locked\n", r.stderr
    assert read_store(cli)["session_lock_after_seconds"] == 240
    double.control.set_session_lock(uid)
    r = cli.run("session", "unlock")
    assert r.stderr.decode() == report(NO_LOCK)
    assert read_store(cli)["session_lock_after_seconds"] is None


@pytest.mark.parametrize("action,cause,notice", [
    ({"status": 400, "body": "oops"}, "Invalid status code: 400", ""),
    ({"status": 403, "code": 2026}, "Could not perform operation. Reason: PermissionDenied", ""),
    ({"locked": True, "status": 403}, "Could not perform operation. Reason: SessionLocked", LOCKED_NOTICE),
], ids=["no code", "named code", "locked with another status"])
def test_refused_check(cli, double, action, cause, notice):
    """A refused check: the status without a code, else the code's name (server errors are retried)."""
    cli.using(double)
    user_login(cli, double)
    double.control.add_fault(action, path=CHECK)
    r = cli.run("session", "lock")
    assert r.returncode == 1
    assert r.stderr.decode() == notice + report("Error checking session lock", cause)

