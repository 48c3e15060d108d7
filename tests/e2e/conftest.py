"""Shared fixtures: the built program, a clean environment for each run, and the service double."""
import os
import subprocess
import sys
import tempfile

import pytest

KIVO_CLI = os.environ.get("KIVO_CLI", "")
SERVICE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "service")
sys.path.insert(0, SERVICE_DIR)

from kivo_double.harness import start_double  # noqa: E402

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
