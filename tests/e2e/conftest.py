"""Shared fixtures: the built program, a clean environment for each run, the service double, and
the logins and runs the test files share."""
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

KIVO_CLI = os.environ.get("KIVO_CLI", "")
SERVICE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "service")
sys.path.insert(0, SERVICE_DIR)

from kivo_double.harness import start_double  # noqa: E402
from helpers import unused_uid  # noqa: E402

_CLEARED = (
    "KIVO_LOG_LEVEL", "TAVIK_LOG_LEVEL", "NO_COLOR",
    "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy",
    "OSTREL_KIVO_PERSONAL_ACCESS_TOKEN", "OSTREL_KIVO_ENVIRONMENT", "OSTREL_KIVO_EXPERIMENTAL_FEATURES",
    "SSL_CERT_FILE", "SSL_CERT_DIR",
)


class Cli:
    """Runs kivo-cli with a private session directory."""

    def __init__(self, session_dir):
        self.session_dir = session_dir
        self.env = {k: v for k, v in os.environ.items() if k not in _CLEARED}
        self.env.update({
            "OSTREL_KIVO_SESSION_DIR": session_dir,
            "OSTREL_KIVO_KEY_PROVIDER": "fs",
            "OSTREL_KIVO_NO_UPDATE_CHECK": "1",
            "ASAN_OPTIONS": "detect_leaks=1",
        })

    def use_session_dir(self, session_dir):
        """Every later run keeps its session in `session_dir` instead."""
        self.session_dir = session_dir
        self.env["OSTREL_KIVO_SESSION_DIR"] = session_dir
        return self

    def run(self, *args, env=None, input=None, timeout=60):
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        # Without input of the test's own, nothing: not whatever the runner's standard input holds.
        stdin = {"input": input} if input is not None else {"stdin": subprocess.DEVNULL}
        return subprocess.run([KIVO_CLI, *args], env=full_env, capture_output=True, timeout=timeout, **stdin)

    def start(self, *args, env=None):
        """Starts the program without waiting (for web login, where a test plays the browser)."""
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        return subprocess.Popen([KIVO_CLI, *args], env=full_env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def using(self, double, proxy=False, environment="atlas"):
        """Points every later run at the double: as a custom environment, or through its proxy."""
        self.env.update(double.proxy_env(environment) if proxy else double.env())
        return self


@pytest.fixture
def other_uid():
    """A uid of no user of this machine, and a directory of its own in /tmp (removed after)."""
    uid = unused_uid()
    theirs = tempfile.mkdtemp(prefix="kivo-theirs-", dir="/tmp")
    os.chown(theirs, uid, uid)
    yield uid, theirs
    shutil.rmtree(theirs)


@pytest.fixture
def cli():
    if not KIVO_CLI or not os.path.exists(KIVO_CLI):
        pytest.fail("KIVO_CLI does not name the built program")
    with tempfile.TemporaryDirectory() as d:
        yield Cli(d)


@pytest.fixture
def double():
    """The service double with the basic scenario, on free ports; `.url`, `.control`, `.env()`."""
    d = start_double("basic")
    yield d
    assert d.stop() == 0, "the service double did not stop cleanly"


@pytest.fixture
def double_with():
    """Starts doubles with scenarios of the test's own (a dict or a scenario name)."""
    started = []

    def start(scenario):
        d = start_double(scenario)
        started.append(d)
        return d
    yield start
    for d in started:
        d.stop()


def serve(scenario, **options):
    """A double with `scenario` for a fixture to hand out (`yield from serve(...)`), checked to stop
    cleanly when the fixture ends; `options` go to start_double."""
    d = start_double(scenario, **options)
    yield d
    assert d.stop() == 0, "the service double did not stop cleanly"


@pytest.fixture(scope="module")
def data_double():
    """The double with the `data` scenario, one for the module."""
    yield from serve("data")


# Without a desktop the program prints the login address instead of opening a browser.
NO_DESKTOP = {"DISPLAY": "", "WAYLAND_DISPLAY": ""}


def start_login(cli, env):
    """`login` with unbuffered pipes, so that reading the address line by line loses nothing of what
    `communicate` reads afterwards."""
    return subprocess.Popen([os.environ["KIVO_CLI"], "login"], env={**cli.env, **env}, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)


def read_url(proc):
    """The address the program prints, read line by line from its standard output."""
    seen = b""
    while True:
        line = proc.stdout.readline()
        assert line, f"the program ended before it printed an address: {seen!r}"
        seen += line
        if line.startswith(b"https://"):
            return line.decode().rstrip("\n"), seen


def web_login(cli, double, user, env=None, key_password=None):
    """Runs `login`, approves the fork for `user`, and gives (result code, stdout, stderr, url)."""
    proc = start_login(cli, {**NO_DESKTOP, **(env or {})})
    try:
        url, head = read_url(proc)
        approval = {"user": user}
        if key_password is not None:
            approval["key_password"] = key_password
        double.control.approve_fork(url=url, **approval)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.returncode, (head + out).decode(), err.decode(), url


def user_login(cli, double, user):
    """A user session by web login through the double's proxy; the later runs go the same way."""
    cli.using(double, proxy=True)
    code, out, err, _ = web_login(cli, double, user)
    assert code == 0, err
    return out


def token_login(cli, double, index=0, user="alice"):
    """Logs in with one of `user`'s tokens and checks that it worked; gives the token's record."""
    token = double.user(user)["tokens"][index]
    r = cli.run("login", "--pat", token["text"])
    assert r.returncode == 0, r.stderr
    return token


class Commands:
    """The runs of one test file: every run starts with `leading` arguments and has `env` in its
    environment (a run's own `env` goes over it). `ok` wants success and gives standard output;
    `failed` wants the result code `status` with nothing on standard output and gives the error
    text."""

    def __init__(self, *leading, env=None):
        self.leading = leading
        self.env = env or {}

    def run(self, cli, *args, env=None):
        return cli.run(*self.leading, *args, env={**self.env, **(env or {})})

    def ok(self, cli, *args, env=None):
        r = self.run(cli, *args, env=env)
        assert r.returncode == 0, r.stderr.decode()
        return r.stdout.decode()

    def failed(self, cli, *args, status=1, env=None):
        r = self.run(cli, *args, env=env)
        assert (r.returncode, r.stdout) == (status, b""), (r.returncode, r.stdout, r.stderr)
        return r.stderr.decode()
