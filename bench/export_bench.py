"""Exporting the 10,000-item vault of the service double: `kivo-cli export archive` of that vault beside
one curl process making the same requests (as the double logged them, in turn over one connection;
paired runs, with CPU time, peak memory and protocols), and beside listing the same vault
(`kivo-cli item list --output json` when this build has the command, and the library's listing
through item_list_driver), each as a fresh process, in one run against one double; then (unless
--no-viewer) the archive's first render in headless chromium, plain and encrypted (the encrypted
one's time to open with its password reported apart). Prints medians and the ratios; reports,
asserts nothing.

    export_bench.py --cli KIVO_CLI [--driver ITEM_LIST_DRIVER] [--runs N] [--cache-dir DIR] [--no-viewer]
                    [--protocols h2,http/1.1|http/1.1|h2]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "service"))
sys.path.insert(0, HERE)

from item_list_bench import API, token_login  # noqa: E402
from summary import curl_protocols, measure, medians, pair_ratio, protocols, replay_config, row  # noqa: E402
from kivo_double.harness import start_double  # noqa: E402

BROWSER_DIR = os.path.join(os.path.dirname(HERE), "tests", "browser")
VAULT = "Bench"
ITEMS = 10000
PASSWORD = "bench archive password"


def timed(cmd, env):
    start = time.perf_counter()
    r = subprocess.run(cmd, env=env, capture_output=True, text=True)
    took = time.perf_counter() - start
    if r.returncode != 0:
        raise RuntimeError(f"{cmd[1:3]} failed ({r.returncode}): {r.stderr[-3000:]}")
    return took, r.stdout


def first_render(archive, work, password=None):
    plan = {"archive": archive}
    if password:
        plan["password"] = password
    path = os.path.join(work, "plan.json")
    with open(path, "w") as f:
        json.dump(plan, f)
    r = subprocess.run(["node", os.path.join(BROWSER_DIR, "drive_archive.js"), path], capture_output=True,
                       text=True, check=True)
    return json.loads(r.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--driver", default=None, help="item_list_driver (bench build); left out: not run")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cache-dir", default=None)
    ap.add_argument("--protocols", default="h2,http/1.1", choices=("h2,http/1.1", "http/1.1", "h2"),
                    help="what the double offers by ALPN (both by default, as the service does)")
    ap.add_argument("--no-viewer", action="store_true", help="leave out the archive's renders in chromium")
    args = ap.parse_args()

    double = start_double("bench", cache_dir=args.cache_dir, protocols=args.protocols)
    try:
        with tempfile.TemporaryDirectory(prefix="export-bench-") as work:
            env = {k: v for k, v in os.environ.items()
                   if not k.startswith(("OSTREL_KIVO_", "KIVO_LOG", "TAVIK_LOG")) and k.lower() not in (
                       "http_proxy", "https_proxy", "no_proxy")}
            env.update(double.proxy_env())
            env.update({"DISPLAY": "", "WAYLAND_DISPLAY": "", "OSTREL_KIVO_SESSION_DIR": os.path.join(work, "s"),
                        "OSTREL_KIVO_KEY_PROVIDER": "fs", "OSTREL_KIVO_NO_UPDATE_CHECK": "1",
                        "ARCHIVE_PW": PASSWORD})
            os.makedirs(env["OSTREL_KIVO_SESSION_DIR"])
            token_login(args.cli, env, double, "bench")

            archive = os.path.join(work, "archive.html")
            export = [args.cli, "export", "archive", "--vault-name", VAULT, "-o", archive]
            # One run first, not counted: the double's log of it gives the requests curl makes again,
            # in turn over one connection in one process.
            double.control.clear_log()
            measure(export, env)
            asked = double.control.requests()
            replay = os.path.join(work, "replay.conf")
            # curl writes what it fetched to files, as the program writes its archive.
            answers = os.path.join(work, "answers")
            os.makedirs(answers)
            replayed = replay_config(asked, API, replay, [f'cacert = "{double.ca_file}"',
                                                          f'proxy = "{double.proxy_url}"'], output_dir=answers)
            skipped = len(asked) - replayed
            ours_proto = protocols(asked)
            measured, curl_runs, curl_proto = [], [], set()
            for _ in range(args.runs):
                measured.append(measure(export, env, peak=True))
                result = measure(["curl", "--config", replay], peak=True)
                curl_proto.add(curl_protocols(result[3]))
                curl_runs.append(result)
            exports = [r[0] for r in measured]
            size = os.path.getsize(archive)
            listing = [args.cli, "item", "list", "--vault-name", VAULT, "--output", "json"]
            listings = [timed(listing, env)[0] for _ in range(args.runs)]
            shares = json.loads(timed([args.cli, "share", "list", "--output", "json"], env)[1])["shares"]
            share_id = next(s["id"] for s in shares if s["name"] == VAULT)
            library = []
            if args.driver:
                driven = subprocess.run([args.driver, share_id, str(args.runs)], env=env, capture_output=True,
                                        text=True)
                if driven.returncode != 0:
                    raise RuntimeError(f"the library listing failed: {driven.stderr[-3000:]}")
                library = [float(line.split()[0]) for line in driven.stdout.split("\n") if line.strip()]

            plain = [] if args.no_viewer else [first_render(archive, work)["first_render_ms"] for _ in range(3)]
            encrypted_file = os.path.join(work, "encrypted.html")
            opened = []
            if not args.no_viewer:
                timed([args.cli, "export", "archive", "--vault-name", VAULT, "--encrypt", "--password-env",
                       "ARCHIVE_PW", "-o", encrypted_file], env)
                opened = [first_render(encrypted_file, work, PASSWORD) for _ in range(3)]
    finally:
        double.stop()

    exp = statistics.median(exports)
    print(f"export: runs {', '.join(f'{t * 1e3:.0f}' for t in exports)} ms, median {exp * 1e3:.1f} ms, "
          f"archive {size} bytes")
    w, c, peak = medians(measured)
    pw, pc, peer_peak = medians(curl_runs)
    ratio = pair_ratio(measured, curl_runs)
    protocol = f"{ours_proto} / {'+'.join(sorted(curl_proto))}"
    print(f"export beside curl making the same {replayed} requests in one process"
          f"{f' ({skipped} requests other than GET not made)' if skipped else ''}: wall {w * 1e3:.0f} ms vs "
          f"{pw * 1e3:.0f} ms ({ratio:.2f}x per pair), cpu {c * 1e3:.0f} ms vs {pc * 1e3:.0f} ms ({c / pc:.2f}x), "
          f"peak memory {peak / 1e6:.1f} MB, protocol {protocol}")
    row(f"export archive, {ITEMS:,} items", "kivo-cli", "curl, same requests", w, pw, c, pc, peak, peer_peak,
        protocol=protocol, runs=args.runs, ratio=ratio)
    if listings:
        lst = statistics.median(listings)
        print(f"item list --output json: median {lst * 1e3:.1f} ms; export / listing {exp / lst:.2f}x")
    else:
        print("item list --output json: not in this build")
    if library:
        lib = statistics.median(library)
        print(f"library listing in one process (no start-up, no output): median {lib * 1e3:.1f} ms")
    if args.no_viewer:
        return
    print(f"viewer first render, plain: {', '.join(f'{t:.0f}' for t in plain)} ms")
    print(f"viewer, encrypted: key and decryption {', '.join(str(o['unlock_ms']) for o in opened)} ms; "
          f"first render at {', '.join('%.0f' % o['first_render_ms'] for o in opened)} ms after load")


if __name__ == "__main__":
    main()
