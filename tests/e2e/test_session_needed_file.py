"""A stored session that says it is authenticated but lacks the file its kind of session needs beside it (a
token's session without `pat_key`, a user's without `passphrases.enc`), or whose file is there but does not
read as what it is (emptied, cut short, other bytes that the local key does not open), is half made: no
command takes it for a session. A listing says it needs a session and removes it, as the half session of a
login that has gone; a plain `logout` finishes it as what a logout left and says there was no active
session; a login, then or straight over it, works."""
import os

import pytest

from conftest import user_login
from helpers import report
from secrets_fixture import secrets_double, vault  # noqa: F401

NEEDS_SESSION = report("This operation requires an authenticated client")
NOT_LOGGED_IN = "There was not an active session, you are already logged out\n"
NEEDED_FILES = {"token": "pat_key", "user": "passphrases.enc"}
LISTINGS = {
    "vault-list": ["vault", "list"],
    "vault-list-json": ["vault", "list", "--output", "json"],
    "item-list": ["item", "list", "CI"],
}


def session_dir(cli):
    return os.path.join(cli.session_dir, ".session")


def log_in(cli, vault, kind):
    """A session of `kind` whose listing works."""
    if kind == "token":
        cli.using(vault.double)
        r = cli.run("login", "--pat", vault.token, timeout=120)
        assert r.returncode == 0, r.stderr.decode()
    else:
        user_login(cli, vault.double, "alice")
    listing = cli.run("vault", "list", timeout=120)
    assert (listing.returncode, listing.stderr) == (0, b""), listing.stderr.decode()
    assert "CI" in listing.stdout.decode()


def emptied(path):
    with open(path, "wb"):
        pass


def other_bytes(path):
    """As many bytes as the file held, none of them the file's."""
    with open(path, "rb") as f:
        held = f.read()
    with open(path, "wb") as f:
        f.write(bytes(b ^ 0xA5 for b in held))


def cut_short(path):
    with open(path, "rb") as f:
        held = f.read()
    with open(path, "wb") as f:
        f.write(held[:len(held) // 2])


DAMAGES = {"missing": os.remove, "emptied": emptied, "other-bytes": other_bytes, "cut-short": cut_short}
# Every listing of a session without its file; the listing of each other damage.
LISTING_CASES = [("missing", listing) for listing in LISTINGS] + \
    [(damage, "vault-list") for damage in DAMAGES if damage != "missing"]


def with_damaged_file(cli, vault, kind, damage):
    log_in(cli, vault, kind)
    DAMAGES[damage](os.path.join(session_dir(cli), NEEDED_FILES[kind]))


@pytest.mark.parametrize("damage,listing", LISTING_CASES)
@pytest.mark.parametrize("kind", NEEDED_FILES)
def test_a_listing_of_a_session_without_its_file_needs_a_session(cli, vault, kind, damage, listing):
    """Never an empty listing reported as success: the listing fails as without a session, the half
    session goes, and a login then works."""
    with_damaged_file(cli, vault, kind, damage)
    r = cli.run(*LISTINGS[listing], timeout=120)
    assert (r.returncode, r.stdout.decode()) == (1, ""), (r.returncode, r.stdout.decode(), r.stderr.decode())
    assert r.stderr.decode().endswith(NEEDS_SESSION), r.stderr.decode()
    assert not os.path.exists(session_dir(cli)), os.listdir(session_dir(cli))
    log_in(cli, vault, kind)


@pytest.mark.parametrize("damage", DAMAGES)
@pytest.mark.parametrize("kind", NEEDED_FILES)
def test_a_logout_of_a_session_without_its_file_finishes_it(cli, vault, kind, damage):
    with_damaged_file(cli, vault, kind, damage)
    r = cli.run("logout", timeout=120)
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (0, "", NOT_LOGGED_IN)
    assert not os.path.exists(session_dir(cli)), os.listdir(session_dir(cli))
    log_in(cli, vault, kind)


@pytest.mark.parametrize("damage", DAMAGES)
@pytest.mark.parametrize("kind", NEEDED_FILES)
def test_a_login_over_a_session_without_its_file_replaces_it(cli, vault, kind, damage):
    """Never "Already authenticated" over a half session: the login drops it and keeps its own."""
    with_damaged_file(cli, vault, kind, damage)
    log_in(cli, vault, kind)
