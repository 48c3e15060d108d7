"""Uploading and downloading a 100 MiB attachment through the program (`item attachment upload`,
then `item attachment download` of what it uploaded), beside curl moving the same bytes to and
from the double: ten 10 MiB chunk requests of a pending file in one curl process for the upload,
and the ten chunks of the program's attachment fetched over one connection for the download. Both
in one run against one double and through its proxy with the same session; prints MiB/s of each
(medians) and their ratio. The program's times are whole runs (start-up, session, item key and
encryption included). Reports, asserts nothing.

    attachment_bench.py --cli KIVO_CLI [--runs N] [--size-mib M] [--concurrency C] [--cache-dir DIR]
"""
import argparse
import base64
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE_DIR = os.path.join(os.path.dirname(HERE), "tests", "service")
sys.path.insert(0, SERVICE_DIR)

from kivo_double.harness import start_double  # noqa: E402
from item_list_bench import API, curl_base, curl_run, login_session, program_env, web_login  # noqa: E402

MIB = 1024 * 1024
CHUNK = 10 * MIB

SCENARIO = {
    "name": "attachment-bench",
    "users": [{"name": "bench", "email": "bench@kivo.test", "password": "bench attachment password",
               "vaults": [{"name": "Files", "rotations": 1,
                           "items": [{"name": "Holder", "type": "note", "note": "gets the attachments"}]}]}],
}


PEAKS = {}  # command word -> peak resident bytes of each run


def timed(argv, env):
    """Wall seconds and output of one run; its peak resident memory goes to PEAKS."""
    start = time.perf_counter()
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        out = proc.stdout.read()
        proc.stdout.close()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        took = time.perf_counter() - start
        if proc.returncode != 0:
            err.seek(0)
            raise RuntimeError(f"{argv[1:4]} failed ({proc.returncode}): {err.read()[-3000:]!r}")
    PEAKS.setdefault(argv[3] if len(argv) > 3 else argv[-1], []).append(usage.ru_maxrss * 1024)
    return took, out.decode()


def curl_json(config, *args):
    out = subprocess.run(["curl", "--config", config, *args], check=True, capture_output=True).stdout
    return json.loads(out)


def curl_upload(config, pieces, work):
    """A pending file of len(pieces) chunks, then every chunk as one multipart request, all in one
    curl process; the sum of the chunk transfer times."""
    created = curl_json(config, "-H", "content-type: application/json", "--data-binary",
                        json.dumps({"Metadata": base64.b64encode(bytes(28)).decode(), "ChunkCount": len(pieces),
                                    "EncryptionVersion": 2}), f"{API}/kivo/v1/file")
    file_id = created["File"]["FileID"]
    # Each request of a multi-part run (`next`) starts its options afresh: the session's options
    # are repeated for every chunk; the connection is still reused.
    with open(config) as f:
        session = f.read()
    listing = os.path.join(work, "chunks.conf")
    with os.fdopen(os.open(listing, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        for i, piece in enumerate(pieces):
            if i:
                f.write("next\n")
            f.write(session)
            f.write(f'url = "{API}/kivo/v1/file/{file_id}/chunk"\nform = "ChunkIndex={i}"\n'
                    f'form = "ChunkData=@{piece};filename=no-op;type=application/octet-stream"\n'
                    'output = "/dev/null"\nwrite-out = "%{time_total}\\n"\n')
    out = subprocess.run(["curl", "--config", listing], check=True, capture_output=True, text=True).stdout
    return sum(float(t) for t in out.split())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=100)
    ap.add_argument("--concurrency", type=int, default=None)
    ap.add_argument("--cache-dir", default=None)
    args = ap.parse_args()
    size = args.size_mib * MIB

    double = start_double(SCENARIO, cache_dir=args.cache_dir)
    try:
        with tempfile.TemporaryDirectory(prefix="attachment-bench-") as work:
            env = program_env(double, work)
            web_login(args.cli, env, double, "bench")

            vault = next(v for v in double.control.data()["vaults"] if v["content"]["name"] == "Files")
            share_id = next(s["id"] for s in vault["shares"] if s["owner"])
            item_id = vault["items"][0]["id"]

            source = os.path.join(work, "payload.bin")
            with open(source, "wb") as f:
                for _ in range(size // MIB):
                    f.write(os.urandom(MIB))
            pieces = []
            with open(source, "rb") as f:
                for i in range((size + CHUNK - 1) // CHUNK):
                    piece = os.path.join(work, f"piece-{i}")
                    with open(piece, "wb") as out:
                        out.write(f.read(CHUNK))
                    pieces.append(piece)

            upload_cmd = [args.cli, "item", "attachment", "upload", "--share-id", share_id, "--item-id", item_id,
                          "--file", source]
            if args.concurrency:
                upload_cmd += ["--concurrency", str(args.concurrency)]
            uploads, downloads, file_id = [], [], None
            for _ in range(args.runs):
                took, out = timed(upload_cmd, env)
                uploads.append(took)
                file_id = out.strip().rsplit(" ", 1)[-1]
            target = os.path.join(work, "downloaded.bin")
            for _ in range(args.runs):
                took, _ = timed([args.cli, "item", "attachment", "download", "--share-id", share_id, "--item-id",
                                 item_id, "--attachment-id", file_id, "--output", target], env)
                downloads.append(took)

            uid, access = login_session(double, "user")
            config = os.path.join(work, "curl.conf")
            curl_base(double, uid, access, config)
            files = curl_json(config, f"{API}/kivo/v1/share/{share_id}/item/{item_id}/files")["Files"]["Files"]
            chunks = next(f for f in files if f["FileID"] == file_id)["Chunks"]
            urls = [f"{API}/kivo/v1/share/{share_id}/item/{item_id}/file/{file_id}/chunk/{c['ChunkID']}"
                    for c in sorted(chunks, key=lambda c: c["Index"])]
            curl_up = [curl_upload(config, pieces, work) for _ in range(args.runs)]
            curl_down = [curl_run(urls, config, work) for _ in range(args.runs)]
    finally:
        double.stop()

    mib = size / MIB
    for name, ours, theirs in (("upload", uploads, curl_up), ("download", downloads, curl_down)):
        a, b = statistics.median(ours), statistics.median(theirs)
        print(f"attachment {name}: {mib:.0f} MiB; program runs {', '.join(f'{t * 1e3:.0f}' for t in ours)} ms, "
              f"curl runs {', '.join(f'{t * 1e3:.0f}' for t in theirs)} ms")
        peak = max(PEAKS.get(name, [0]))
        print(f"attachment {name}: program {mib / a:.1f} MiB/s, curl {mib / b:.1f} MiB/s, ratio {a / b:.2f}x, "
              f"program peak memory {peak / MIB:.0f} MiB")


if __name__ == "__main__":
    main()
