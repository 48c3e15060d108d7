"""`kivo-cli login` through the web login: the program talks to a test environment through the
double's CONNECT proxy, prints the address, and the test plays the browser by approving the fork
that address names."""
import base64
import os
import stat
from urllib.parse import unquote, urlsplit

import pytest

from conftest import NO_DESKTOP, read_url, start_login, web_login

PROMPT = "\nPlease open the following URL in your browser to complete authentication:\n"
WAITING = "\n\nWaiting for authentication to complete...\n"
SUCCEEDED = "Web authentication succeeded. Pulling your data, this may take a moment...\n"
ALREADY = "Client is already authenticated. Log out if you want to log in again\n"
INCORRECT = "Incorrect extra password\n"
TOO_MANY = "Too many incorrect extra password attempts\nMake sure the password you entered is the right one.\n"


def session_file(cli):
    return os.path.join(cli.session_dir, ".session", "session.json")


def paths(double, method=None):
    return [(e["method"], e["path"], e["status"]) for e in double.control.requests(method=method)]


def test_web_login_prints_the_address_and_stores_the_session(cli, double):
    cli.using(double, proxy=True)
    code, out, err, url = web_login(cli, double, "alice")

    assert out.startswith(PROMPT + url + WAITING + SUCCEEDED + "Login performed by alice@kivo.test\n"), out
    parts = urlsplit(url)
    assert parts.scheme == "https"
    assert parts.path == "/desktop/login" and parts.query == "app=kivo"
    version, user_code, key, app = unquote(parts.fragment[len("payload="):]).split(":")
    assert (version, app) == ("0", "cli-kivo")
    assert len(base64.b64decode(key, validate=True)) == 32
    # The fork key travels only in the fragment: no request to the service carries it.
    assert all(key not in (e.get("body") or "") and key not in e.get("raw_path", "")
               for e in double.control.requests())
    assert url not in err

    # Every request went through the proxy's tunnel to the test environment.
    assert double.control.requests(via="direct") == []
    assert ("GET", "/auth/sessions/forks", 200) in paths(double)
    assert ("GET", "/kivo/v1/user/srp/info", 200) not in paths(double)
    assert os.path.exists(session_file(cli))
    assert stat.S_IMODE(os.stat(session_file(cli)).st_mode) == 0o600
    assert code == 0, err
    assert out.endswith("Successfully logged in as alice@kivo.test\n")


def test_second_login_is_refused_and_logout_ends_the_session(cli, double):
    cli.using(double, proxy=True)
    web_login(cli, double, "alice")
    assert os.path.exists(session_file(cli))
    def alice_sessions():
        return [s["uid"] for s in double.control.sessions() if s["user"] == "alice" and s["kind"] == "user"]
    assert alice_sessions()

    r = cli.run("login", env=NO_DESKTOP)
    assert r.returncode == 1
    assert r.stdout.decode() == ALREADY
    assert r.stderr.decode() == "Error: Already authenticated\n"

    double.control.clear_log()
    r = cli.run("logout")
    assert r.returncode == 0, r.stderr
    assert ("DELETE", "/auth/v4", 200) in paths(double)
    assert not os.path.exists(os.path.join(cli.session_dir, ".session"))
    assert alice_sessions() == []


@pytest.mark.parametrize("source", ["variable", "file"])
def test_extra_password(cli, double, tmp_path, source):
    cli.using(double, proxy=True)
    if source == "variable":
        env = {"OSTREL_KIVO_EXTRA_PASSWORD": "bob extra secret"}
    else:
        secret = tmp_path / "extra"
        secret.write_text("bob extra secret\n")
        env = {"OSTREL_KIVO_EXTRA_PASSWORD_FILE": str(secret)}
    code, out, err, url = web_login(cli, double, "bob", env=env)
    assert out.startswith(PROMPT + url + WAITING + SUCCEEDED + "Login performed by bob@kivo.test\n"), out
    sent = paths(double)
    assert sent.count(("POST", "/kivo/v1/user/srp/auth", 200)) == 1
    assert ("POST", "/auth/v4/refresh", 200) in sent
    assert ("GET", "/tests/ping", 200) in sent
    # The password itself never reaches the service.
    assert all("bob extra secret" not in (e.get("body") or "") for e in double.control.requests())
    assert code == 0, err


def test_wrong_extra_password_three_times_logs_out(cli, double):
    cli.using(double, proxy=True)
    code, out, err, url = web_login(cli, double, "bob", env={"OSTREL_KIVO_EXTRA_PASSWORD": "not it"})
    assert code == 1
    assert out == PROMPT + url + WAITING + SUCCEEDED + INCORRECT * 3
    assert err == TOO_MANY + "Error: Error in extra password flow\n"
    sent = paths(double)
    assert sent.count(("POST", "/kivo/v1/user/srp/auth", 400)) == 3
    assert ("DELETE", "/auth/v4", 200) in sent


def test_address_goes_to_the_desktop_browser(cli, double, tmp_path):
    """With a display, the address is also handed to xdg-open (here a stand-in that records it, and
    the descriptors a program it starts holds: the standard streams only, never the program's
    connection to the service, open while it waits)."""
    cli.using(double, proxy=True)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    record = tmp_path / "opened"
    descriptors = tmp_path / "descriptors"
    opener = bin_dir / "xdg-open"
    opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{record}'\n"
                      f"exec sh -c 'ls /proc/$$/fd' > '{descriptors}'\n")
    opener.chmod(0o755)
    env = {"DISPLAY": ":99", "PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}"}
    proc = start_login(cli, env)
    try:
        url, _ = read_url(proc)
        double.control.approve_fork(url=url, user="alice")
        proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert record.read_text() == url + "\n"
    assert descriptors.read_text().split() == ["0", "1", "2"]
