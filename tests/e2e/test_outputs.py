"""Where the program's outputs may go, against the double's `viewing` scenario: a FIFO that another user
planted in a shared directory gets nothing from the attachment download, `inject -o` or `export -o`, each
refused as another user's file is, and the SSH agent daemon refuses such a FIFO as its log file at once;
`inject -o` and `export -o` given a link to a FIFO or to their own standard output write there and leave
the link a link."""
import os
import socket
import select
import shutil
import stat
import subprocess
import tempfile
import threading

import pytest

from conftest import NO_DESKTOP, serve, user_login
from helpers import as_uid, unused_uid, without_proc_fds

MAIL_SECRET = "mail-secret"
ARCHIVE_MARK = b'id="kivo-archive">'


@pytest.fixture(scope="module")
def viewing_double():
    yield from serve("viewing")


@pytest.fixture
def alice(cli, viewing_double):
    viewing_double.control.clear_faults()
    user_login(cli, viewing_double, "alice")
    return cli


def personal_attachment(double):
    vault = next(v for v in double.control.data()["vaults"] if v["content"]["name"] == "Personal")
    share = next(s["id"] for s in vault["shares"] if s["kind"] == "user" and s["owner"])
    files = next(i for i in vault["items"] if i["content"]["metadata"]["name"] == "Files")
    attachment = next(f for f in files["files"] if f["name"] == "legacy.txt")
    return share, files["id"], attachment["id"]


class Drain:
    """Reads a FIFO from a thread for as long as it is open, keeping what arrives."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.got = bytearray()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            if select.select([self.fd], [], [], 0.05)[0]:
                self.got += os.read(self.fd, 65536)

    def close(self):
        self.stop.set()
        self.thread.join(timeout=10)
        while True:  # what is left in the pipe
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            self.got += chunk
        os.close(self.fd)
        return bytes(self.got)


def writers(double, tmp_path):
    """(name, arguments writing to PATH, the context its refusal is given) of each writer of a secret."""
    share, item, attachment = personal_attachment(double)
    template = tmp_path / "t.tpl"
    template.write_text("MAIL={{ kivo://Personal/Mail/password }}\n")
    return [
        ("download", ["item", "attachment", "download", "--share-id", share, "--item-id", item,
                      "--attachment-id", attachment, "--output"], "Error creating output file"),
        ("inject", ["inject", "-i", str(template), "--force", "-o"], "Failed to create temp file: {}"),
        ("export", ["export", "archive", "--vault-name", "Personal", "-o"], "Error writing archive {}"),
    ]


@pytest.fixture
def other_uid():
    """A uid of no user of this machine, and a shared sticky directory it can write in (removed after)."""
    uid = unused_uid()
    shared = tempfile.mkdtemp(prefix="kivo-shared-", dir="/tmp")
    os.chmod(shared, 0o1777)
    yield uid, shared
    shutil.rmtree(shared)


def plant_fifo(uid, path):
    as_uid(uid, "mkfifo", "-m", "666", path)
    assert os.stat(path).st_uid == uid


def test_a_fifo_of_another_user_gets_nothing(alice, viewing_double, tmp_path, other_uid):
    uid, shared = other_uid
    fifo = os.path.join(shared, "planted")
    plant_fifo(uid, fifo)
    for name, args, context in writers(viewing_double, tmp_path):
        drain = Drain(fifo)
        try:
            r = alice.run(*args, fifo, env=NO_DESKTOP, timeout=60)
        finally:
            got = drain.close()
        assert (r.returncode, r.stderr.decode()) == (
            1, f"Error: {context.format(fifo)}\n\nCaused by:\n    {fifo} belongs to another user\n"), name
        assert got == b"", name
    # Nobody reads it: the daemon's start is refused at once, not held until a reader comes.
    home = tmp_path / "home"
    home.mkdir()
    r = alice.run("ssh-agent", "daemon", "start", "--vault-name", "Personal", "--log-file", fifo,
                  env={**NO_DESKTOP, "HOME": str(home)}, timeout=20)
    assert (r.returncode, r.stderr.decode()) == (1, f"Error: Failed to open log file: {fifo}\n\nCaused by:\n"
                                                    f"    {fifo} belongs to another user\n")
    assert not (home / ".ssh" / "ostrel-kivo-agent.pid").exists()
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and sorted(os.listdir(shared)) == ["planted"]


def test_a_link_to_a_fifo_or_to_standard_output_is_written_through(alice, viewing_double, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    fifo = out / "pipe"
    os.mkfifo(fifo, 0o600)
    link = out / "link"
    inject, export = [w for w in writers(viewing_double, tmp_path) if w[0] in ("inject", "export")]
    cases = [
        # writer, where the link points, whether the content comes through the FIFO or on standard output
        (inject, str(fifo), "fifo"),
        (export, str(fifo), "fifo"),
        (inject, "/proc/self/fd/1", "stdout"),
        (export, "/proc/self/fd/1", "stdout"),
    ]
    for (name, args, _), target, where in cases:
        link.symlink_to(target)
        drain = Drain(fifo)
        try:
            r = alice.run(*args, str(link), env=NO_DESKTOP, timeout=60)
        finally:
            got = drain.close()
        assert r.returncode == 0, (name, target, r.stderr)
        content = got if where == "fifo" else r.stdout
        if name == "inject":
            assert content == f"MAIL={MAIL_SECRET}\n".encode(), (name, target)
        else:
            assert ARCHIVE_MARK in content, (name, target)
        assert (got if where == "stdout" else b"") == b"", (name, target)
        assert os.readlink(link) == target, (name, target)
        assert sorted(os.listdir(out)) == ["link", "pipe"], (name, target)
        link.unlink()


def plant(uid, shared):
    """Another user's regular file, FIFO, socket and device node in `shared`, each with that user's link and
    the user's own link to it: {name: path}."""
    paths = {}
    for kind in ("file", "fifo", "socket", "device"):
        path = os.path.join(shared, kind)
        if kind == "file":
            with open(path, "w") as f:
                f.write("theirs")
        elif kind == "fifo":
            os.mkfifo(path, 0o666)
        elif kind == "socket":
            with socket.socket(socket.AF_UNIX) as s:
                s.bind(path)
        else:
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.lchown(path, uid, uid)
        paths[kind] = path
        for owner, name in ((uid, f"{kind}-their-link"), (0, f"{kind}-own-link")):
            link = os.path.join(shared, name)
            os.symlink(kind, link)
            os.lchown(link, owner, owner)
            paths[name] = link
    return paths


def looks(path):
    st = os.lstat(path)
    return st.st_ino, st.st_mode, st.st_uid, st.st_size


def test_every_writer_refuses_what_another_user_keeps(alice, viewing_double, tmp_path, other_uid):
    uid, shared = other_uid
    home = tmp_path / "home"
    home.mkdir()
    daemon = ["ssh-agent", "daemon", "start", "--vault-name", "Personal", "--socket-path", str(home / "agent.sock")]
    writers_of = [(name, args, f"Error: {context}\n\nCaused by:\n") for name, args, context in
                  writers(viewing_double, tmp_path)]
    writers_of += [("daemon log", daemon + ["--log-file"], "Error: Failed to open log file: {}\n\nCaused by:\n"),
                   ("PID file", daemon + ["--pid-file"], "Error: Failed to write PID file\n\nCaused by:\n")]
    not_sticky = tempfile.mkdtemp(prefix="kivo-open-", dir="/tmp")
    os.chmod(not_sticky, 0o777)
    try:
        for where in (shared, not_sticky):
            targets = plant(uid, where)
            before = {name: looks(path) for name, path in targets.items()}
            drain = Drain(targets["fifo"])
            try:
                for writer, args, context in writers_of:
                    for name, path in targets.items():
                        r = alice.run(*args, path, env={**NO_DESKTOP, "HOME": str(home)}, timeout=60)
                        assert (r.returncode, r.stderr.decode()) == (
                            1, context.format(path) + f"    {path} belongs to another user\n"), (writer, where, name)
            finally:
                got = drain.close()
            assert got == b"", where
            assert {name: looks(path) for name, path in targets.items()} == before, where
            assert sorted(os.listdir(where)) == sorted(targets), where
            with open(targets["file"]) as f:
                assert f.read() == "theirs"
            assert not (home / ".ssh" / "ostrel-kivo-agent.pid").exists()
            assert not (home / "agent.sock").exists()
    finally:
        shutil.rmtree(not_sticky)


def test_a_file_with_other_names_is_not_written_in_place(alice, viewing_double, tmp_path):
    """A file of the user's that has a second name (a hard link another user made to it in a shared
    directory) gets nothing from the download, the daemon's PID file or its log, which would write into
    it; `inject -o` and `export -o` replace the name, so the other name keeps the old content."""
    home = tmp_path / "home"
    home.mkdir()
    daemon = ["ssh-agent", "daemon", "start", "--vault-name", "Personal", "--socket-path", str(home / "agent.sock")]
    in_place = [(name, args, f"Error: {context}\n\nCaused by:\n") for name, args, context in
                writers(viewing_double, tmp_path) if name == "download"]
    in_place += [("daemon log", daemon + ["--log-file"], "Error: Failed to open log file: {}\n\nCaused by:\n"),
                 ("PID file", daemon + ["--pid-file"], "Error: Failed to write PID file\n\nCaused by:\n")]
    target, other = tmp_path / "target", tmp_path / "other-name"
    target.write_text("precious")
    os.link(target, other)
    for name, args, context in in_place:
        r = alice.run(*args, str(target), env={**NO_DESKTOP, "HOME": str(home)}, timeout=60)
        assert (r.returncode, r.stderr.decode()) == (
            1, context.format(target) + f"    {target} has more than one link\n"), name
        assert target.read_text() == "precious" and os.stat(target).st_nlink == 2, name
        assert not (home / ".ssh" / "ostrel-kivo-agent.pid").exists() and not (home / "agent.sock").exists(), name
    for name, args, _ in writers(viewing_double, tmp_path):
        if name == "download":
            continue
        r = alice.run(*args, str(target), env=NO_DESKTOP, timeout=60)
        assert r.returncode == 0, (name, r.stderr)
        assert other.read_text() == "precious" and target.read_text() != "precious", name
        target.unlink()
        os.link(other, target)


def test_without_proc_a_download_says_it_cannot_write_in_place(alice, viewing_double, tmp_path):
    """In a mount namespace where /proc does not give the program its descriptors, the download over the
    user's own file, or through a link to the user's FIFO, fails with the reason, not "No such file or
    directory" or "a symbolic link to neither a device nor a pipe"; the file is left as it was. (An empty
    directory is mounted over the program's own /proc/PID/fd only: the sanitizer of the test build reads
    its options and does its leak check through the rest of /proc.)"""
    empty = tmp_path / "empty"
    empty.mkdir()
    hidden = without_proc_fds(empty)
    share, item, attachment = personal_attachment(viewing_double)
    own = tmp_path / "own"
    own.write_text("kept")
    fifo, link = tmp_path / "pipe", tmp_path / "to-pipe"
    os.mkfifo(fifo, 0o600)
    link.symlink_to(fifo)
    env = {**alice.env, **NO_DESKTOP}
    for target in (own, link):
        drain = Drain(fifo)
        try:
            r = subprocess.run(
                [*hidden, os.environ["KIVO_CLI"], "item", "attachment", "download", "--share-id", share, "--item-id", item,
                 "--attachment-id", attachment, "--output", str(target)],
                env=env, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        finally:
            got = drain.close()
        assert (r.returncode, r.stderr.decode()) == (
            1, f"Error: Error creating output file\n\nCaused by:\n"
               f"    {target} cannot be written in place without /proc\n"), target
        assert got == b"", target
    assert own.read_text() == "kept"
