"""Uploading and downloading a 100 MiB attachment through the program (`item attachment upload`,
then `item attachment download` of what it uploaded), beside curl moving the same bytes to and
from the double: ten 10 MiB chunk requests of a pending file in one curl process for the upload,
and the ten chunks of the program's attachment fetched over one connection into files (the program
writes the file it downloads) for the download. Both
in one run against one double and through its proxy with the same session, each program run paired
with curl's; prints MiB/s of each (medians), their ratio, CPU time, peak memory and the protocols
spoken. Both sides' times are whole processes (the program's with start-up, session, item key and
encryption). Reports, asserts nothing.

    attachment_bench.py --cli KIVO_CLI [--runs N] [--size-mib M] [--concurrency C] [--cache-dir DIR]
                        [--protocols h2,http/1.1|http/1.1|h2]
"""
import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE_DIR = os.path.join(os.path.dirname(HERE), "tests", "service")
sys.path.insert(0, SERVICE_DIR)

from kivo_double.harness import start_double  # noqa: E402
from item_list_bench import API, curl_base, curl_run, login_session, program_env, web_login  # noqa: E402
from summary import curl_protocols, measure, medians, pair_ratio, protocols, row  # noqa: E402

MIB = 1024 * 1024
CHUNK = 10 * MIB

SCENARIO = {
    "name": "attachment-bench",
    "users": [{"name": "bench", "email": "bench@kivo.test", "password": "bench attachment password",
               "vaults": [{"name": "Files", "rotations": 1,
                           "items": [{"name": "Holder", "type": "note", "note": "gets the attachments"}]}]}],
}


def curl_json(config, *args):
    out = subprocess.run(["curl", "--config", config, *args], check=True, capture_output=True).stdout
    return json.loads(out)


def curl_upload(config, pieces, work):
    """A pending file of len(pieces) chunks (made now), and the config of one curl process that
    sends every chunk as one multipart request in turn over one connection."""
    created = curl_json(config, "-H", "content-type: application/json", "--data-binary",
                        json.dumps({"Metadata": base64.b64encode(bytes(28)).decode(), "ChunkCount": len(pieces),
                                    "EncryptionVersion": 2}), f"{API}/kivo/v1/file")
    file_id = created["File"]["FileID"]
    # Each request of a multi-part run (`next`) starts its options afresh: the session's options
    # are repeated for every chunk; the connection is still reused.
    with open(config) as f:
        session = f.read()
    listing = os.path.join(work, f"chunks-{file_id}.conf")
    with os.fdopen(os.open(listing, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        for i, piece in enumerate(pieces):
            if i:
                f.write("next\n")
            f.write(session)
            f.write(f'url = "{API}/kivo/v1/file/{file_id}/chunk"\nform = "ChunkIndex={i}"\n'
                    f'form = "ChunkData=@{piece};filename=no-op;type=application/octet-stream"\n'
                    'output = "/dev/null"\nwrite-out = "%{http_version}\\n"\n')
    return listing


def upload_protocol(double):
    """The protocol of the chunk requests of the upload the double just took; its log (which holds
    every chunk) is emptied."""
    chunks = [e for e in double.control.requests(method="POST") if e["path"].endswith("/chunk")]
    double.control.clear_log()
    return protocols(chunks)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=100)
    ap.add_argument("--concurrency", type=int, default=None)
    ap.add_argument("--cache-dir", default=None)
    ap.add_argument("--protocols", default="h2,http/1.1", choices=("h2,http/1.1", "http/1.1", "h2"),
                    help="what the double offers by ALPN (both by default, as the service does)")
    args = ap.parse_args()
    size = args.size_mib * MIB

    double = start_double(SCENARIO, cache_dir=args.cache_dir, protocols=args.protocols)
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
            uid, access = login_session(double, "user")
            config = os.path.join(work, "curl.conf")
            curl_base(double, uid, access, config)

            # Paired: each program run followed by curl's. The double's log holds every chunk: it
            # is read for the protocol and emptied after each upload.
            uploads, curl_up, downloads, curl_down = [], [], [], []
            proto = {"upload": (set(), set()), "download": (set(), set())}
            file_id = None
            for _ in range(args.runs):
                double.control.clear_log()
                result = measure(upload_cmd, env, peak=True)
                uploads.append(result)
                proto["upload"][0].add(upload_protocol(double))
                file_id = result[3].decode().strip().rsplit(" ", 1)[-1]
                result = measure(["curl", "--config", curl_upload(config, pieces, work)], peak=True)
                double.control.clear_log()
                proto["upload"][1].add(curl_protocols(result[3]))
                curl_up.append(result)

            uid, access = login_session(double, "user")
            curl_base(double, uid, access, config)
            files = curl_json(config, f"{API}/kivo/v1/share/{share_id}/item/{item_id}/files")["Files"]["Files"]
            chunks = next(f for f in files if f["FileID"] == file_id)["Chunks"]
            urls = [f"{API}/kivo/v1/share/{share_id}/item/{item_id}/file/{file_id}/chunk/{c['ChunkID']}"
                    for c in sorted(chunks, key=lambda c: c["Index"])]
            target = os.path.join(work, "downloaded.bin")
            fetched = os.path.join(work, "fetched")
            os.makedirs(fetched)
            for _ in range(args.runs):
                double.control.clear_log()
                downloads.append(measure([args.cli, "item", "attachment", "download", "--share-id", share_id,
                                          "--item-id", item_id, "--attachment-id", file_id, "--output", target],
                                         env, peak=True))
                proto["download"][0].add(protocols([e for e in double.control.requests(method="GET")
                                                    if "/chunk/" in e["path"]]))
                result, spoken = curl_run(urls, config, work, output_dir=fetched)
                proto["download"][1].add(spoken)
                curl_down.append(result)
    finally:
        double.stop()

    mib = size / MIB
    for name, ours, theirs in (("upload", uploads, curl_up), ("download", downloads, curl_down)):
        w, c, peak = medians(ours)
        pw, pc, peer_peak = medians(theirs)
        ratio = pair_ratio(ours, theirs)
        protocol = " / ".join("+".join(sorted(p)) for p in proto[name])
        print(f"attachment {name}: {mib:.0f} MiB; program runs {', '.join(f'{r[0] * 1e3:.0f}' for r in ours)} ms, "
              f"curl runs {', '.join(f'{r[0] * 1e3:.0f}' for r in theirs)} ms")
        print(f"attachment {name}: program {mib / w:.1f} MiB/s, curl {mib / pw:.1f} MiB/s, ratio {ratio:.2f}x per pair, "
              f"cpu {c * 1e3:.0f} ms vs {pc * 1e3:.0f} ms, peak memory {peak / MIB:.0f} MiB vs "
              f"{peer_peak / MIB:.0f} MiB, protocol {protocol}")
        work_name = f"item attachment {name}, {mib:.0f} MiB"
        if name == "upload" and args.concurrency:
            work_name += f", --concurrency {args.concurrency}"
        row(work_name, f"kivo-cli item attachment {name}", "curl, same chunks", w, pw, c, pc, peak, peer_peak,
            protocol=protocol, runs=args.runs, ratio=ratio)


if __name__ == "__main__":
    main()
