"""Standard output that cannot take what the program writes, against the double's `data` scenario: on a
full disk (/dev/full) and on a closed descriptor every command that prints fails with "Failed to write to
stdout" around the system's error and exit status 1, what it did before the write (a created item) staying
done; a pipe whose reader has gone ends the program at once with status 141 and nothing on standard
error, whether the program was started with SIGPIPE at its default or ignored."""
import json
import os
import subprocess
import uuid

import pytest

from conftest import KIVO_CLI, NO_DESKTOP, serve, user_login

SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
FULL_REPORT = b"Error: Failed to write to stdout\n\nCaused by:\n    No space left on device (os error 28)\n"
CLOSED_REPORT = b"Error: Failed to write to stdout\n\nCaused by:\n    Bad file descriptor (os error 9)\n"


@pytest.fixture(scope="module")
def double():
    yield from serve("data")


@pytest.fixture(scope="module")
def session(double, tmp_path_factory):
    from conftest import Cli
    cli = Cli(str(tmp_path_factory.mktemp("session")))
    user_login(cli, double, "alice")
    return cli


def personal(double):
    vault = next(v for v in double.control.data()["vaults"] if v["content"]["name"] == "Personal")
    share = next(s["id"] for s in vault["shares"] if s["kind"] == "user" and s["owner"])
    item = next(i["id"] for i in vault["items"] if i["content"]["metadata"]["name"] == "GitHub")
    return vault, share, item


def titles(double):
    return [i["content"]["metadata"]["name"] for i in personal(double)[0]["items"]]


# (name, arguments; {share} and {item} name alice's Personal vault and its GitHub item; whether the
# command creates an item titled {title})
COMMANDS = [
    ("password random", ["password", "generate", "random", "--length", "20"], False),
    ("password passphrase", ["password", "generate", "passphrase"], False),
    ("totp", ["totp", "generate", SECRET], False),
    ("help", ["--help"], False),
    ("subcommand help", ["item", "view", "--help"], False),
    ("version", ["--version"], False),
    ("vault list", ["vault", "list"], False),
    ("item list", ["item", "list", "--share-id", "{share}"], False),
    ("item list json", ["item", "list", "--share-id", "{share}", "--output", "json"], False),
    ("item view json", ["item", "view", "--share-id", "{share}", "--item-id", "{item}", "--output", "json"], False),
    ("item view field", ["item", "view", "--share-id", "{share}", "--item-id", "{item}", "--field", "password"],
     False),
    ("item create", ["item", "create", "note", "--share-id", "{share}", "--title", "{title}"], True),
]


def arguments(double, args, title):
    _, share, item = personal(double)
    return [a.format(share=share, item=item, title=title) for a in args]


def run_with_stdout(cli, args, stdout, shell=None, restore_signals=True):
    command = [KIVO_CLI, *args] if shell is None else ["/bin/sh", "-c", shell, KIVO_CLI, *args]
    return subprocess.run(command, env={**cli.env, **NO_DESKTOP}, stdin=subprocess.DEVNULL, stdout=stdout,
                          stderr=subprocess.PIPE, timeout=60, restore_signals=restore_signals)


@pytest.mark.parametrize("name,args,creates", COMMANDS, ids=[c[0] for c in COMMANDS])
def test_a_full_disk_fails_the_command(double, session, name, args, creates):
    title = f"full-{uuid.uuid4().hex[:8]}"
    with open("/dev/full", "wb") as full:
        r = run_with_stdout(session, arguments(double, args, title), full)
    assert (r.returncode, r.stderr) == (1, FULL_REPORT)
    if creates:
        assert title in titles(double), "the item was created before the write failed"


@pytest.mark.parametrize("name,args,creates", COMMANDS, ids=[c[0] for c in COMMANDS])
def test_a_closed_stdout_fails_the_command(double, session, name, args, creates):
    title = f"closed-{uuid.uuid4().hex[:8]}"
    r = run_with_stdout(session, arguments(double, args, title), None, shell='exec "$0" "$@" >&-')
    assert (r.returncode, r.stderr) == (1, CLOSED_REPORT)
    if creates:
        assert title in titles(double)


@pytest.mark.parametrize("sigpipe", ["default", "ignored"])
@pytest.mark.parametrize("name,args,creates", COMMANDS, ids=[c[0] for c in COMMANDS])
def test_a_pipe_without_reader_ends_the_program(double, session, name, args, creates, sigpipe):
    title = f"pipe-{uuid.uuid4().hex[:8]}"
    reader, writer = os.pipe()
    os.close(reader)
    try:
        # Python itself ignores SIGPIPE; without restoring, the program starts with it ignored too.
        r = run_with_stdout(session, arguments(double, args, title), writer, restore_signals=sigpipe == "default")
    finally:
        os.close(writer)
    assert (r.returncode, r.stderr) == (141, b"")
    if creates:
        assert title in titles(double)


def test_output_that_is_written_is_unchanged(double, session, tmp_path):
    """The same commands with a file as standard output succeed and write it all."""
    _, share, item = personal(double)
    out = tmp_path / "out"
    with open(out, "wb") as f:
        r = run_with_stdout(session, ["item", "view", "--share-id", share, "--item-id", item, "--output", "json"], f)
    assert r.returncode == 0, r.stderr
    assert json.loads(out.read_bytes())["item"]["id"] == item
