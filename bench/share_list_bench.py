#!/usr/bin/python3
"""`kivo-cli share list` over 100 vault shares against the service double, beside curl doing the
least the same answer needs: one share-list request, then one round of 20 concurrent share-key
requests; and `kivo-cli info` of a stored token session beside curl making the requests it makes.
The double speaks HTTP/1.1. A benchmark: it reports and asserts nothing.

Every run of the program is a fresh token session (its own session directory), so that each one
fetches and opens all 100 share keys, as a first listing does. The curl side uses a token session
of its own and the double's custom-environment address.

    share_list_bench.py KIVO_CLI [RUNS]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "service"))

from kivo_double.harness import default_cache_dir, start_double  # noqa: E402

VAULTS = 100
IN_FLIGHT = 20
TOKEN = "bench-reader"

SCENARIO = {
    "name": "share-list-bench",
    "users": [{
        "name": "dana",
        "email": "dana@kivo.test",
        "password": "dana bench password",
        "personal_access_tokens": [{"name": TOKEN}],
        "vaults": [{"name": f"Vault {i:03}", "rotations": 1, "tokens": [{"token": TOKEN, "role": "3"}]}
                   for i in range(VAULTS)],
    }],
}


def timed(argv, env):
    """Wall seconds of one run, and its output."""
    start = time.perf_counter()
    proc = subprocess.run(argv, env=env, capture_output=True)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(argv[:3])} failed ({proc.returncode}): {proc.stderr.decode(errors='replace')}")
    return wall, proc.stdout


def child_cpu():
    """CPU seconds (user and system) of the children waited for so far."""
    usage = os.times()
    return usage.children_user + usage.children_system


def run_measured(argv, env):
    """Wall and CPU seconds of one run, and its output."""
    cpu_before = child_cpu()
    wall, out = timed(argv, env)
    return wall, child_cpu() - cpu_before, out


def kivo_env(double, session_dir):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": session_dir,
           "OSTREL_KIVO_SESSION_DIR": session_dir, "OSTREL_KIVO_KEY_PROVIDER": "fs",
           "OSTREL_KIVO_NO_UPDATE_CHECK": "1", "OSTREL_KIVO_DISABLE_TELEMETRY": "1", "NO_COLOR": "1"}
    env.update(double.env())
    return env


def curl_round(double, curl, uid, access_token, share_ids):
    """One listing request, then one round of IN_FLIGHT concurrent key requests: two curl runs."""
    base = double.api_url + "/api"
    headers = ["-H", f"x-qz-uid: {uid}", "-H", f"Authorization: Bearer {access_token}"]
    common = [curl, "-s", "-f", "-o", "/dev/null", "--cacert", double.ca_file, *headers]
    listing = [*common, f"{base}/kivo/v1/share"]
    keys = [curl, "-s", "-f", "--cacert", double.ca_file, *headers, "--parallel", "--parallel-immediate",
            "--parallel-max", str(IN_FLIGHT)]
    for sid in share_ids[:IN_FLIGHT]:
        keys += ["-o", "/dev/null", f"{base}/kivo/v1/share/{sid}/key?Page=0&PageSize=100"]
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    w1, c1, _ = run_measured(listing, env)
    w2, c2, _ = run_measured(keys, env)
    return w1 + w2, c1 + c2


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    kivo = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    curl = shutil.which("curl")
    if curl is None:
        raise SystemExit("missing peer: curl (make bench installs it)")

    double = start_double(SCENARIO, cache_dir=default_cache_dir())
    try:
        token = double.user("dana")["tokens"][0]["text"]
        api = double.api()
        r = api.request("POST", "/account/v4/personal-access-token/session", body={"Token": token.split("::")[0]}, auth=False)
        session = r.json()["Session"]
        api.use(session["SessionUID"], session["AccessToken"])
        shares = api.request("GET", "/kivo/v1/share").json()["Shares"]
        share_ids = [s["ShareID"] for s in shares]
        assert len(share_ids) == VAULTS, len(share_ids)

        ours, theirs, requests = [], [], []
        for _ in range(runs):
            with tempfile.TemporaryDirectory(prefix="kivo-share-bench-") as session_dir:
                env = kivo_env(double, session_dir)
                timed([kivo, "login", "--pat", token], env)
                double.control.clear_log()
                wall, cpu, out = run_measured([kivo, "share", "list"], env)
                assert out.decode().count("\n") == VAULTS
                requests.append(len(double.control.requests()))
                ours.append((wall, cpu))
            theirs.append(curl_round(double, curl, session["SessionUID"], session["AccessToken"], share_ids))

        def med(pairs, i):
            return statistics.median(p[i] for p in pairs)

        # `info` of a stored token session (one request), beside curl making the same requests.
        info_ours, info_theirs, info_paths = [], [], []
        with tempfile.TemporaryDirectory(prefix="kivo-info-bench-") as session_dir:
            env = kivo_env(double, session_dir)
            timed([kivo, "login", "--pat", token], env)
            double.control.clear_log()
            timed([kivo, "info"], env)
            info_paths = [e["path"] for e in double.control.requests()]
            headers = ["-H", f"x-qz-uid: {session['SessionUID']}", "-H", f"Authorization: Bearer {session['AccessToken']}"]
            curl_argv = [curl, "-s", "--cacert", double.ca_file, *headers]
            for path in info_paths:
                curl_argv += ["-o", "/dev/null", f"{double.api_url}/api{path}"]
            plain_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
            for _ in range(max(runs, 10)):
                info_ours.append(run_measured([kivo, "info"], env)[:2])
                info_theirs.append(run_measured(curl_argv, plain_env)[:2])
        iw, ic, ipw, ipc = med(info_ours, 0), med(info_ours, 1), med(info_theirs, 0), med(info_theirs, 1)
        print(f"info (stored token session, {len(info_paths)} request(s): {', '.join(info_paths)}), "
              f"median of {len(info_ours)}")
        print(f"  kivo-cli info                       wall {iw * 1000:8.1f} ms  cpu {ic * 1000:8.1f} ms")
        print(f"  curl, the same requests             wall {ipw * 1000:8.1f} ms  cpu {ipc * 1000:8.1f} ms")
        print(f"  ratio                               wall {iw / ipw:8.2f} x   cpu {ic / ipc:8.2f} x")

        w, c, pw, pc = med(ours, 0), med(ours, 1), med(theirs, 0), med(theirs, 1)
        print(f"share list over {VAULTS} vault shares (token session, keys not yet stored), median of {runs}")
        print(f"  kivo-cli share list                 wall {w * 1000:8.1f} ms  cpu {c * 1000:8.1f} ms"
              f"  ({statistics.median(requests):.0f} requests)")
        print(f"  curl: 1 listing + {IN_FLIGHT} keys at once     wall {pw * 1000:8.1f} ms  cpu {pc * 1000:8.1f} ms")
        print(f"  ratio                               wall {w / pw:8.2f} x   cpu {c / pc:8.2f} x")
    finally:
        double.stop()


if __name__ == "__main__":
    main()
