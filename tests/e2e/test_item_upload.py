"""`item attachment upload` against the double's `data` scenario: a 25 MiB file sent as three
encrypted chunks, opened by the double's own code (file key under the item key, metadata and every
chunk under the label of its place) and downloaded again byte for byte; names and media types;
a GOAWAY among chunk uploads in flight, after which the file is still uploaded once; and the
failures of bad input, after which nothing is linked to the item."""
import hashlib
import json
import os
import re
import stat
import tempfile
import threading

import pytest

from conftest import NO_DESKTOP, web_login
from test_info import sqlcipher

MIB = 1024 * 1024
CHUNK = 10 * MIB


@pytest.fixture
def data(data_double):
    data_double.control.clear_faults()
    data_double.control.clear_log()
    return data_double


@pytest.fixture
def alice(cli, data):
    cli.using(data, proxy=True)
    code, _, err, _ = web_login(cli, data, "alice")
    assert code == 0, err
    return cli


def run(cli, *args):
    return cli.run(*args, env={**NO_DESKTOP, "NO_COLOR": "1"}, timeout=180)


def vault(double, name):
    return next(v for v in double.control.data()["vaults"] if v["content"]["name"] == name)


def owner_share(double, vault_name):
    return next(s["id"] for s in vault(double, vault_name)["shares"] if s["kind"] == "user" and s["owner"])


def stored_item(double, title):
    v = vault(double, "Personal")
    return next(i for i in v["items"] if i["content"]["metadata"]["name"] == title)


def stored_file(double, title, file_id):
    return next(f for f in stored_item(double, title)["files"] if f["id"] == file_id)


def upload(cli, path, *extra, title="GitHub"):
    return run(cli, "item", "attachment", "upload", "--vault-name", "Personal", "--item-title", title,
               "--file", path, *extra)


def uploaded_id(r):
    assert r.returncode == 0, r.stderr.decode()
    out = r.stdout.decode()
    m = re.fullmatch(r"Attachment uploaded: (\S+)\n", out)
    assert m, out
    return m.group(1)


def test_three_chunks_opened_by_the_double_and_downloaded_again(alice, data):
    # Random bytes behind a fixed start: bare random bytes begin with a file type's
    # magic now and then ("MZ" is a DOS executable for libmagic once in 65,536).
    body = b"\x00\xffkivo\x00\xff" + os.urandom(25 * MIB - 8)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "big.bin")
        with open(path, "wb") as f:
            f.write(body)
        file_id = uploaded_id(upload(alice, path))

        pending = [e["json"] for e in data.control.requests(method="POST", path="/kivo/v1/file")]
        assert len(pending) == 1 and list(pending[0]) == ["Metadata", "ChunkCount", "EncryptionVersion"]
        assert (pending[0]["ChunkCount"], pending[0]["EncryptionVersion"]) == (3, 2)
        links = [e["json"] for e in data.control.requests(method="POST") if e["path"].endswith("/link_files")]
        assert len(links) == 1 and list(links[0]) == ["ItemRevision", "FilesToAdd", "FilesToRemove"]
        assert [list(a) for a in links[0]["FilesToAdd"]] == [["FileID", "FileKey"]]
        assert links[0]["FilesToRemove"] == []

        stored = stored_file(data, "GitHub", file_id)
        check = stored["upload_check"]
        assert (stored["name"], stored["mime_type"]) == ("big.bin", "application/octet-stream")
        assert check["chunks_open"] and check["chunk_sizes"] == [CHUNK, CHUNK, 5 * MIB]
        assert check["sha256"] == hashlib.sha256(body).hexdigest()
        uploads = check["uploads"]
        assert sorted(u["index"] for u in uploads) == [0, 1, 2]
        boundaries = [u["boundary"] for u in uploads]
        assert len(set(boundaries)) == 3 and all(re.fullmatch(r"KivoBoundary[0-9a-f]{32}", b) for b in boundaries)
        assert all('name="ChunkData"; filename="no-op"' in u["data_head"] for u in uploads)

        out = os.path.join(d, "again.bin")
        r = run(alice, "item", "attachment", "download", "--share-id", owner_share(data, "Personal"),
                "--item-id", stored_item(data, "GitHub")["id"], "--attachment-id", file_id, "--output", out)
        assert r.returncode == 0, r.stderr.decode()
        assert "Attachment chunks: 3\n" in r.stdout.decode()
        with open(out, "rb") as f:
            assert f.read() == body


def test_a_goaway_on_a_chunk_upload_sends_the_streams_above_it_again_and_uploads_the_file_once(alice, data):
    # Four chunks at once on one connection; the second answered sends a GOAWAY naming no stream,
    # so that it and every chunk still going up were not processed and go again.
    body = b"\x00\xffkivo\x00\xff" + os.urandom(35 * MIB - 8)
    data.control.add_fault({"goaway": "after", "last_stream_id": 0}, method="POST",
                           path_re=r"/kivo/v1/file/[^/]+/chunk", skip=1)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "goaway.bin")
        with open(path, "wb") as f:
            f.write(body)
        file_id = uploaded_id(upload(alice, path, "--concurrency", "4"))
    assert data.control.faults()[0]["hits"] >= 2, "the GOAWAY came"
    assert len(data.control.requests(method="POST", path="/kivo/v1/file")) == 1
    assert len([e for e in data.control.requests(method="POST") if e["path"].endswith("/link_files")]) == 1
    files = [f for f in stored_item(data, "GitHub")["files"] if f["name"] == "goaway.bin"]
    assert [f["id"] for f in files] == [file_id]
    check = files[0]["upload_check"]
    assert check["chunks_open"] and check["chunk_sizes"] == [CHUNK, CHUNK, CHUNK, 5 * MIB]
    assert check["sha256"] == hashlib.sha256(body).hexdigest()
    assert sorted({u["index"] for u in check["uploads"]}) == [0, 1, 2, 3]


PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89"
AVI = b"RIFF\x24\x00\x00\x00AVI LIST\x04\x00\x00\x00hdrl" + bytes(16)


@pytest.mark.parametrize("file_name,content,extra,name,mime_type,chunks", [
    ("pixel.png", PNG, [], "pixel.png", "image/png", 1),
    ("clip", AVI, ["--name", "holiday.avi"], "holiday.avi", "video/avi", 1),
    ("notes.txt", b"plain words\n", ["--concurrency", "1"], "notes.txt", "text/plain", 1),
    ("empty", b"", [], "empty", "application/octet-stream", 0),
    ("exact.bin", bytes(CHUNK), [], "exact.bin", "application/octet-stream", 1),
    ("plus-one.bin", bytes(CHUNK + 1), [], "plus-one.bin", "application/octet-stream", 2),
], ids=["png", "avi-named", "text-one-slot", "empty", "one-full-chunk", "one-byte-more"])
def test_names_media_types_and_chunk_counts(alice, data, file_name, content, extra, name, mime_type, chunks):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, file_name)
        with open(path, "wb") as f:
            f.write(content)
        file_id = uploaded_id(upload(alice, path, *extra, title="Card"))
    stored = stored_file(data, "Card", file_id)
    assert (stored["name"], stored["mime_type"]) == (name, mime_type)
    recorded = sqlcipher(alice, "SELECT extra_data FROM telemetry_events WHERE event_type = "
                                "'kivo_file_attachment.file_uploaded' ORDER BY id DESC LIMIT 1;")
    assert json.loads(recorded) == {"mimeType": mime_type}
    assert stored["upload_check"]["chunks_open"]
    assert stored["upload_check"]["size"] == len(content)
    assert len(stored["upload_check"]["chunk_sizes"]) == chunks


def _feed(path, data):
    with open(path, "wb") as f:
        f.write(data)


def test_bad_input_links_nothing(alice, data):
    files_before = len(stored_item(data, "GitHub")["files"])
    with tempfile.TemporaryDirectory() as d:
        missing = os.path.join(d, "missing.bin")
        r = upload(alice, missing)
        assert r.returncode == 1
        assert r.stderr.decode().startswith(f"Error: Cannot read file {missing}\n\nCaused by:\n"), r.stderr
        r = upload(alice, d)
        assert (r.returncode, r.stderr.decode()) == (1, f"Error: {d} is a directory\n")
        r = upload(alice, os.path.join(d, "a.bin"), "--concurrency", "0")
        assert r.returncode == 2 and b"--concurrency" in r.stderr
        assert data.control.requests(method="POST", path="/kivo/v1/file") == []

        present = os.path.join(d, "present.txt")
        _feed(present, b"here")
        r = upload(alice, present, title="Nope")
        assert (r.returncode, r.stderr.decode()) == (1, "Error: No item found with title: Nope\n")

        # A file whose size changes after it was measured: a pipe measures 0 bytes, then delivers some.
        fifo = os.path.join(d, "growing")
        os.mkfifo(fifo)
        writer = threading.Thread(target=_feed, args=(fifo, b"more than was declared"))
        writer.start()
        r = upload(alice, fifo)
        writer.join()
        assert stat.S_ISFIFO(os.stat(fifo).st_mode)
        assert r.returncode == 1
        assert r.stderr.decode() == ("Error: Error uploading attachment\n\nCaused by:\n"
                                     "    0: Error uploading attachment chunks\n"
                                     "    1: Attachment data is larger than the declared size\n"), r.stderr
        pending = [e["json"] for e in data.control.requests(method="POST", path="/kivo/v1/file")]
        assert [p["ChunkCount"] for p in pending] == [0]
    assert len(stored_item(data, "GitHub")["files"]) == files_before
    assert not [e for e in data.control.requests(method="POST") if e["path"].endswith("/link_files")]
    assert any(p["chunk_count"] == 0 for p in data.control.call("GET", "/data/files/pending"))


def test_refused_chunk_stops_the_upload(alice, data):
    data.control.add_fault({"status": 422, "code": 2001}, method="POST", path_re=r"/kivo/v1/file/[^/]+/chunk")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "small.txt")
        with open(path, "wb") as f:
            f.write(b"short")
        r = upload(alice, path)
    assert r.returncode == 1
    assert r.stderr.decode().startswith("Error: Error uploading attachment\n\nCaused by:\n"
                                        "    0: Error uploading attachment chunks\n"
                                        "    1: Could not perform operation. Reason: "), r.stderr
    assert not [e for e in data.control.requests(method="POST") if e["path"].endswith("/link_files")]
