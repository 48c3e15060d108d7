"""`info` and `user info` after a token login and after a web login, and the core event sync that
runs before every session command, against the service double."""
import json
import os
import subprocess

import pytest

from conftest import token_login, user_login
from helpers import report

CORE_LATEST = "/core/v4/events/latest"
REFRESH_AGE = 1800


def session_dir(cli):
    return os.path.join(cli.session_dir, ".session")


def web_login(cli, double, user="alice"):
    """Plays the browser for a web login through the double's proxy; gives the user's record."""
    out = user_login(cli, double, user)
    assert "Login performed by" in out
    assert os.path.exists(os.path.join(session_dir(cli), "passphrases.enc"))
    return double.user(user)


def sqlcipher(cli, statement):
    """One statement on the program's database, with the local key of the file key provider."""
    with open(os.path.join(session_dir(cli), "local.key"), "rb") as f:
        key = f.read().hex()
    script = f"PRAGMA key = \"x'{key}'\";\n{statement}\n"
    r = subprocess.run(["sqlcipher", "-batch", os.path.join(session_dir(cli), "kivo-cli.db")],
                       input=script.encode(), capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode().strip()


def cursor(cli, user_id):
    row = sqlcipher(cli, f"SELECT event_id, updated_at FROM core_event_cursors WHERE user_id = '{user_id}';")
    if not row:
        return None
    event_id, updated_at = row.rsplit("|", 1)
    return event_id, int(updated_at)


def age_cursor(cli, user_id, seconds):
    sqlcipher(cli, f"UPDATE core_event_cursors SET updated_at = updated_at - {seconds} WHERE user_id = '{user_id}';")


def core_requests(double):
    return [e["path"] for e in double.control.requests() if e["path"].startswith("/core/v4/events")]


TOKEN_CASES = [
    (0, "ci-token"),
    (1, "[Agent] helper-agent"),
]


@pytest.mark.parametrize("index,shown", TOKEN_CASES, ids=["token", "agent"])
def test_info_in_a_token_session(cli, double, index, shown):
    cli.using(double)
    token_login(cli, double, index)

    r = cli.run("info")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == (f"- Release track: stable\n- Personal Access Token: {shown}\n"
                                 "- Session has lock: no\n")
    assert r.stderr == b""

    r = cli.run("info", "--output", "json")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == (
        "{\n  \"release_track\": \"stable\",\n  \"id\": \"N/A\",\n"
        f"  \"personal_access_token_name\": {json.dumps(shown)},\n  \"session_has_lock\": false\n}}\n")
    # A token session has no user keys to follow.
    assert core_requests(double) == []


def test_info_over_ipv6_loopback(cli, double):
    """A custom environment named by an IPv6 literal: token login and `info` reach the double on ::1."""
    if double.api_url_v6 is None:
        pytest.skip("this machine has no IPv6 loopback address (::1)")
    cli.env.update({"OSTREL_KIVO_ENVIRONMENT": double.api_url_v6 + "/api", "SSL_CERT_FILE": double.ca_file})
    token_login(cli, double, 0)

    # A second run reads the stored environment back and takes it for the same one.
    r = cli.run("info")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == "- Release track: stable\n- Personal Access Token: ci-token\n- Session has lock: no\n"
    authority = double.api_url_v6[len("https://"):]
    hosts = {e["host"] for e in double.control.requests()}
    assert hosts == {authority}, hosts


def test_release_track_from_the_environment(cli, double):
    cli.using(double)
    token_login(cli, double, 0)
    r = cli.run("info", env={"OSTREL_KIVO_RELEASE_CHANNEL": "beta"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().splitlines()[0] == "- Release track: beta"


def test_info_and_user_info_in_a_user_session(cli, double):
    user = web_login(cli, double)
    r = cli.run("info")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == (f"- ENV: Atlas: None\n- Release track: stable\n- ID: {user['id']}\n"
                                 f"- Username: {user['name']}\n- Email: {user['email']}\n"
                                 "- Session has lock: no\n")

    r = cli.run("info", "--output", "json")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"env": "Atlas: None", "release_track": "stable", "id": user["id"],
                                    "username": user["name"], "email": user["email"],
                                    "session_has_lock": False}
    assert list(json.loads(r.stdout)) == ["env", "release_track", "id", "username", "email", "session_has_lock"]

    r = cli.run("user", "info")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == (f"User: {user['email']}\nPlan: Free\nVault limit: 2\nAlias limit: 10\n"
                                 "TOTP limit: 3\nStorage used: 0 / 0 MiB\n")

    r = cli.run("user", "info", "--output", "json")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == (
        f"{{\n  \"email\": \"{user['email']}\",\n  \"plan\": \"Free\",\n  \"subscription_end\": null,\n"
        "  \"vault_limit\": 2,\n  \"alias_limit\": 10,\n  \"totp_limit\": 3,\n  \"storage_used\": 0,\n"
        "  \"storage_quota\": 0,\n  \"session_lock_after_seconds\": null\n}\n")


def test_stored_default_format_is_used_by_info_only(cli, double):
    user = web_login(cli, double)
    sqlcipher(cli, "INSERT INTO user_settings (user_id, setting_key, setting_value, updated_at) "
                   f"VALUES ('{user['id']}', 'default_format', 'json', 0);")
    r = cli.run("info")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["email"] == user["email"]
    r = cli.run("user", "info")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().startswith("User: ")


def test_core_events_move_the_cursor(cli, double):
    user = web_login(cli, double)
    # The login placed the cursor at the head of the stream.
    assert core_requests(double) == [CORE_LATEST]
    seeded = cursor(cli, user["id"])
    assert seeded is not None

    # A young cursor: the service is not asked.
    assert cli.run("info").returncode == 0
    assert core_requests(double) == [CORE_LATEST]
    assert cursor(cli, user["id"]) == seeded

    # Keys changed on another device, and the cursor is old enough: one page is read, the cursor
    # moves, and the key cache is dropped (the next key operation reads it again).
    double.control.add_event("user_keys", user=user["name"])
    age_cursor(cli, user["id"], REFRESH_AGE)
    assert os.path.exists(os.path.join(session_dir(cli), "user_keys.enc"))
    r = cli.run("info")
    assert r.returncode == 0, r.stderr
    assert core_requests(double) == [CORE_LATEST, f"/core/v4/events/{seeded[0]}"]
    moved = cursor(cli, user["id"])
    assert moved[0] != seeded[0]
    assert moved[1] >= seeded[1]
    assert not os.path.exists(os.path.join(session_dir(cli), "user_keys.enc"))

    # Nothing new: the id stays and its time is refreshed.
    age_cursor(cli, user["id"], REFRESH_AGE)
    assert cli.run("info").returncode == 0
    assert core_requests(double)[-1] == f"/core/v4/events/{moved[0]}"
    again = cursor(cli, user["id"])
    assert again[0] == moved[0]
    assert again[1] >= moved[1]


def test_core_event_failure_is_only_a_warning(cli, double):
    user = web_login(cli, double)
    seeded = cursor(cli, user["id"])
    age_cursor(cli, user["id"], REFRESH_AGE)
    # A refusal the transport does not retry, with a body that names no service code.
    double.control.add_fault({"status": 422, "body": "<html>no</html>"}, path=f"/core/v4/events/{seeded[0]}")
    r = cli.run("info", env={"KIVO_LOG_LEVEL": "warn", "NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr
    assert "Failed to sync core events during bootstrap: Invalid status code: 422" in r.stderr.decode()
    assert r.stdout.decode().startswith("- ENV: Atlas: None\n")
    assert cursor(cli, user["id"]) == (seeded[0], seeded[1] - REFRESH_AGE)



FAILURES = [
    ("token name refused", {"status": 422, "body": "<html>no</html>"},
     report("Error getting personal access token name", "Invalid status code: 422")),
    ("token name with a code", {"status": 422, "code": 2011, "error": "no"},
     report("Error getting personal access token name", "Could not perform operation. Reason: NotAllowed")),
]


@pytest.mark.parametrize("name,action,stderr", FAILURES, ids=[f[0] for f in FAILURES])
def test_info_failures_print_nothing(cli, double, name, action, stderr):
    cli.using(double)
    token_login(cli, double, 0)
    double.control.add_fault(action, method="GET", path="/account/v4/personal-access-token/self")
    r = cli.run("info")
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == stderr


def test_user_info_needs_an_address_of_the_account(cli, double):
    cli.using(double)
    token_login(cli, double, 0)
    # A token session cannot list the account's addresses: the lookup's own error, unchanged.
    r = cli.run("user", "info")
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == "Error: HTTP Status: 403\n"
