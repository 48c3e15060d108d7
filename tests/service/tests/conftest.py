"""Fixtures of the double's own tests: one running double per test module, reset between tests."""
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

SERVICE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, SERVICE_DIR)

from kivo_double.harness import start_double  # noqa: E402


@pytest.fixture(scope="module")
def double():
    d = start_double("basic")
    yield d
    assert d.stop() == 0


@pytest.fixture(autouse=True)
def _reset(request):
    yield
    if "double" in request.fixturenames:
        d = request.getfixturevalue("double")
        d.control.clear_faults()
        d.control.clear_log()
        d.control.settings(fork_poll_wait=0, session_cookie=False)


class PlainGpg:
    """gpg in a home of the test's own; nothing of the double's code is used."""

    def __init__(self, home):
        self.home = home

    def run(self, *args, input=None, passphrase=None):
        cmd = ["gpg", "--homedir", self.home, "--batch", "--yes", "--no-tty", "--status-fd", "2",
               "--trust-model", "always"]
        if passphrase is not None:
            cmd += ["--pinentry-mode", "loopback", "--passphrase", passphrase]
        data = input.encode() if isinstance(input, str) else input
        return subprocess.run(cmd + list(args), input=data, capture_output=True)

    def status(self, result, keyword):
        return [line.split()[2:] for line in result.stderr.decode(errors="replace").splitlines()
                if line.startswith(f"[GNUPG:] {keyword} ") or line == f"[GNUPG:] {keyword}"]


@pytest.fixture
def gpg():
    # A short path: gpg-agent puts its socket in the home directory.
    home = tempfile.mkdtemp(prefix="kdt-")
    os.chmod(home, 0o700)
    with open(os.path.join(home, "gpg-agent.conf"), "w") as f:
        f.write("allow-loopback-pinentry\n")
    yield PlainGpg(home)
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True)
    shutil.rmtree(home, ignore_errors=True)


def web_login(double, user=None, via="direct", **approve):
    """The client's and the browser's halves of a web login; returns (api client, answer, fork key)."""
    import base64
    import os as _os
    from urllib.parse import quote
    api, _ = double.api(via=via).anonymous_session()
    fork = api.request("GET", "/auth/sessions/forks").json()
    key = _os.urandom(32)
    text = f"0:{fork['UserCode']}:{base64.b64encode(key).decode()}:cli-kivo"
    url = "https://account.atlas.test/desktop/login?app=kivo#payload=" + quote(text, safe="-._~")
    double.control.approve_fork(url, user=user, **approve)
    r = api.request("GET", f"/auth/sessions/forks/{fork['Selector']}")
    assert r.status == 200, r.body
    answer = r.json()
    return api.use(answer["UID"], answer["AccessToken"]), answer, key


@pytest.fixture
def login(double):
    return lambda user=None, **kw: web_login(double, user, **kw)[0]
