"""A local key that anyone but the user may read (any permission bit of its group or of others) is no
longer a secret, whoever put it there: a key planted while the session directory was open to another user
stays readable after the user narrows the directory by hand. No command keys the database with it or makes
a session with it: each but `logout --force` is refused with the way out, before the database is opened.
The forced logout removes it, and the next login makes a key of its own, the user's alone."""
import os
import stat

import pytest

from conftest import token_login

KNOWN_KEY = bytes(range(32))
# The key's mode as found: readable by the group, by others.
READABLE = {"mode 0644": 0o644, "mode 0640": 0o640}
COMMANDS = {"vault list": lambda double: ["vault", "list"],
            "login": lambda double: ["login", "--pat", double.user("alice")["tokens"][0]["text"]],
            # Without a session file: what is left would go, the key with it, unread.
            "logout": lambda double: ["logout"]}


def refusal(key):
    return (f"{key} can be read by other users, so it is no longer secret; remove it with "
            "`kivo-cli logout --force` and log in again")


@pytest.fixture(params=READABLE.values(), ids=READABLE.keys())
def readable_key(request, cli, double):
    """A session directory of the user's alone (0700) holding a key of known bytes in the fixture's mode
    and an empty database of the user's alone, before any session. Gives the key's path."""
    cli.using(double)
    session = os.path.join(cli.session_dir, ".session")
    os.makedirs(session)
    os.chmod(session, 0o700)
    key = os.path.join(session, "local.key")
    with open(key, "wb") as f:
        f.write(KNOWN_KEY)
    os.chmod(key, request.param)
    database = os.path.join(session, "kivo-cli.db")
    open(database, "wb").close()
    os.chmod(database, 0o600)
    return key


@pytest.mark.parametrize("command", COMMANDS.keys())
def test_no_command_uses_it_and_the_database_is_never_keyed(cli, double, readable_key, command):
    mode = stat.S_IMODE(os.stat(readable_key).st_mode)
    sessions = len(double.control.sessions())
    r = cli.run(*COMMANDS[command](double))
    assert (r.returncode, r.stdout) == (1, b""), r.stderr.decode()
    assert refusal(readable_key) in r.stderr.decode(), r.stderr.decode()
    session = os.path.dirname(readable_key)
    assert os.path.getsize(os.path.join(session, "kivo-cli.db")) == 0
    with open(readable_key, "rb") as f:
        assert f.read() == KNOWN_KEY
    assert stat.S_IMODE(os.stat(readable_key).st_mode) == mode
    assert not os.path.exists(os.path.join(session, "session.json"))
    assert len(double.control.sessions()) == sessions


def test_the_forced_logout_removes_it_and_a_login_makes_a_key_of_its_own(cli, double, readable_key):
    r = cli.run("logout", "--force")
    assert (r.returncode, r.stdout.decode()) == (
        0, "Executing force logout\nSuccessfully performed force logout\n"), r.stderr.decode()
    assert not os.path.lexists(readable_key)
    token_login(cli, double)
    with open(readable_key, "rb") as f:
        key = f.read()
    assert len(key) == 32 and key != KNOWN_KEY
    assert stat.S_IMODE(os.stat(readable_key).st_mode) == 0o600
    r = cli.run("vault", "list")
    assert r.returncode == 0, r.stderr.decode()
