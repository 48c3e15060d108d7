"""What the program asks of the service at once, on its one HTTP/2 connection, as the double counts
it: `share list` of 40 vaults fetches share keys side by side but never more than 20 at once, and
`item attachment upload` sends as many chunks at once as `--concurrency` says."""
import os
import re
import tempfile

import pytest

from conftest import NO_DESKTOP, serve, web_login

KEYS = "GET /kivo/v1/share/{share}/key"
CHUNKS = "POST /kivo/v1/file/{file}/chunk"
MIB = 1024 * 1024

MANY_VAULTS = {
    "name": "concurrency",
    "users": [{"name": "alice", "vaults": [{"name": "Files", "rotations": 1,
                                            "items": [{"name": "Box", "type": "note"}]}]}],
}


@pytest.fixture(scope="module")
def many():
    yield from serve(MANY_VAULTS, protocols="h2,http/1.1")   # about HTTP/2: pinned


@pytest.fixture
def alice(cli, many):
    many.control.clear_faults()
    cli.using(many, proxy=True)
    code, _, err, _ = web_login(cli, many, "alice")
    assert code == 0, err
    many.control.clear_log()
    many.control.clear_inflight()
    return cli


def run(cli, *args):
    return cli.run(*args, env={**NO_DESKTOP, "NO_COLOR": "1"}, timeout=180)


def test_share_list_of_40_vaults_fetches_at_most_20_keys_at_once(alice, many):
    # Vaults made after the login: their keys are not in the local database yet.
    for i in range(40):
        many.control.add_vault("alice", name=f"Vault {i:02}")
    many.control.clear_inflight()
    many.control.add_fault({"delay": 0.5}, method="GET", path_re=r"/kivo/v1/share/[^/]+/key", times=None)
    r = run(alice, "share", "list")
    assert r.returncode == 0, r.stderr.decode()
    assert len(r.stdout.decode().splitlines()) == 41
    keys = many.control.inflight(KEYS)
    assert keys["count"] == 40
    assert 2 <= keys["max"] <= 20, keys
    assert {e["protocol"] for e in many.control.requests(method="GET")} == {"h2"}


@pytest.mark.parametrize("concurrency", [4, 1])
def test_attachment_chunks_go_out_as_many_at_once_as_asked(alice, many, concurrency):
    # Each chunk is held long enough that the next ones are read and sealed before it is answered,
    # even on a loaded machine.
    many.control.add_fault({"delay": 4.0 if concurrency > 1 else 1.5}, method="POST",
                           path_re=r"/kivo/v1/file/[^/]+/chunk", times=None)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "five.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(4 * 10 * MIB + MIB))
        r = run(alice, "item", "attachment", "upload", "--vault-name", "Files", "--item-title", "Box",
                "--file", path, "--concurrency", str(concurrency))
    assert r.returncode == 0, r.stderr.decode()
    assert re.fullmatch(r"Attachment uploaded: \S+\n", r.stdout.decode())
    assert many.control.inflight(CHUNKS) == {"now": 0, "max": concurrency, "count": 5}
