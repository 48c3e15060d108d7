"""A double that fails to start leaves nothing behind: no state directory, no gpg home, no agent."""
import glob
import os
import shutil
import socket
import subprocess
import tempfile

import pytest

from kivo_double.harness import start_double


@pytest.fixture
def own_tmpdir(monkeypatch):
    """A TMPDIR of the test's own, for the harness and the double it starts."""
    d = tempfile.mkdtemp(prefix="kdt-")
    monkeypatch.setenv("TMPDIR", d)
    monkeypatch.setattr(tempfile, "tempdir", d)
    yield d
    for home in glob.glob(os.path.join(d, "kd-gpg-*")):
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True)
    shutil.rmtree(d)


def test_a_double_whose_port_is_taken_removes_its_state_and_its_gpg_home(own_tmpdir, tmp_path):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    # A cold message cache of its own: the double has run gpg by the time it binds its ports.
    scenario = {"name": "failed-start", "users": [{"name": "dora", "vaults": [{"name": "Personal"}]}]}
    try:
        with pytest.raises(RuntimeError, match="did not start"):
            start_double(scenario, cache_dir=str(tmp_path),
                         extra_args=["--api-port", str(busy.getsockname()[1])])
    finally:
        busy.close()
    assert glob.glob(os.path.join(tmp_path, "messages-*.json")) != []  # gpg made share-key messages
    assert os.listdir(own_tmpdir) == []
