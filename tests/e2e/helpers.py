"""Small helpers shared by the end-to-end tests."""
import os
import pwd
import subprocess
import time

import pytest


def report(*messages):
    """The error report of a failed command: the message, then its causes."""
    head, causes = messages[0], messages[1:]
    text = f"Error: {head}\n"
    if len(causes) == 1:
        text += f"\nCaused by:\n    {causes[0]}\n"
    elif causes:
        text += "\nCaused by:\n" + "".join(f"{i:>5}: {c}\n" for i, c in enumerate(causes))
    return text


def read_terminal(master):
    """Everything a program writes to the pseudo-terminal whose end is `master`, until its last writer
    closes it (Linux then fails the read with EIO)."""
    chunks = []
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)


def unused_uid():
    """A uid of no user of this machine, for a test that acts as another user (as root only)."""
    if os.geteuid() != 0:
        pytest.skip("needs root to act as another user")
    return next(u for u in range(47000, 48000) if not any(p.pw_uid == u for p in pwd.getpwall()))


def without_proc_fds(empty):
    """The start of a command line that runs the program named after it in a mount namespace of its own, where
    the empty directory `empty` is mounted over its /proc/PID/fd, so that /proc names none of its descriptors
    (only that: the sanitizer of the test build reads its options and does its leak check through the rest of
    /proc). Skips the test where no mount namespace can be made."""
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("needs root with the right to make a mount namespace: " + probe.stderr.decode().strip())
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", f'mount --bind {empty} /proc/$$/fd && exec "$0" "$@"']


def as_uid_argv(uid, *command):
    """The command line that runs `command` as `uid`, with no group of root's."""
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *command]


def as_uid(uid, *command):
    """Runs `command` as `uid`, with no group of root's."""
    subprocess.run(as_uid_argv(uid, *command), check=True)


def wait_until(predicate, timeout=30, what="the state"):
    """Asks `predicate` again, a short while apart, until it gives a true value, and gives that value;
    fails naming `what` when `timeout` seconds pass first. The bound is a generous one that only a
    fault reaches: the wait ends with the state, however loaded the machine."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


def tracer_of(pid):
    """The process that traces `pid` (0 for none, or once `pid` has ended)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            return int(next(line for line in f if line.startswith("TracerPid:")).split()[1])
    except FileNotFoundError:
        return 0
