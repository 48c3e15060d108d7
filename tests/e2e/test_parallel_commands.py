"""Commands of one session directory at once. First commands started together on a session directory not
yet made each end as they would alone: the database is made and keyed by one of them, and none reads
another's pages with its own key. A `logout` beside busy commands of the session, its removals slowed,
leaves a state the next command accepts; a running SSH agent daemon of the session does not hold a
`logout` up."""
import json
import os
import signal
import subprocess
import threading

import pytest

from conftest import token_login
from helpers import report
from test_session_dir_removal import traced
from test_ssh_agent import processes_naming

KIVO_CLI = os.environ.get("KIVO_CLI", "")

NEEDS_SESSION = report("This operation requires an authenticated client")
CREATED = "Personal access token session created successfully\n"
ALREADY = "Client is already authenticated. Log out if you want to log in again\n"
# What a command says when it met a database keyed by another, or a parent made by another.
NEVER = ("file is not a database", "file is encrypted", "was replaced while it was being made")


def start(cli, *args):
    return subprocess.Popen([KIVO_CLI, *args], env=cli.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def alone(args, code, out, err):
    """Whether a first command ended as it would alone: a listing without a session refused, or run after
    a login; a login made, or refused as one that came second (each error report after the log line the
    program writes alone)."""
    if args[0] == "vault":
        return (code == 1 and err.endswith(NEEDS_SESSION)) or code == 0
    return (code == 0 and out.startswith(CREATED)) or (
        (code, out) == (1, ALREADY) and err.endswith(report("Already authenticated")))


@pytest.mark.parametrize("depth", [1, 3], ids=["base", "three-down"])
@pytest.mark.parametrize("kind", ["listings", "logins"])
def test_first_commands_at_once_each_end_as_alone(cli, double, tmp_path, depth, kind):
    """Eight first commands at once (listings, or token logins) on a session directory not yet made, with
    its base one or three levels below a directory that is there, ten times; then a listing works after a
    login."""
    cli.using(double, proxy=True)
    tokens = double.user("alice")["tokens"]
    logins = [["login", "--pat", tokens[i % len(tokens)]["text"]] for i in range(8)]
    commands = [["vault", "list"]] * 8 if kind == "listings" else logins
    for round_ in range(10):
        there = tmp_path / f"round-{round_}"
        there.mkdir()
        cli.use_session_dir(os.path.join(there, *["level"] * depth))
        started = [(args, start(cli, *args)) for args in commands]
        ended = []
        for args, proc in started:
            out, err = proc.communicate(timeout=300)
            ended.append((args, proc.returncode, out.decode(), err.decode()))
        for args, code, out, err in ended:
            assert not any(text in err for text in NEVER), (round_, args[0], err)
            assert alone(args, code, out, err), (round_, args[0], code, out, err)
        if kind == "listings":
            token_login(cli, double)
        else:
            assert [code for _, code, _, _ in ended].count(0) == 1, (round_, ended)
        listing = cli.run("vault", "list", timeout=120)
        assert listing.returncode == 0, (round_, listing.stderr.decode())


def test_logout_beside_busy_listings_leaves_a_state_the_next_command_accepts(cli, double):
    """`logout`, each of its removals held 50 ms, while three loops list the vaults of the same session,
    three times: no command then meets a database without its key, and after each logout the session
    is gone, a login works and a listing with it."""
    cli.using(double, proxy=True)
    token = double.user("alice")["tokens"][0]
    for round_ in range(3):
        token_login(cli, double)
        stop = threading.Event()
        seen = []

        def loop():
            while not stop.is_set():
                r = cli.run("vault", "list", timeout=120)
                seen.append(r.stderr.decode())

        loops = [threading.Thread(target=loop) for _ in range(3)]
        for t in loops:
            t.start()
        try:
            with traced(cli, ["-o", "/dev/null", "-e", "trace=unlinkat", "-e", "inject=unlinkat:delay_enter=50000"],
                        "logout") as logout:
                out, err = logout.communicate(timeout=300)
        finally:
            stop.set()
            for t in loops:
                t.join()
        assert (logout.returncode, out.decode()) == (0, "Successfully logged out\n"), err.decode()
        for err in seen:
            assert "file is not a database" not in err, (round_, err)
        after = cli.run("vault", "list", timeout=120)
        assert after.returncode == 1 and after.stderr.decode().endswith(NEEDS_SESSION), (round_, after.stderr)
        login = cli.run("login", "--pat", token["text"], timeout=120)
        assert login.returncode == 0, (round_, login.stderr.decode())
        listing = cli.run("vault", "list", timeout=120)
        assert listing.returncode == 0, (round_, listing.stderr.decode())
        assert cli.run("logout", timeout=120).returncode == 0


def test_logout_while_the_sessions_ssh_agent_daemon_runs_ends_at_once(cli, double, tmp_path):
    """The daemon of the session runs (its database open for as long as it serves): `logout` does not wait
    for it, and the next command finds no session."""
    cli.using(double, proxy=True)
    token_login(cli, double)
    home = tmp_path / "home"
    home.mkdir()
    sock, pid_file = home / "agent.sock", home / "agent.pid"
    started = cli.run("ssh-agent", "daemon", "start", "--refresh-interval", "0", "--socket-path", str(sock),
                      "--pid-file", str(pid_file), env={"HOME": str(home)}, timeout=120)
    assert started.returncode == 0, started.stderr.decode()
    try:
        daemon = json.loads(pid_file.read_text())["pid"]
        # A logout that waited on the daemon would wait for as long as it runs: far beyond this.
        r = cli.run("logout", timeout=120)
        assert (r.returncode, r.stdout.decode()) == (0, "Successfully logged out\n"), r.stderr.decode()
        os.kill(daemon, 0)
        after = cli.run("vault", "list", timeout=120)
        assert after.returncode == 1 and after.stderr.decode().endswith(NEEDS_SESSION), after.stderr
    finally:
        for pid in processes_naming(str(sock)):
            os.kill(pid, signal.SIGKILL)
