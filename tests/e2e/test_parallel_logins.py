"""Token logins started at once on one session directory, alone or beside listings of the vaults: each
command ends as it would alone, run before or after the others. One login makes the session, every other
one says it is already authenticated and sends nothing; a listing sees no session or the finished one,
and never removes the directory because of a login under way."""
import os
import subprocess

import pytest

from helpers import report

KIVO_CLI = os.environ.get("KIVO_CLI", "")

TOKEN_PATH = "/account/v4/personal-access-token/session"
CREATED = "Personal access token session created successfully\n"
ALREADY = "Client is already authenticated. Log out if you want to log in again\n"
NEEDS_SESSION = report("This operation requires an authenticated client")
ROUNDS = 5


def at_once(cli, commands):
    """Starts every command before waiting for any; gives (args, code, stdout, stderr) of each."""
    started = [(args, subprocess.Popen([KIVO_CLI, *args], env=cli.env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE))
               for args in commands]
    ended = []
    for args, proc in started:
        out, err = proc.communicate(timeout=300)
        ended.append((args, proc.returncode, out.decode(), err.decode()))
    return ended


def logins(double, count):
    tokens = double.user("alice")["tokens"]
    return [["login", "--pat", tokens[i % len(tokens)]["text"]] for i in range(count)]


def login_outcome(double, args, code, out, err):
    """"made" or "already" for a login that ended as one alone does, first or after another; None
    otherwise."""
    name = next(t["name"] for t in double.user("alice")["tokens"] if t["text"] == args[2])
    if (code, out, err) == (0, CREATED + f"Successfully logged in as personal access token: {name}\n", ""):
        return "made"
    if (code, out, err) == (1, ALREADY, report("Already authenticated")):
        return "already"
    return None


def check_logins(double, ended, sent_before, round_):
    """Exactly one login made the session; the others were refused before their token was sent, as a
    login after another is alone."""
    outcomes = [(login_outcome(double, *e), e) for e in ended if e[0][0] == "login"]
    assert all(o is not None for o, _ in outcomes), (round_, [e for o, e in outcomes if o is None])
    assert [o for o, _ in outcomes].count("made") == 1, (round_, outcomes)
    assert len(double.control.requests(method="POST", path=TOKEN_PATH)) - sent_before == 1, round_


@pytest.mark.parametrize("made", [False, True], ids=["directory-not-made", "after-a-listing"])
def test_token_logins_at_once_end_as_each_would_alone(cli, double, tmp_path, made):
    """Eight token logins at once, five times: on a session directory not yet made, or on one that a
    listing without a session made; then a listing works."""
    cli.using(double, proxy=True)
    for round_ in range(ROUNDS):
        cli.use_session_dir(str(tmp_path / f"round-{round_}"))
        if made:
            refused = cli.run("vault", "list", timeout=120)
            assert refused.returncode == 1 and refused.stderr.decode().endswith(NEEDS_SESSION), refused.stderr
        sent = len(double.control.requests(method="POST", path=TOKEN_PATH))
        ended = at_once(cli, logins(double, 8))
        check_logins(double, ended, sent, round_)
        listing = cli.run("vault", "list", timeout=120)
        assert (listing.returncode, listing.stderr) == (0, b""), (round_, listing.stderr.decode())


def test_token_logins_beside_listings_leave_the_session(cli, double, tmp_path):
    """Four token logins and four listings at once, five times, on a session directory not yet made: the
    logins end as alone, each listing refuses for want of a session or lists as it does after the login,
    and the session made stays."""
    cli.using(double, proxy=True)
    for round_ in range(ROUNDS):
        cli.use_session_dir(str(tmp_path / f"round-{round_}"))
        sent = len(double.control.requests(method="POST", path=TOKEN_PATH))
        commands = [c for pair in zip(logins(double, 4), [["vault", "list"]] * 4) for c in pair]
        ended = at_once(cli, commands)
        check_logins(double, ended, sent, round_)
        after = cli.run("vault", "list", timeout=120)
        assert (after.returncode, after.stderr) == (0, b""), (round_, after.stderr.decode())
        for args, code, out, err in ended:
            if args[0] != "vault":
                continue
            refused = code == 1 and out == "" and err.endswith(NEEDS_SESSION)
            assert refused or (code, out, err) == (0, after.stdout.decode(), ""), (round_, code, out, err)
