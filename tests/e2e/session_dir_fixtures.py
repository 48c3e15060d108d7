"""What the tests of the session directory against another local user share: a directory she can write,
the user logged in with her base directory inside it, open to her to pass through (not to write), a directory of the user's elsewhere
that must come through unchanged, and the look at a directory tree that shows whether anything in it
changed."""
import os
import shutil
import stat
import subprocess
import tempfile

import pytest

from conftest import user_login


@pytest.fixture
def shared():
    """A directory another user can write, as a home directory left open to all is: the tests' own root
    is closed to her."""
    d = tempfile.mkdtemp(prefix="kivo-shared-", dir="/tmp")
    os.chmod(d, 0o777)
    yield d
    shutil.rmtree(d)


@pytest.fixture
def open_base(cli, double, shared):
    """The user logged in, her base directory inside the shared one, where the other user can rename it,
    and open to her to pass through and list. The shared directory is opened to her only after the login:
    a way she can write is refused, the base's and every directory's above it."""
    base = os.path.join(shared, "base")
    cli.use_session_dir(base)
    os.chmod(shared, 0o755)
    user_login(cli, double, "alice")
    os.chmod(base, 0o755)
    os.chmod(shared, 0o777)
    return base


def base_refusal(base):
    """The refusal of a base directory that other users can write, as every command reports it."""
    return f"{base} can be written by other users; make it writable only by you (chmod go-w {base})"


def tree_of(path):
    """Every entry below `path` with its mode, a file with its content, a link with its target."""
    out = {}
    for here, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(here, name)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                what = os.readlink(full)
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    what = f.read()
            else:
                what = None
            out[os.path.relpath(full, path)] = (stat.S_IMODE(st.st_mode), what)
    return out


def precious_directory(tmp_path):
    """A directory of the user's elsewhere, with files named like the session's and a session directory
    of its own: what her links lead to."""
    precious = tmp_path / "precious"
    for at in (precious, precious / ".session"):
        (at / "sub").mkdir(parents=True)
        for name in ("session.json", "local.key", "kivo-cli.db", "sub/deeper"):
            (at / name).write_text("the user's own")
    os.chmod(precious, 0o755)
    return str(precious)


def with_accounts(tmp_path, uid, group_members=(), sharer_gid=None, second_entry=None):
    """The start of a command line that runs the program named after it as `uid` (as is for root), in a
    mount namespace of its own where /etc/passwd and /etc/group give `uid` a user of its own whose primary
    group lists `group_members`, and give another user, carol, the primary group `sharer_gid` (a group of
    her own when None). With `second_entry`, /etc/group holds a second entry of the user's gid, listing
    those members. Skips the test where no mount namespace can be made."""
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("needs root with the right to make a mount namespace: " + probe.stderr.decode().strip())
    passwd, group = tmp_path / "passwd", tmp_path / "group"
    name = "root" if uid == 0 else "bob"
    carol_gid = uid + 1 if sharer_gid is None else sharer_gid
    passwd.write_text(f"{name}:x:{uid}:{uid}::/nonexistent:/bin/sh\ncarol:x:{uid + 1}:{carol_gid}::/:/bin/sh\n")
    second = "" if second_entry is None else f"proj:x:{uid}:{','.join(second_entry)}\n"
    group.write_text(f"{name}:x:{uid}:{','.join(group_members)}\ncarol:x:{uid + 1}:\n{second}")
    os.chmod(passwd, 0o644)
    os.chmod(group, 0o644)
    become = [] if uid == 0 else ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            f'mount --bind {passwd} /etc/passwd && mount --bind {group} /etc/group && exec "$0" "$@"',
            *become]


# The commands every refusal of the way is checked with.
COMMANDS = {
    "vault list": ["vault", "list"],
    "login": ["login", "--pat", "pst_not_a_token"],
    "logout": ["logout"],
    "logout --force": ["logout", "--force"],
}


def prepared_base(above, owner, mode=0o755):
    """A base directory of `owner`'s in `above` holding a file of its own and a session directory with a
    session file, given `mode` last."""
    base = os.path.join(above, "base")
    session = os.path.join(base, ".session")
    os.makedirs(session, mode=0o700)
    for path, text in ((os.path.join(base, "notes"), "the user's own"), (os.path.join(session, "session.json"), "{}")):
        with open(path, "w") as f:
            f.write(text)
    for path in (base, session, os.path.join(base, "notes"), os.path.join(session, "session.json")):
        os.chown(path, owner, owner)
    os.chmod(base, mode)
    return base


def run_as(cli, start, args, base):
    """The program run with `args` after the command line `start` (see `with_accounts`), on `base`, with
    the base's parent for its home."""
    env = dict(cli.env, OSTREL_KIVO_SESSION_DIR=base, HOME=os.path.dirname(base))
    return subprocess.run([*start, os.environ.get("KIVO_CLI", ""), *args], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)
