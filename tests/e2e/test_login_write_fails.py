"""A login whose one write of its session fails (no space left on the device where the session file's
temporary copy is written) is a failed login: exit 1 with the write's error as its report, no key file of it
left, its session at the service ended, nothing of it written later (the write at exit included), and a
login then works. Where only the first temporary name fails, the login either keeps a whole session or
keeps nothing.

The program runs as the first process of a PID namespace of its own, so that the temporary names of the
session file (`session.tmp.{pid}.{n}`) are known, under strace, which fails every write to those names with
ENOSPC as a full disk does."""
import os
import subprocess

import pytest

from conftest import KIVO_CLI, NO_DESKTOP, read_url
from helpers import report
from secrets_fixture import secrets_double, vault  # noqa: F401

NEEDS_SESSION = report("This operation requires an authenticated client")
KEY_FILES = {"pat_key", "user_keys.enc", "passphrases.enc"}
# Every temporary name a run could take, many times over.
ALL_NAMES = 200
NO_SPACE = ["Error saving session to storage", "Error writing temp session file", "No space left on device (os error 28)"]


@pytest.fixture(autouse=True)
def needs_namespaces_and_strace():
    probe = subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("needs root with the right to make a PID namespace: " + probe.stderr.decode().strip())
    probe = subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("needs strace that may trace: " + probe.stderr.decode().strip())


def session_dir(cli):
    return os.path.join(cli.session_dir, ".session")


def names(cli):
    return set(os.listdir(session_dir(cli))) if os.path.isdir(session_dir(cli)) else set()


def with_full_disk(cli, failing):
    """The command line that runs the program as PID 1 of a new PID namespace with every write to its first
    `failing` temporary names of the session file failing with ENOSPC."""
    paths = [os.path.join(session_dir(cli), f"session.tmp.1.{n}") for n in range(failing)]
    traced = [arg for path in paths for arg in ("-P", path)]
    return ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "signal=none", "-e", "trace=write",
            "-e", "inject=write:error=ENOSPC", *traced, "unshare", "--pid", "--fork", KIVO_CLI]


def traced_env(cli, **more):
    # The leak check does not work under a tracer: it would end a finished run with an error of its own.
    return {**cli.env, "ASAN_OPTIONS": "detect_leaks=0", **more}


def token_login(cli, vault, failing):
    r = subprocess.run([*with_full_disk(cli, failing), "login", "--pat", vault.token], env=traced_env(cli),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=180)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def approved_web_login(vault, argv, env):
    """A web login run as `argv` that the browser approves for alice: its status, all it printed (the
    address included) and its errors."""
    proc = subprocess.Popen([*argv, "login"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, bufsize=0)
    try:
        url, head = read_url(proc)
        vault.double.control.approve_fork(url=url, user="alice")
        out, err = proc.communicate(timeout=180)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.returncode, head + out, err


def web_login(cli, vault, failing):
    code, out, err = approved_web_login(vault, with_full_disk(cli, failing), traced_env(cli, **NO_DESKTOP))
    return code, out.decode(), err.decode()


def plain_token_login(cli, vault):
    return cli.run("login", "--pat", vault.token, timeout=120)


def plain_web_login(cli, vault):
    code, out, err = approved_web_login(vault, [KIVO_CLI], {**cli.env, **NO_DESKTOP})
    return subprocess.CompletedProcess([KIVO_CLI, "login"], code, out, err)


# (kind of session at the service, the traced login, a login after it, whether it goes through the proxy)
LOGINS = {
    "token": ("token", token_login, plain_token_login, False),
    "web": ("user", web_login, plain_web_login, True),
}


def live(double, kind):
    return {s["uid"] for s in double.control.sessions() if s["kind"] == kind}


def assert_nothing_kept(cli, double, kind, before):
    assert not names(cli) & KEY_FILES, names(cli)
    assert not any(n.startswith("session.tmp.") for n in names(cli)), names(cli)
    assert live(double, kind) <= before, (live(double, kind), before)
    listing = cli.run("vault", "list", timeout=120)
    assert (listing.returncode, listing.stdout) == (1, b"") and listing.stderr.decode().endswith(NEEDS_SESSION), listing


def assert_a_login_then_works(cli, vault, again):
    r = again(cli, vault)
    assert r.returncode == 0, r.stderr.decode()
    listing = cli.run("vault", "list", timeout=120)
    assert listing.returncode == 0 and listing.stdout != b"", listing


@pytest.mark.parametrize("login", LOGINS, ids=list(LOGINS))
def test_a_login_whose_write_finds_no_space_keeps_nothing(cli, vault, login):
    """Every write to the session file's temporary names fails: the login ends with the write's error,
    keeps no key file and no temporary file, ends its session at the service, and nothing of it is written
    at exit; a listing says it needs a session, and a login then works."""
    kind, traced, again, proxy = LOGINS[login]
    double = vault.double
    cli.using(double, proxy=proxy)
    before = live(double, kind)
    code, out, err = traced(cli, vault, ALL_NAMES)
    assert code == 1, (code, out, err)
    assert err.endswith(report("Error persisting session store", *NO_SPACE)), err
    assert "Successfully logged in" not in out, out
    assert_nothing_kept(cli, double, kind, before)
    assert_a_login_then_works(cli, vault, again)


@pytest.mark.parametrize("login", LOGINS, ids=list(LOGINS))
def test_a_login_whose_first_temporary_name_finds_no_space_is_whole_or_nothing(cli, vault, login):
    """Only the first temporary name fails: the login either keeps a whole session (exit 0, a listing
    lists) or keeps nothing as a failed login does (exit 1, its session ended, a listing needs a session,
    and a login then works)."""
    kind, traced, again, proxy = LOGINS[login]
    double = vault.double
    cli.using(double, proxy=proxy)
    before = live(double, kind)
    code, out, err = traced(cli, vault, 1)
    assert code in (0, 1), (code, out, err)
    if code == 0:
        assert out.rstrip("\n").split("\n")[-1].startswith("Successfully logged in as"), out
        listing = cli.run("vault", "list", timeout=120)
        assert listing.returncode == 0 and listing.stdout != b"", listing
        return
    assert err.endswith(report("Error persisting session store", *NO_SPACE)), err
    assert_nothing_kept(cli, double, kind, before)
    assert_a_login_then_works(cli, vault, again)
