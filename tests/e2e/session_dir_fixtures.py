"""What the tests of the session directory against another local user share: a directory she can write,
the user logged in with her base directory inside it, open to her to pass through (not to write), a directory of the user's elsewhere
that must come through unchanged, and the look at a directory tree that shows whether anything in it
changed."""
import os
import shutil
import stat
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
