"""The session directory against another local user who can write the directory above its base: every
command is refused before anything is opened below it, so `logout` never reaches the base she would swap
a link in for at the moment the program first opens it, nor the base replaced by hers before it runs,
and a first login makes no parent for her to swap for a link; and the refusal of a session file of hers.
A base she can write herself is refused before anything in it is touched. Each time a directory of the
user's elsewhere, which her links lead to, keeps every file and its mode."""
import ctypes
import os
import select
import struct
import subprocess
import sys
import threading

import pytest

from conftest import user_login
from helpers import as_uid, report
from session_dir_fixtures import base_refusal, open_base, precious_directory, shared, tree_of  # noqa: F401

KIVO_CLI = os.environ.get("KIVO_CLI", "")

_libc = ctypes.CDLL(None, use_errno=True)
_libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
FAN_CLOEXEC, FAN_CLASS_CONTENT = 0x01, 0x04
FAN_MARK_ADD = 0x01
FAN_OPEN_PERM, FAN_EVENT_ON_CHILD, FAN_ONDIR = 0x00010000, 0x08000000, 0x40000000
FAN_ALLOW = 0x01
EVENT = struct.Struct("=IBBHQii")


class FirstOpen:
    """Holds the program's first open of `path` (a fanotify permission event: the opener waits for the
    answer) while `swap` runs, then lets the open go on; every other open in `watched` goes at once.
    The moment the program takes hold of what it opens, made exact."""

    def __init__(self, watched, path, swap):
        self.path, self.swap, self.swapped = path, swap, threading.Event()
        self.failure = None
        self.fd = _libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDONLY | os.O_CLOEXEC)
        if self.fd < 0:
            pytest.skip(f"needs root with the right to hold opens (fanotify): {os.strerror(ctypes.get_errno())}")
        mask = FAN_OPEN_PERM | FAN_EVENT_ON_CHILD | FAN_ONDIR
        if _libc.fanotify_mark(self.fd, FAN_MARK_ADD, mask, -100, watched.encode()) != 0:
            os.close(self.fd)
            pytest.skip(f"needs root with the right to hold opens in {watched} (fanotify): "
                        f"{os.strerror(ctypes.get_errno())}")
        self.stop_read, self.stop_write = os.pipe()
        self.held_once = False
        self.serving = threading.Thread(target=self._serve)
        self.serving.start()

    def _answer(self, fd):
        os.write(self.fd, struct.pack("=iI", fd, FAN_ALLOW))
        os.close(fd)

    def _is_the_program(self, pid):
        try:
            return os.readlink(f"/proc/{pid}/exe") == os.path.realpath(KIVO_CLI)
        except OSError:
            return False

    def _swap_then_answer(self, fd):
        try:
            self.swap()
        except BaseException as e:  # reported by close()
            self.failure = e
        finally:
            self.swapped.set()
            self._answer(fd)

    def _serve(self):
        while True:
            ready, _, _ = select.select([self.fd, self.stop_read], [], [])
            if self.stop_read in ready:
                return
            data = os.read(self.fd, 4096)
            at = 0
            while at + EVENT.size <= len(data):
                length, _, _, _, _, fd, pid = EVENT.unpack_from(data, at)
                at += length
                try:
                    opened = os.readlink(f"/proc/self/fd/{fd}")
                except OSError:
                    opened = None
                if not self.held_once and opened == self.path and self._is_the_program(pid):
                    self.held_once = True
                    # In a thread of its own: what the swap opens in the watched directory is answered here
                    # meanwhile.
                    threading.Thread(target=self._swap_then_answer, args=(fd,)).start()
                else:
                    self._answer(fd)

    def close(self):
        os.write(self.stop_write, b"x")
        self.serving.join(timeout=60)
        for fd in (self.fd, self.stop_read, self.stop_write):
            os.close(fd)
        if self.failure is not None:
            raise self.failure


@pytest.mark.parametrize("command", [["logout"], ["logout", "--force"]], ids=["logout", "force"])
@pytest.mark.parametrize("way", ["the base", "the base and above"])
def test_logout_refuses_a_base_she_can_write(cli, shared, open_base, way, command):
    """The base left writable by all, where she could swap the session directory for a link at any
    moment: the command is refused, naming the first such directory of the way, and nothing in the base
    changes."""
    os.chmod(open_base, 0o777)
    if way == "the base":
        os.chmod(shared, 0o755)
    before = tree_of(open_base)
    r = cli.run(*command, timeout=120)
    refused = open_base if way == "the base" else shared
    assert (r.returncode, r.stderr.decode()) == (1, report("Error getting base dir", base_refusal(refused)))
    assert tree_of(open_base) == before


@pytest.mark.parametrize("command", [["logout"], ["logout", "--force"]], ids=["logout", "force"])
def test_logout_keeps_to_the_directory_it_checked(cli, tmp_path, other_uid, shared, open_base, command):
    """She would swap the base itself (the directory above it open to her) for a link to the user's other
    directory at the moment the program first opens it. The command is refused at the directory above,
    which she can write, before the base is opened: no swap comes, the session stays whole and the user's
    other directory keeps every file and its mode."""
    uid, _ = other_uid
    base = open_base
    precious = precious_directory(tmp_path)
    kept, before = tree_of(precious), tree_of(base)
    watched, name, aside = shared, base, os.path.join(shared, "aside")
    gate = FirstOpen(watched, name, lambda: as_uid(
        uid, "sh", "-c", 'mv "$1" "$2" && ln -s "$3" "$1"', "swap", name, aside, precious))
    try:
        r = cli.run(*command, timeout=120)
    finally:
        gate.close()
    assert (r.returncode, r.stderr.decode()) == (1, report("Error getting base dir", base_refusal(shared)))
    assert not gate.swapped.is_set()
    assert tree_of(precious) == kept
    assert tree_of(base) == before and not os.path.islink(base)


def test_logout_refuses_a_base_replaced_by_hers(cli, other_uid, shared, open_base):
    """Before `logout` runs she renames the base aside and puts a directory of hers at its name, with a
    session directory of hers and a file in it: the command is refused at the directory above, which she
    can write, and neither her directory nor the user's base moved aside loses anything."""
    uid, _ = other_uid
    base = open_base
    aside = os.path.join(shared, "aside")
    as_uid(uid, "sh", "-c", 'mv "$1" "$2" && mkdir -m 777 "$1" "$1/.session" && echo hers > "$1/.session/session.json"',
           "swap", base, aside)
    before = tree_of(aside)
    r = cli.run("logout", timeout=120)
    assert (r.returncode, r.stderr.decode()) == (1, report("Error getting base dir", base_refusal(shared)))
    with open(os.path.join(base, ".session", "session.json")) as f:
        assert f.read() == "hers\n"
    assert tree_of(aside) == before


def test_a_first_login_keeps_to_the_parents_it_makes(cli, double, tmp_path, other_uid, shared):
    """A new base two directories below one she can write, where she watches (as an attacker would time
    it) to swap the first of them for a link to the user's other directory as soon as the program makes
    it: the login is refused at the directory she can write and makes nothing in it; the user's other
    directory keeps its mode and its files."""
    uid, _ = other_uid
    precious = precious_directory(tmp_path)
    kept = tree_of(precious)
    first = os.path.join(shared, "first")
    base = os.path.join(first, "second", "base")
    cli.use_session_dir(base).using(double, proxy=True)
    racer = subprocess.Popen(
        ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", sys.executable, "-c", RACER, shared,
         "first", precious], stdout=subprocess.PIPE, text=True)
    try:
        assert racer.stdout.readline() == "watching\n"
        token = double.user("alice")["tokens"][0]
        r = cli.run("login", "--pat", token["text"], timeout=120)
    finally:
        racer.kill()
        racer.wait()
    assert r.returncode == 1 and base_refusal(shared) in r.stderr.decode(), r.stderr.decode()
    assert not os.path.lexists(first)
    assert os.stat(precious).st_mode & 0o7777 == 0o755
    assert tree_of(precious) == kept


# Run as the other user: watches `dir` (inotify) and, once `name` is made in it, renames it aside and puts
# a link to `target` at its name.
RACER = r"""
import ctypes, os, struct, sys
dir, name, target = sys.argv[1:4]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_CLOEXEC)
IN_CREATE = 0x100
assert libc.inotify_add_watch(fd, dir.encode(), IN_CREATE) >= 0
print("watching", flush=True)
while True:
    data = os.read(fd, 4096)
    at = 0
    while at < len(data):
        _, _, _, length = struct.unpack_from("iIII", data, at)
        made = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
        at += 16 + length
        if made == name:
            os.rename(os.path.join(dir, name), os.path.join(dir, name + ".aside"))
            os.symlink(target, os.path.join(dir, name))
            print("swapped", flush=True)
            sys.exit(0)
"""


def test_a_session_file_of_another_user_says_why(cli, double, other_uid):
    """The refusal shows its cause under the session file's error, with the way out."""
    uid, _ = other_uid
    user_login(cli, double, "alice")
    path = os.path.join(cli.session_dir, ".session", "session.json")
    os.chown(path, uid, uid)
    r = cli.run("vault", "list", timeout=60)
    assert (r.returncode, r.stderr.decode()) == (1, report(
        "Error getting client", "Error loading local session: Error reading session file",
        f"{path} belongs to another user; remove it with `kivo-cli logout --force` and log in again"))
