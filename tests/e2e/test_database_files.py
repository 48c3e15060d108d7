"""The local database's files against another user: when /proc does not name the program's descriptors,
`item list` with the base directory in a directory she can write (where she could swap the base for a link
to a directory of hers) is refused before anything below that directory is opened; a file of hers put
at the journal's name in a session directory she can write gets nothing of the journal."""
import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import serve, user_login
from helpers import as_uid, without_proc_fds
from session_dir_fixtures import base_refusal, tree_of

KIVO_CLI = os.environ.get("KIVO_CLI", "")


@pytest.fixture(scope="module")
def viewing_double():
    yield from serve("viewing")


@pytest.fixture
def open_base(cli):
    """The user's base directory where the other user can reach it, as a home directory is (the tests'
    own root is closed to her), in a directory open to all to pass through; removed after."""
    shared = tempfile.mkdtemp(prefix="kivo-shared-", dir="/tmp")
    os.chmod(shared, 0o755)
    base = os.path.join(shared, "base")
    cli.use_session_dir(base)
    yield base
    shutil.rmtree(shared)


def personal_share(double):
    vault = next(v for v in double.control.data()["vaults"] if v["content"]["name"] == "Personal")
    return next(s["id"] for s in vault["shares"] if s["kind"] == "user" and s["owner"])


def test_without_proc_item_list_is_refused_below_a_directory_she_can_write(
        cli, viewing_double, open_base, tmp_path):
    """The program starts without /proc naming its descriptors (an empty directory mounted over its own
    /proc/PID/fd only: the sanitizer of the test build reads the rest of /proc), the directory above the
    base left open to all to write, where she could move the base aside and put her link in its place
    while the listing runs: the listing is refused at that directory, and the session directory keeps
    every file as it was."""
    empty = tmp_path / "empty"
    empty.mkdir()
    hidden = without_proc_fds(empty)
    user_login(cli, viewing_double, "alice")
    share = personal_share(viewing_double)
    before = cli.run("item", "list", "--share-id", share)
    assert before.returncode == 0, before.stderr
    shared = os.path.dirname(open_base)
    os.chmod(shared, 0o777)
    session = os.path.join(open_base, ".session")
    kept = tree_of(session)
    r = subprocess.run([*hidden, KIVO_CLI, "item", "list", "--share-id", share], env=cli.env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert (r.returncode, r.stdout) == (1, b"") and base_refusal(shared) in r.stderr.decode(), r.stderr.decode()
    assert tree_of(session) == kept


@pytest.mark.parametrize("planted", [b"", b"her marker\n"], ids=["empty", "marker"])
def test_a_file_of_another_user_at_the_journal_name_gets_nothing(cli, double, other_uid, open_base, planted):
    """The session directory once left writable by all, closed again since: the other user put a file of hers
    at the journal's name then, with a second name for it in her own directory. A command that writes the
    database (`settings set`) fails naming that file as hers and the way out, and the file keeps her bytes
    under both names: nothing of the journal reaches her. (An empty file is one the library would take as a
    journal to write; one with text, as one left to roll back.)"""
    uid, theirs = other_uid
    user_login(cli, double, "alice")
    os.chmod(open_base, 0o711)
    session = os.path.join(open_base, ".session")
    os.chmod(session, 0o777)
    journal = os.path.join(session, "kivo-cli.db-journal")
    kept = os.path.join(theirs, "kept")
    as_uid(uid, "sh", "-c", 'printf %s "$1" > "$2" && ln "$2" "$3"', "plant", planted.decode(), kept, journal)
    os.chmod(session, 0o700)
    r = cli.run("settings", "set", "default-format", "json")
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode().endswith(
        f" {journal} belongs to another user; remove it with `kivo-cli logout --force` and log in again\n"), \
        r.stderr.decode()
    for name in (journal, kept):
        with open(name, "rb") as f:
            assert f.read() == planted, name
    assert os.stat(journal).st_uid == uid
