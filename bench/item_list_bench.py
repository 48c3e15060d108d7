"""Listing vaults of 10,000 items (and more, --items) from the service double: through the library
(every page fetched and every item opened, by item_list_driver), through `kivo-cli item list
--output json` (each a fresh process, its output read through a pipe; with --secrets also
--show-secrets), and beside one curl process making the same requests the program made (as the
double logged them) in turn over one connection, and one fetching the item pages alone. One double
holds every vault; each program run is paired with curl's. Prints the medians and their ratios,
the peak memory, the protocols spoken, and what writing the JSON document costs inside the driver.
Reports, asserts nothing. The session is made by the program's own login through the double's
proxy: with the user's personal access token (the default) or by web login (--session user); curl
goes through the same proxy with the same session.

    item_list_bench.py --cli KIVO_CLI --driver ITEM_LIST_DRIVER [--runs N] [--items N,N...] [--secrets]
                       [--cache-dir DIR] [--session token|user] [--protocols h2,http/1.1|http/1.1|h2]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE_DIR = os.path.join(os.path.dirname(HERE), "tests", "service")
sys.path.insert(0, SERVICE_DIR)

from kivo_double.harness import start_double  # noqa: E402
from summary import curl_protocols, measure, medians, pair_ratio, protocols, replay_config, row  # noqa: E402

PAGE_SIZE = 100
# The test environment's API host, which the double's proxy serves.
API = "https://kivo-api.atlas.test"



def program_env(double, work):
    """The program's environment for a run against `double`: the caller's, less our own settings
    and proxies, with the double's proxy, no desktop, a session directory made under `work`, the
    file key provider and no update check."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("OSTREL_KIVO_", "KIVO_LOG", "TAVIK_LOG")) and k.lower() not in (
               "http_proxy", "https_proxy", "no_proxy")}
    env.update(double.proxy_env())
    env.update({"DISPLAY": "", "WAYLAND_DISPLAY": "",
                "OSTREL_KIVO_SESSION_DIR": os.path.join(work, "session"),
                "OSTREL_KIVO_KEY_PROVIDER": "fs", "OSTREL_KIVO_NO_UPDATE_CHECK": "1"})
    os.makedirs(env["OSTREL_KIVO_SESSION_DIR"])
    return env


def web_login(cli, env, double, user):
    """`kivo-cli login`: reads the address it prints and approves the fork for `user`."""
    proc = subprocess.Popen([cli, "login"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, bufsize=0)
    try:
        while True:
            line = proc.stdout.readline()
            if not line:
                raise RuntimeError(f"login ended before it printed an address: {proc.stderr.read()!r}")
            if line.startswith(b"https://"):
                break
        double.control.approve_fork(url=line.decode().rstrip("\n"), user=user)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if proc.returncode != 0:
        raise RuntimeError(f"login failed: {out!r} {err!r}")


def token_login(cli, env, double, user):
    """`kivo-cli login --pat` with the user's first personal access token."""
    text = double.user(user)["tokens"][0]["text"]
    r = subprocess.run([cli, "login", "--pat", text], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=120)
    if r.returncode != 0:
        raise RuntimeError(f"token login failed: {r.stdout!r} {r.stderr!r}")


def login_session(double, kind):
    """(uid, access token) of the session the login made, from the control port."""
    for s in reversed(double.control.sessions()):
        if s.get("kind") == kind and s.get("access_token") and "kivo" in s.get("scopes", []):
            return s["uid"], s["access_token"]
    raise RuntimeError(f"no {kind} session")


def curl_base(double, uid, token, config):
    lines = [f'header = "x-qz-uid: {uid}"', f'header = "Authorization: Bearer {token}"',
             f'cacert = "{double.ca_file}"', f'proxy = "{double.proxy_url}"', "silent", "show-error", "fail"]
    # The session's access token: readable by this user only.
    fd = os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("\n".join(lines) + "\n")


def page_url(double, share_id, since):
    query = {"PageSize": str(PAGE_SIZE)}
    if since:
        query["Since"] = since
    return f"{API}/kivo/v1/share/{share_id}/item?" + urllib.parse.urlencode(query)


def page_urls(double, share_id, config):
    """Every page's address, found by following `LastToken` once (not timed)."""
    urls, since = [], None
    while True:
        url = page_url(double, share_id, since)
        out = subprocess.run(["curl", "--config", config, url], check=True, capture_output=True).stdout
        items = json.loads(out)["Items"]
        urls.append(url)
        since = items.get("LastToken")
        if not since or len(items["RevisionsData"]) < PAGE_SIZE:
            return urls


def curl_run(urls, config, work, output_dir=None):
    """One curl process fetching every address in turn over one connection: measure()'s figures of
    the whole process, and the protocols it spoke. The answers are thrown away, or with
    `output_dir` each written to a file of its own there."""
    listing = os.path.join(work, "urls.conf")
    with open(listing, "w") as f:
        f.write('write-out = "%{http_version}\\n"\n')
        for i, u in enumerate(urls):
            output = os.path.join(output_dir, f"answer-{i}") if output_dir else "/dev/null"
            f.write(f'url = "{u}"\noutput = {json.dumps(output)}\n')
    result = measure(["curl", "--config", config, "--config", listing], peak=True)
    return result, curl_protocols(result[3])


def cli_listing(cli, env, share_id, *extra):
    """One `item list --output json` process: measure()'s figures and the number of items it printed."""
    result = measure([cli, "item", "list", "--share-id", share_id, "--output", "json", *extra], env, peak=True)
    return result, len(json.loads(result[3])["items"])


def ms(values):
    return ", ".join(f"{t * 1e3:.0f}" for t in values)


def scenario(sizes):
    """The bench scenario with one vault of each size (the first is the scenario's own 10,000)."""
    with open(os.path.join(SERVICE_DIR, "scenarios", "bench.json")) as f:
        sc = json.load(f)
    vaults = sc["users"][0]["vaults"]
    vaults[0]["generated_items"]["count"] = sizes[0]
    for size in sizes[1:]:
        vaults.append({"name": f"Bench {size}", "tokens": [{"token": "bench-token", "role": "3"}],
                       "generated_items": {"count": size, "name": f"Item {{i}} of {size}", "mix": "realistic"}})
    return sc


def measure_vault(args, double, env, work, config, share_id, size):
    """Every figure of one vault: the library's listing, the program's, curl's."""
    listed = subprocess.run([args.driver, share_id, str(args.runs)], env=env, capture_output=True, text=True)
    if listed.returncode != 0:
        raise RuntimeError(f"the listing failed ({listed.returncode}): {listed.stderr[-3000:]}")
    runs = [line.split() for line in listed.stdout.split("\n") if line.strip()]
    library = [float(r[0]) for r in runs]
    opened = {int(r[1]) for r in runs}
    summary_doc = [float(r[2]) for r in runs]
    full_doc = [float(r[3]) for r in runs]

    # The program itself, a fresh process each time (start-up, session, listing, printing). One run
    # first, not counted, so that every timed one finds the same warm file cache; the double's log
    # of it gives the requests curl makes again.
    double.control.clear_log()
    cli_listing(args.cli, env, share_id)
    asked = double.control.requests()
    ours_proto = protocols(asked)
    replay = os.path.join(work, "replay.conf")
    replayed = replay_config(asked, API, replay, [f'cacert = "{double.ca_file}"', f'proxy = "{double.proxy_url}"'])

    # Paired: each program run followed by one curl process making the same requests in turn over
    # one connection, and by one fetching the item pages alone.
    printed, fetched, pages_only, curl_proto = [], [], [], set()
    urls = None
    for _ in range(args.runs):
        printed.append(cli_listing(args.cli, env, share_id))
        result = measure(["curl", "--config", replay], peak=True)
        curl_proto.add(curl_protocols(result[3]))
        fetched.append(result)
        if urls is None:
            # The listing may have refreshed the session's tokens.
            uid, access = login_session(double, args.session)
            curl_base(double, uid, access, config)
            urls = page_urls(double, share_id, config)
        pages_only.append(curl_run(urls, config, work)[0])
    printed_secrets = [cli_listing(args.cli, env, share_id, "--show-secrets")[0] for _ in range(args.runs)] \
        if args.secrets else []

    lib = statistics.median(library)
    print(f"item listing of {size} items: {len(urls)} pages; library (items listed: "
          f"{', '.join(str(n) for n in sorted(opened))}) runs {ms(library)} ms")
    pw, pc, peer_peak = medians(fetched)
    page_wall = medians(pages_only)[0]
    print(f"item listing of {size} items: curl of the same {replayed} requests runs "
          f"{ms(r[0] for r in fetched)} ms; of the {len(urls)} pages alone median {page_wall * 1e3:.0f} ms")
    print(f"item listing of {size} items: library {lib * 1e3:.1f} ms, curl {pw * 1e3:.1f} ms, ratio {lib / pw:.2f}x")
    doc, full = statistics.median(summary_doc), statistics.median(full_doc)
    print(f"JSON document in the driver: summaries {doc * 1e3:.1f} ms ({doc / lib:.1%} of the listing), "
          f"with secrets {full * 1e3:.1f} ms ({full / lib:.1%})")
    for label, timed in (("item list --output json", printed),
                         ("item list --output json --show-secrets", [(r, None) for r in printed_secrets])):
        if not timed:
            continue
        whole = statistics.median(r[0] for r, _ in timed)
        counts = ", ".join(str(n) for n in sorted({n for _, n in timed if n is not None})) or "-"
        print(f"{label}: runs {ms(r[0] for r, _ in timed)} ms ({counts} items), median {whole * 1e3:.1f} ms, "
              f"{whole / lib:.2f}x the library listing")
    w, c, peak = medians([r for r, _ in printed])
    protocol = f"{ours_proto} / {'+'.join(sorted(curl_proto))}"
    ratio = pair_ratio([r for r, _ in printed], fetched)
    print(f"item list --output json of {size} items beside curl making the same requests in one process: wall "
          f"{w * 1e3:.0f} ms vs {pw * 1e3:.0f} ms ({ratio:.2f}x per pair), cpu {c * 1e3:.0f} ms vs "
          f"{pc * 1e3:.0f} ms ({c / pc if pc else float('inf'):.2f}x), peak memory {peak / 1e6:.1f} MB, "
          f"protocol {protocol}")
    row(f"item list --output json, {size:,} items", "kivo-cli", "curl, same requests", w, pw, c, pc, peak,
        peer_peak, protocol=protocol, runs=args.runs, ratio=ratio)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--items", default="10000", help="the vaults' sizes, comma-separated (one double holds all)")
    ap.add_argument("--secrets", action="store_true", help="also time --show-secrets")
    ap.add_argument("--cache-dir", default=None)
    ap.add_argument("--protocols", default="h2,http/1.1", choices=("h2,http/1.1", "http/1.1", "h2"),
                    help="what the double offers by ALPN (both by default, as the service does)")
    ap.add_argument("--session", choices=("token", "user"), default="token",
                    help="log in with the user's personal access token (default) or by web login")
    args = ap.parse_args()
    sizes = [int(n) for n in args.items.split(",")]

    double = start_double(scenario(sizes), cache_dir=args.cache_dir, protocols=args.protocols)
    try:
        with tempfile.TemporaryDirectory(prefix="item-list-bench-") as work:
            # A token login, or a web login (the script plays the browser), through the double's
            # proxy; the library and curl then both reach the API through that proxy.
            env = program_env(double, work)
            if args.session == "token":
                token_login(args.cli, env, double, "bench")
            else:
                web_login(args.cli, env, double, "bench")

            uid, access = login_session(double, args.session)
            config = os.path.join(work, "curl.conf")
            curl_base(double, uid, access, config)
            shares = subprocess.run(["curl", "--config", config, f"{API}/kivo/v1/share"],
                                    check=True, capture_output=True).stdout
            listed = {s["ShareID"] for s in json.loads(shares)["Shares"]}
            vaults = {v["content"]["name"]: v for v in double.control.data()["vaults"]}
            for i, size in enumerate(sizes):
                name = "Bench" if i == 0 else f"Bench {size}"
                share_id = next(s["id"] for s in vaults[name]["shares"] if s["id"] in listed)
                measure_vault(args, double, env, work, config, share_id, size)
    finally:
        double.stop()


if __name__ == "__main__":
    main()
