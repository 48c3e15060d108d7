"""Shared fixtures: the built program and a clean environment for each run."""
import os
import subprocess
import tempfile

import pytest

KIVO_CLI = os.environ.get("KIVO_CLI", "")

_CLEARED = (
    "KIVO_LOG_LEVEL", "TAVIK_LOG_LEVEL", "NO_COLOR",
    "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy",
    "OSTREL_KIVO_PERSONAL_ACCESS_TOKEN", "OSTREL_KIVO_ENVIRONMENT", "OSTREL_KIVO_EXPERIMENTAL_FEATURES",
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
        return subprocess.run([KIVO_CLI, *args], env=full_env, input=input, capture_output=True,
                              timeout=timeout)


@pytest.fixture
def cli():
    if not KIVO_CLI or not os.path.exists(KIVO_CLI):
        pytest.fail("KIVO_CLI does not name the built program")
    with tempfile.TemporaryDirectory() as d:
        yield Cli(d)
