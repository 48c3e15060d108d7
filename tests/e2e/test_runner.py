"""The start-up sequence and the commands that need no session, through the built program."""
import json
import os
import pty
import re
import stat
import subprocess
import time

import pytest

LOWER = set("abcdefghjkmnpqrstuvwxyz")
UPPER = set("ABCDEFGHJKMNPQRSTUVWXYZ")
DIGITS = set("0123456789")
SYMBOLS = set("!@#$%^&*")
NEEDS_SESSION = "Error: This operation requires an authenticated client\n"


def session_dir(cli):
    return os.path.join(cli.session_dir, ".session")


@pytest.mark.parametrize("args,length,allowed", [
    ((), 16, LOWER | UPPER | DIGITS | SYMBOLS),
    (("--length", "40"), 40, LOWER | UPPER | DIGITS | SYMBOLS),
    (("--length", "20", "--numbers", "false", "--symbols", "false"), 20, LOWER | UPPER),
    (("--uppercase", "false", "--symbols", "false", "--numbers", "false"), 16, LOWER),
])
def test_password_generate_random(cli, args, length, allowed):
    r = cli.run("password", "generate", "random", *args)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    out = r.stdout.decode()
    assert out.endswith("\n") and out.count("\n") == 1
    password = out[:-1]
    assert len(password) == length
    assert set(password) <= allowed


def test_password_generate_random_json(cli):
    r = cli.run("password", "generate", "random", "--length", "24", "--output", "json")
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert re.fullmatch(r'\{\n  "password": "[^"\n]{24}"\n\}\n', out), out
    assert len(json.loads(out)["password"]) == 24


@pytest.mark.parametrize("args,separator,words", [
    ((), "-", 5),
    (("--count", "3", "--separator", "spaces"), " ", 3),
    (("--count", "4", "--separator", "underscores", "--capitalise", "false", "--numbers", "false"), "_", 4),
])
def test_password_generate_passphrase(cli, args, separator, words):
    r = cli.run("password", "generate", "passphrase", *args)
    assert r.returncode == 0, r.stderr
    phrase = r.stdout.decode()[:-1]
    parts = phrase.split(separator)
    assert len(parts) == words
    if "--capitalise" in args:
        assert all(p == p.lower() and not any(ch.isdigit() for ch in p) for p in parts), phrase
    else:
        assert all(p[0].isupper() for p in parts), phrase


def test_password_generate_passphrase_json(cli):
    r = cli.run("password", "generate", "passphrase", "--count", "2", "--output", "json")
    assert r.returncode == 0, r.stderr
    assert len(json.loads(r.stdout)["password"].split("-")) == 2


def test_password_score(cli):
    r = cli.run("password", "score", "correct-Horse-battery-9")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert re.fullmatch(r"- Score: \d+(\.\d+)? \((Vulnerable|Weak|Strong)\)", lines[0]), lines
    assert all(line.startswith("- Penalty: ") for line in lines[1:])

    j = cli.run("password", "score", "aaaa", "--output", "json")
    assert j.returncode == 0, j.stderr
    doc = json.loads(j.stdout)
    assert set(doc) == {"numeric_score", "password_score", "penalties"}
    assert doc["password_score"] == "Vulnerable"
    assert j.stdout.decode().startswith("{\n  \"") and j.stdout.endswith(b"}\n")


SECRET = "JBSWY3DPEHPK3PXP"
# Each a few seconds into its time step, so that both programs see the same step.
FAKE_TIMES = ["2024-01-02 03:04:05", "2001-09-09 01:46:40", "2033-05-18 03:33:20"]


def at(when, *command, env):
    return subprocess.run(["faketime", "-f", f"@{when}", *command], env={**env, "TZ": "UTC"},
                          capture_output=True, timeout=60)


@pytest.mark.parametrize("when", FAKE_TIMES)
@pytest.mark.parametrize("value,tool_args", [
    (SECRET, ["--totp", "-b", SECRET]),
    (f"otpauth://totp/Demo:me?secret={SECRET}&digits=8&algorithm=SHA256&period=60",
     ["--totp=sha256", "-b", "-d", "8", "-s", "60", SECRET]),
    (f"otpauth://totp/Demo:me?secret={SECRET}&algorithm=SHA512",
     ["--totp=sha512", "-b", SECRET]),
])
def test_totp_generate_matches_oathtool(cli, when, value, tool_args):
    # The preloaded clock library comes before the sanitizer runtime in the test build.
    env = {**cli.env, "ASAN_OPTIONS": cli.env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
    r = at(when, os.environ["KIVO_CLI"], "totp", "generate", value, env=env)
    assert r.returncode == 0, r.stderr
    want = at(when, "oathtool", *tool_args, env=dict(os.environ))
    assert want.returncode == 0, want.stderr
    assert r.stdout.decode() == want.stdout.decode()
    assert re.fullmatch(r"\d{6,8}\n", r.stdout.decode())


def test_totp_generate_json_and_errors(cli):
    r = cli.run("totp", "generate", SECRET, "--output", "json")
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(rb'\{\n  "token": "\d{6}"\n\}\n', r.stdout), r.stdout

    empty = cli.run("totp", "generate", "   ")
    assert empty.returncode == 1
    assert empty.stderr == b"Error: Empty secret or URI\n"
    assert empty.stdout == b""

    bad = cli.run("totp", "generate", "https://example.com/?secret=" + SECRET)
    assert bad.returncode == 1
    assert bad.stderr.decode().startswith(
        "Error: Failed to parse TOTP URI or secret. Please provide a valid TOTP URI (otpauth://...) "
        "or base32 secret\n\nCaused by:\n")


def fake_browser(tmp_path, status):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    opener = bin_dir / "xdg-open"
    opener.write_text(f'#!/bin/sh\nprintf "%s" "$1" > "{tmp_path}/opened"\nexit {status}\n')
    opener.chmod(0o755)
    return str(bin_dir)


def test_support_opens_the_page(cli, tmp_path):
    r = cli.run("support", env={"PATH": fake_browser(tmp_path, 0)})
    assert r.returncode == 0, r.stderr
    url = (tmp_path / "opened").read_text()
    assert url.startswith("https://")
    assert r.stdout.decode() == f"Opening {url} in your browser...\n"
    assert r.stderr == b""


@pytest.mark.parametrize("status", [None, 4])
def test_support_without_a_browser(cli, tmp_path, status):
    path = fake_browser(tmp_path, status) if status is not None else str(tmp_path / "nothing-here")
    r = cli.run("support", env={"PATH": path})
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert re.fullmatch(r"Could not open the browser automatically\. Please go to https://\S+ to contact us\.\n",
                        out), out


def test_logout_without_a_session(cli):
    r = cli.run("logout")
    assert r.returncode == 0
    assert r.stderr == b"There was not an active session, you are already logged out\n"
    assert r.stdout == b""
    # Nothing is made to be logged out of.
    assert not os.path.exists(session_dir(cli))


def test_logout_force(cli):
    first = cli.run("password", "generate", "random")
    assert first.returncode == 0
    assert os.path.exists(os.path.join(session_dir(cli), "local.key"))
    with open(os.path.join(cli.session_dir, "beside"), "w") as f:
        f.write("kept")
    # The forced logout needs neither a working key provider nor the database.
    r = cli.run("logout", "--force", env={"OSTREL_KIVO_KEY_PROVIDER": "nonsense"})
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"Executing force logout\nSuccessfully performed force logout\n"
    assert not os.path.exists(session_dir(cli))
    assert os.path.exists(os.path.join(cli.session_dir, "beside"))


@pytest.mark.parametrize("args", [
    ("vault", "list"),
    ("info",),
    ("session", "lock"),
    ("user", "info"),
])
def test_session_command_without_a_session(cli, args):
    r = cli.run(*args)
    assert r.returncode == 1
    assert r.stderr.decode().endswith(NEEDS_SESSION)
    # The refusal is also an error-level log line, which goes to standard error.
    assert "Command is not logout there is no session" in r.stderr.decode()
    assert r.stdout == b""


def test_files_in_the_session_dir_and_their_modes(cli):
    r = cli.run("password", "generate", "random")
    assert r.returncode == 0, r.stderr
    d = session_dir(cli)
    assert stat.S_IMODE(os.stat(d).st_mode) == 0o700
    names = sorted(os.listdir(d))
    assert "local.key" in names and "kivo-cli.db" in names
    assert "session.json" not in names  # nothing changed in the session, so nothing was saved
    for name in names:
        path = os.path.join(d, name)
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600, name
    assert os.path.getsize(os.path.join(d, "local.key")) == 32
    # The database is encrypted: the plain SQLite header is absent.
    with open(os.path.join(d, "kivo-cli.db"), "rb") as f:
        assert not f.read(16).startswith(b"SQLite format 3")


def test_invalid_key_provider_fails_before_the_command(cli):
    r = cli.run("password", "generate", "random", env={"OSTREL_KIVO_KEY_PROVIDER": "nonsense"})
    assert r.returncode == 1
    assert r.stderr.decode().startswith("Error: Error creating client features\n\nCaused by:\n")
    assert r.stdout == b""


def test_completions_touch_nothing(cli):
    r = cli.run("completions", "bash")
    assert r.returncode == 0
    assert "kivo-cli" in r.stdout.decode()
    assert not os.path.exists(session_dir(cli))


def run_with_terminal_stderr(cli, *args, timeout=30):
    """Runs the program with standard error on a terminal, standard output on a pipe."""
    env = dict(cli.env)
    env.pop("OSTREL_KIVO_NO_UPDATE_CHECK", None)
    master, slave = pty.openpty()
    start = time.monotonic()
    try:
        p = subprocess.run([os.environ["KIVO_CLI"], *args], env=env, stdout=subprocess.PIPE, stderr=slave,
                           timeout=timeout)
    finally:
        os.close(slave)
    elapsed = time.monotonic() - start
    err = b""
    try:
        while True:
            chunk = os.read(master, 4096)
            if not chunk:
                break
            err += chunk
    except OSError:
        pass
    os.close(master)
    return p, err, elapsed


def test_update_check_runs_quietly_and_records_the_time(cli):
    before = int(time.time())
    p, err, elapsed = run_with_terminal_stderr(cli, "password", "generate", "random")
    assert p.returncode == 0
    assert len(p.stdout.decode().strip()) == 16 and p.stdout.count(b"\n") == 1
    assert err == b""
    # Where the download site does not answer, the check gives up after its 10 s (one without a limit
    # would hang until the run's time-out); the bound leaves as much again for a loaded machine.
    assert elapsed < 20
    recorded = open(os.path.join(session_dir(cli), ".last_update_check")).read()
    assert re.fullmatch(r"\d+", recorded)
    assert before <= int(recorded) <= int(time.time())


def test_update_check_skipped_when_stderr_is_not_a_terminal(cli):
    env = {k: v for k, v in cli.env.items() if k != "OSTREL_KIVO_NO_UPDATE_CHECK"}
    r = subprocess.run([os.environ["KIVO_CLI"], "password", "generate", "random"], env=env, capture_output=True,
                       timeout=30)
    assert r.returncode == 0
    assert r.stderr == b""
    assert not os.path.exists(os.path.join(session_dir(cli), ".last_update_check"))
