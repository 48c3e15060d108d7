"""Listing a vault of 10,000 items from the service double: through the library (every page fetched
and every item opened, by item_list_driver) beside fetching the same 100 pages with curl, one
after another over one connection, and beside `kivo-cli item list --output json` of the same vault
(each a fresh process, without and with --show-secrets, its output read through a pipe). All in one
run against one double; prints the median of each and their ratios, and what writing the JSON
document costs inside the driver (the printing's own share of the listing). Reports, asserts
nothing. The session is made by the program's own login through
the double's proxy: with the user's personal access token (the default) or by web login
(--session user); curl goes through the same proxy with the same session.

    item_list_bench.py --cli KIVO_CLI --driver ITEM_LIST_DRIVER [--runs N] [--cache-dir DIR]
                       [--session token|user]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE_DIR = os.path.join(os.path.dirname(HERE), "tests", "service")
sys.path.insert(0, SERVICE_DIR)

from kivo_double.harness import start_double  # noqa: E402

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


def curl_run(urls, config, work):
    """One curl process fetching every page in turn over one connection; the sum of the transfer
    times it reports."""
    listing = os.path.join(work, "urls.conf")
    with open(listing, "w") as f:
        for u in urls:
            f.write(f'url = "{u}"\noutput = "/dev/null"\n')
    out = subprocess.run(["curl", "--config", config, "--config", listing, "-w", "%{time_total}\\n"],
                         check=True, capture_output=True, text=True).stdout
    return sum(float(t) for t in out.split())


def cli_listing(cli, env, share_id, *extra):
    """One `item list --output json` process: its wall time and the number of items it printed; its
    CPU seconds and peak resident memory (bytes) go to CLI_USAGE."""
    start = time.perf_counter()
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([cli, "item", "list", "--share-id", share_id, "--output", "json", *extra],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        out = proc.stdout.read()
        proc.stdout.close()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        took = time.perf_counter() - start
        if proc.returncode != 0:
            err.seek(0)
            raise RuntimeError(f"item list failed ({proc.returncode}): {err.read()[-3000:]!r}")
    CLI_USAGE.append((usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024))
    return took, len(json.loads(out)["items"])


CLI_USAGE = []


def ms(values):
    return ", ".join(f"{t * 1e3:.0f}" for t in values)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cache-dir", default=None)
    ap.add_argument("--session", choices=("token", "user"), default="token",
                    help="log in with the user's personal access token (default) or by web login")
    args = ap.parse_args()

    double = start_double("bench", cache_dir=args.cache_dir)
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
            share_id = json.loads(shares)["Shares"][0]["ShareID"]

            listed = subprocess.run([args.driver, share_id, str(args.runs)], env=env, capture_output=True,
                                    text=True)
            if listed.returncode != 0:
                raise RuntimeError(f"the listing failed ({listed.returncode}): {listed.stderr[-3000:]}")
            runs = [line.split() for line in listed.stdout.split("\n") if line.strip()]
            library = [float(r[0]) for r in runs]
            opened = {int(r[1]) for r in runs}
            summary_doc = [float(r[2]) for r in runs]
            full_doc = [float(r[3]) for r in runs]

            # The program itself, a fresh process each time (start-up, session, listing, printing).
            # One run first, not counted, so that every timed one finds the same warm file cache.
            cli_listing(args.cli, env, share_id)
            CLI_USAGE.clear()
            printed = [cli_listing(args.cli, env, share_id) for _ in range(args.runs)]
            printed_usage = list(CLI_USAGE)
            printed_secrets = [cli_listing(args.cli, env, share_id, "--show-secrets") for _ in range(args.runs)]

            # The listing may have refreshed the session's tokens.
            uid, access = login_session(double, args.session)
            curl_base(double, uid, access, config)
            urls = page_urls(double, share_id, config)
            cpu_before = os.times()
            fetched = [curl_run(urls, config, work) for _ in range(args.runs)]
            cpu_after = os.times()
            curl_cpu = ((cpu_after.children_user + cpu_after.children_system)
                        - (cpu_before.children_user + cpu_before.children_system)) / args.runs
    finally:
        double.stop()

    lib, raw = statistics.median(library), statistics.median(fetched)
    print(f"item listing: {len(urls)} pages; library (items listed: "
          f"{', '.join(str(n) for n in sorted(opened))}) runs {ms(library)} ms")
    print(f"item listing: curl runs {ms(fetched)} ms")
    print(f"item listing: library {lib * 1e3:.1f} ms, curl {raw * 1e3:.1f} ms, ratio {lib / raw:.2f}x")
    doc, full = statistics.median(summary_doc), statistics.median(full_doc)
    print(f"JSON document in the driver: summaries {doc * 1e3:.1f} ms ({doc / lib:.1%} of the listing), "
          f"with secrets {full * 1e3:.1f} ms ({full / lib:.1%})")
    for label, timed in (("item list --output json", printed),
                         ("item list --output json --show-secrets", printed_secrets)):
        whole = statistics.median(t for t, _ in timed)
        counts = ", ".join(str(n) for n in sorted({n for _, n in timed}))
        print(f"{label}: runs {ms(t for t, _ in timed)} ms ({counts} items), median {whole * 1e3:.1f} ms, "
              f"{whole / lib:.2f}x the library listing")
    whole = statistics.median(t for t, _ in printed)
    cpu = statistics.median(c for c, _ in printed_usage)
    peak = max(m for _, m in printed_usage)
    print(f"item list --output json beside curl fetching the same pages in one process: wall "
          f"{whole * 1e3:.0f} ms vs {raw * 1e3:.0f} ms ({whole / raw:.2f}x), cpu {cpu * 1e3:.0f} ms vs "
          f"{curl_cpu * 1e3:.0f} ms ({cpu / curl_cpu if curl_cpu else float('inf'):.2f}x), "
          f"peak memory {peak / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
