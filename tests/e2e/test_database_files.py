"""The local database's files against another user: when /proc does not name the program's descriptors,
`item list` while she swaps the base directory (in a directory she can write) for a link to a directory of
hers whose session directory is a link into another directory of hers, in which a link
at the database's name leads back to the database and one at its journal's name to a file of the
user's, opens, writes and removes nothing through them; a file of hers put at the journal's name in a
session directory she can write gets nothing of the journal."""
import os
import shutil
import socket
import subprocess
import tempfile
import threading
from urllib.parse import urlsplit

import pytest

from conftest import serve, user_login
from helpers import as_uid, without_proc_fds

KIVO_CLI = os.environ.get("KIVO_CLI", "")
DATABASE_NAMES = ("kivo-cli.db", "kivo-cli.db-journal")
OWN_BYTES = b"the user's own file\n"


@pytest.fixture(scope="module")
def viewing_double():
    yield from serve("viewing")


@pytest.fixture
def open_base(cli):
    """The user's base directory where the other user can reach it, as a home directory is (the tests'
    own root is closed to her), in a directory left open to all; removed after."""
    shared = tempfile.mkdtemp(prefix="kivo-shared-", dir="/tmp")
    os.chmod(shared, 0o777)
    base = os.path.join(shared, "base")
    cli.use_session_dir(base)
    yield base
    shutil.rmtree(shared)


def personal_share(double):
    vault = next(v for v in double.control.data()["vaults"] if v["content"]["name"] == "Personal")
    return next(s["id"] for s in vault["shares"] if s["kind"] == "user" and s["owner"])


class Relay:
    """Relays each connection accepted on `listener` to `upstream` (host, port), both ways, until
    either side ends; `close` ends them all."""

    def __init__(self, listener, upstream):
        self.listener = listener
        self.upstream = upstream
        self.sockets = []
        self.threads = []
        self.accepting = threading.Thread(target=self._accept, daemon=True)

    def start(self, first):
        self._relay(first)
        self.accepting.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self._relay(conn)

    def _relay(self, conn):
        up = socket.create_connection(self.upstream)
        self.sockets += [conn, up]
        for a, b in ((conn, up), (up, conn)):
            t = threading.Thread(target=self._pump, args=(a, b), daemon=True)
            t.start()
            self.threads.append(t)

    @staticmethod
    def _pump(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.listener.close()
        for s in self.sockets:
            s.close()
        for t in self.threads:
            t.join(timeout=10)
        if self.accepting.ident is not None:
            self.accepting.join(timeout=10)


def test_without_proc_item_list_writes_nothing_through_a_swapped_session_directory(
        cli, viewing_double, other_uid, open_base, tmp_path):
    """The program starts without /proc naming its descriptors (an empty directory mounted over its own
    /proc/PID/fd only: the sanitizer of the test build reads the rest of /proc). Its first connection
    waits, unanswered, until the other user has moved the base aside and put her link in its place;
    then the listing goes on. It lists as before, the user's file keeps its bytes, her directory holds
    her two links and nothing else, and the directory moved aside keeps the database, with no journal
    left beside it."""
    empty = tmp_path / "empty"
    empty.mkdir()
    hidden = without_proc_fds(empty)
    uid, theirs = other_uid
    user_login(cli, viewing_double, "alice")
    share = personal_share(viewing_double)
    before = cli.run("item", "list", "--share-id", share)
    assert before.returncode == 0, before.stderr

    base = open_base
    shared = os.path.dirname(base)
    own = tmp_path / "own"
    own.write_bytes(OWN_BYTES)
    # The database's name leads back to the database, moved aside, so that the library does not see it
    # moved; the journal's to the user's file.
    aside = os.path.join(shared, "aside", ".session")
    as_uid(uid, "ln", "-s", os.path.join(aside, "kivo-cli.db"), os.path.join(theirs, "kivo-cli.db"))
    as_uid(uid, "ln", "-s", str(own), os.path.join(theirs, "kivo-cli.db-journal"))
    proxy = urlsplit(viewing_double.proxy_url)
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        listener.settimeout(60)
        env = {**cli.env, "HTTPS_PROXY": f"http://127.0.0.1:{listener.getsockname()[1]}"}
        p = subprocess.Popen(
            [*hidden, KIVO_CLI, "item", "list", "--share-id", share],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        relay = Relay(listener, (proxy.hostname, proxy.port))
        try:
            # The program has checked its session directory and asks for the listing.
            first, _ = listener.accept()
            as_uid(uid, "sh", "-c", 'mv "$1/base" "$1/aside" && mkdir "$1/hers" && ln -s "$2" "$1/hers/.session" && '
                   'ln -s "$1/hers" "$1/base"', "swap", shared, theirs)
            relay.start(first)
            out, err = p.communicate(timeout=120)
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
            relay.close()
    assert (p.returncode, err.decode(), out) == (0, "", before.stdout)
    assert own.read_bytes() == OWN_BYTES
    assert sorted(os.listdir(theirs)) == list(DATABASE_NAMES)
    assert all(os.path.islink(os.path.join(theirs, name)) for name in DATABASE_NAMES)
    assert "kivo-cli.db" in os.listdir(aside) and "kivo-cli.db-journal" not in os.listdir(aside)


@pytest.mark.parametrize("planted", [b"", b"her marker\n"], ids=["empty", "marker"])
def test_a_file_of_another_user_at_the_journal_name_gets_nothing(cli, double, other_uid, open_base, planted):
    """The session directory left writable by all: the other user puts a file of hers at the journal's name,
    with a second name for it in her own directory. A command that writes the database (`settings set`)
    fails naming that file as hers, and the file keeps her bytes under both names: nothing of the journal
    reaches her. (An empty file is one the library would take as a journal to write; one with text, as
    one left to roll back.)"""
    uid, theirs = other_uid
    user_login(cli, double, "alice")
    os.chmod(open_base, 0o711)
    session = os.path.join(open_base, ".session")
    os.chmod(session, 0o777)
    journal = os.path.join(session, "kivo-cli.db-journal")
    kept = os.path.join(theirs, "kept")
    as_uid(uid, "sh", "-c", 'printf %s "$1" > "$2" && ln "$2" "$3"', "plant", planted.decode(), kept, journal)
    r = cli.run("settings", "set", "default-format", "json")
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode().endswith(f" {journal} belongs to another user\n"), r.stderr.decode()
    for name in (journal, kept):
        with open(name, "rb") as f:
            assert f.read() == planted, name
    assert os.stat(journal).st_uid == uid
