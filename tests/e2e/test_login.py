"""Login with a personal access token, the session it leaves, and logout, against the service double."""
import os

import pytest

from helpers import report

TOKEN_PATH = "/account/v4/personal-access-token/session"
SELF_PATH = "/account/v4/personal-access-token/self"
CREATED = "Personal access token session created successfully\n"

FORMAT = "Invalid personal access token token format. Expected format: zrt_<token>::<key>"
PREFIX = "Personal access token token must start with 'zrt_'"
LENGTH = "Personal access token token must have exactly 64 characters after 'zrt_' prefix"
KEY = "Failed to decode personal access token key. Must be base64-urlsafe encoded"
ALREADY = "Client is already authenticated. Log out if you want to log in again\n"
SWITCHED = "ENVIRONMENT has switched! Please log out and log back in again with the new environment"


def session_dir(cli):
    return os.path.join(cli.session_dir, ".session")


def session_file(cli):
    return os.path.join(session_dir(cli), "session.json")


def token_of(double, name="alice", index=0):
    return double.user(name)["tokens"][index]


def login(cli, double, token=None, via_env=False):
    text = (token or token_of(double))["text"] if not isinstance(token, str) else token
    if via_env:
        return cli.run("login", env={"OSTREL_KIVO_PERSONAL_ACCESS_TOKEN": text})
    return cli.run("login", "--pat", text)



@pytest.mark.parametrize("via_env", [False, True], ids=["option", "variable"])
def test_token_login(cli, double, via_env):
    cli.using(double)
    token = token_of(double)
    r = login(cli, double, token, via_env=via_env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == CREATED + f"Successfully logged in as personal access token: {token['name']}\n"
    assert r.stderr == b""
    assert os.path.exists(session_file(cli))
    assert os.stat(session_file(cli)).st_mode & 0o777 == 0o600
    assert os.path.exists(os.path.join(session_dir(cli), "pat_key"))
    sent = double.control.requests(method="POST", path=TOKEN_PATH)
    assert [e["json"] for e in sent] == [{"Token": token["text"].split("::")[0]}]
    # The key never leaves this machine.
    key = token["text"].split("::")[1]
    assert all(key not in (e.get("body") or "") for e in double.control.requests())


def test_option_wins_over_the_variable(cli, double):
    cli.using(double)
    r = cli.run("login", "--pat", "zrt_short", env={"OSTREL_KIVO_PERSONAL_ACCESS_TOKEN": token_of(double)["text"]})
    assert r.returncode == 1
    assert r.stderr.decode() == report("Error in personal access token login flow",
                                       "Failed to parse personal access token token", FORMAT)
    assert double.control.requests(path=TOKEN_PATH) == []


GOOD = "zrt_" + "x" * 64
TEXT_ERRORS = [
    ("no separator", GOOD, [FORMAT]),
    ("empty", "", [FORMAT]),
    ("two separators", GOOD + "::AQID::AQID", [FORMAT]),
    ("prefix", "zzz_" + "x" * 64 + "::AQID", [PREFIX]),
    ("length", "zrt_" + "x" * 63 + "::AQID", [LENGTH]),
    ("key", GOOD + "::a+b/", [KEY]),
]


@pytest.mark.parametrize("via_env", [False, True], ids=["option", "variable"])
@pytest.mark.parametrize("name,text,causes", TEXT_ERRORS, ids=[c[0] for c in TEXT_ERRORS])
def test_token_text_errors(cli, double, via_env, name, text, causes):
    cli.using(double)
    r = login(cli, double, text, via_env=via_env)
    assert r.returncode == 1
    err = r.stderr.decode()
    if name == "key":
        # The decoder's own reason follows as the last cause.
        head = ("Error: Error in personal access token login flow\n\nCaused by:\n"
                "    0: Failed to parse personal access token token\n"
                f"    1: {KEY}\n    2: ")
        assert err.startswith(head) and err.count("\n") == 6, err
    else:
        assert err == report("Error in personal access token login flow",
                             "Failed to parse personal access token token", *causes)
    assert r.stdout == b""
    assert double.control.requests(path=TOKEN_PATH) == []
    assert not os.path.exists(session_file(cli))


def test_refused_token(cli, double):
    cli.using(double)
    r = login(cli, double, GOOD + "::AQID")
    assert r.returncode == 1
    assert r.stderr.decode() == report(
        "Error in personal access token login flow", "Error creating personal access token session",
        "This personal access token is invalid, expired or has been deleted.")
    assert r.stdout == b""


def test_error_answer_without_a_body(cli, double):
    cli.using(double)
    double.control.add_fault({"status": 401, "body": "no json here"}, method="POST", path=TOKEN_PATH, times=None)
    r = login(cli, double)
    assert r.returncode == 1
    assert r.stderr.decode() == report(
        "Error in personal access token login flow", "Error creating personal access token session",
        "Bad response when creating Personal Access Token session: 401")


def test_logged_in_twice_and_logout(cli, double):
    cli.using(double)
    first = login(cli, double)
    assert first.returncode == 0, first.stderr
    for via_env in (False, True):
        again = login(cli, double, token_of(double, index=1), via_env=via_env)
        assert again.returncode == 1
        assert again.stdout.decode() == ALREADY
        assert again.stderr.decode() == report("Already authenticated")
    # Refused before the token text is looked at.
    again = login(cli, double, "zrt_short")
    assert (again.returncode, again.stdout.decode(), again.stderr.decode()) == (
        1, ALREADY, report("Already authenticated"))
    assert len(double.control.requests(path=TOKEN_PATH)) == 1

    before = {s["uid"] for s in double.control.sessions()}
    r = cli.run("logout")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"Successfully logged out\n"
    assert r.stderr == b""
    assert not os.path.exists(session_dir(cli))
    assert len(double.control.requests(method="DELETE", path="/auth/v4")) == 1
    assert len({s["uid"] for s in double.control.sessions()}) < len(before)

    r = cli.run("logout")
    assert r.returncode == 0
    assert r.stderr == b"There was not an active session, you are already logged out\n"


def test_agent_token_is_stored_as_an_agent_session(cli, double):
    cli.using(double)
    agent = token_of(double, index=1)
    r = login(cli, double, agent)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().endswith(f"Successfully logged in as personal access token: {agent['name']}\n")
    assert len(double.control.requests(method="GET", path=SELF_PATH)) == 2


def test_environment_switch_leaves_the_session_file(cli, double):
    cli.using(double)
    r = login(cli, double)
    assert r.returncode == 0, r.stderr
    with open(session_file(cli), "rb") as f:
        stored = f.read()
    for env in ("atlas", "prod", "https://127.0.0.1:1"):
        r = cli.run("logout", env={"OSTREL_KIVO_ENVIRONMENT": env})
        assert r.returncode == 1
        assert r.stderr.decode() == report("Error getting client", SWITCHED)
        assert r.stdout == b""
        with open(session_file(cli), "rb") as f:
            assert f.read() == stored
    # The same environment still works.
    r = cli.run("password", "generate", "random")
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("env,reason", [
    ("https://127.0.0.1:99999", "invalid port number"),
    ("http://127.0.0.1:99999/api", "invalid port number"),
    ("https://127.0.0.1:port", "invalid URL"),
])
def test_environment_that_does_not_parse(cli, double, env, reason):
    cli.using(double)
    want = report("Error getting client", f"error parsing server URL: {reason}")
    # Without a session: nothing is asked of the service, and no session is stored for it.
    r = cli.run("login", "--pat", token_of(double)["text"], env={"OSTREL_KIVO_ENVIRONMENT": env})
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (1, "", want)
    assert not os.path.exists(session_file(cli))
    assert double.control.requests(path=TOKEN_PATH) == []
    # With one: it is neither taken for another environment nor changed.
    assert login(cli, double).returncode == 0
    with open(session_file(cli), "rb") as f:
        stored = f.read()
    r = cli.run("logout", env={"OSTREL_KIVO_ENVIRONMENT": env})
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (1, "", want)
    with open(session_file(cli), "rb") as f:
        assert f.read() == stored


def test_invalidated_session(cli, double):
    cli.using(double)
    # The second lookup of the token (its name) finds the session dropped.
    double.control.add_fault({"invalidate_session": True}, method="GET", path=SELF_PATH, skip=1)
    r = login(cli, double)
    assert r.returncode == 1
    assert r.stderr.decode().endswith(
        "Your session has been invalidated and you have been logged out automatically.\n"
        "Please log in again with: kivo login\n")
    assert "Error:" not in r.stderr.decode()
    assert not os.path.exists(session_dir(cli))


def test_locked_session(cli, double):
    cli.using(double)
    double.control.add_fault({"locked": True}, method="GET", path=SELF_PATH, skip=1)
    r = login(cli, double)
    assert r.returncode == 1
    err = r.stderr.decode()
    assert err == "Session is locked. Please unlock your session and try again.\n" + report(
        "Error getting personal access token name", "Could not perform operation. Reason: SessionLocked")
    # A login that fails keeps nothing of its session: the session is written only once its name is known.
    assert not os.path.exists(os.path.join(session_dir(cli), "pat_key"))
    refused = cli.run("vault", "list")
    assert refused.stderr.decode().endswith(report("This operation requires an authenticated client"))


def test_service_unavailable_then_success(cli, double):
    cli.using(double)
    double.control.add_fault({"status": 503}, method="GET", path=SELF_PATH, skip=1)
    r = login(cli, double)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().endswith("Successfully logged in as personal access token: ci-token\n")
    statuses = [e["status"] for e in double.control.requests(method="GET", path=SELF_PATH)]
    assert statuses == [200, 503, 200]


def test_flags_lookup_failure_does_not_stop_the_login(cli, double):
    cli.using(double)
    double.control.add_fault({"status": 422, "code": 2001, "error": "nope"}, method="GET", path=SELF_PATH)
    r = login(cli, double)
    assert r.returncode == 0, r.stderr


def test_session_files_by_link_or_loose_mode(cli, double, tmp_path):
    cli.using(double)
    # The base directory is made owner-only whatever the umask.
    base = tmp_path / "made" / "base"
    old = os.umask(0)
    try:
        r = cli.run("login", "--pat", token_of(double)["text"], env={"OSTREL_KIVO_SESSION_DIR": str(base)})
    finally:
        os.umask(old)
    assert r.returncode == 0, r.stderr
    assert os.stat(base).st_mode & 0o777 == 0o700

    # A database file that is a link is refused: it would be created, or opened, elsewhere.
    outside = tmp_path / "outside"
    outside.mkdir()
    existing = outside / "existing"
    existing.write_bytes(b"someone else's")
    for name, target in [("dangling", outside / "created"), ("to a file", existing)]:
        session = tmp_path / name.replace(" ", "-")
        (session / ".session").mkdir(parents=True, mode=0o700)
        link = session / ".session" / "kivo-cli.db"
        link.symlink_to(target)
        r = cli.run("login", "--pat", token_of(double)["text"], env={"OSTREL_KIVO_SESSION_DIR": str(session)})
        assert r.returncode == 1, name
        assert f"Database file is a symlink, refusing to use it: {link}" in r.stderr.decode(), (name, r.stderr)
        assert not (outside / "created").exists(), name
        assert existing.read_bytes() == b"someone else's", name
