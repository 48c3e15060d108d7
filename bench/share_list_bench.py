#!/usr/bin/python3
"""`kivo-cli share list` over 100 vault shares against the service double, beside one curl process
making the same requests (as the double logged them: the listing, then the share keys, 20 at once
on one connection); and `kivo-cli info` of a stored token session beside curl making the requests
it makes. The double offers HTTP/2 and HTTP/1.1; each side's protocol is reported. A benchmark: it
reports and asserts nothing.

Every run of the program is a fresh token session (its own session directory), so that each one
fetches and opens all 100 share keys, as a first listing does. Both reach the double's
custom-environment address.

    share_list_bench.py KIVO_CLI [RUNS]
"""
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "service"))

from kivo_double.harness import default_cache_dir, start_double  # noqa: E402
from summary import curl_protocols, measure, medians, pair_ratio, protocols, replay_config, row  # noqa: E402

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


def kivo_env(double, session_dir):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": session_dir,
           "OSTREL_KIVO_SESSION_DIR": session_dir, "OSTREL_KIVO_KEY_PROVIDER": "fs",
           "OSTREL_KIVO_NO_UPDATE_CHECK": "1", "OSTREL_KIVO_DISABLE_TELEMETRY": "1", "NO_COLOR": "1"}
    env.update(double.env())
    return env


def user_env(double, session_dir):
    """What a user's shell hands the program: the caller's environment less the program's own
    settings, with only the session directory, the file key provider, no update check and the
    double's address set; telemetry left at its default."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("OSTREL_KIVO_", "KIVO_LOG", "TAVIK_LOG")) and k.lower() not in (
               "http_proxy", "https_proxy", "no_proxy")}
    env.update({"OSTREL_KIVO_SESSION_DIR": session_dir, "OSTREL_KIVO_KEY_PROVIDER": "fs",
                "OSTREL_KIVO_NO_UPDATE_CHECK": "1"})
    env.update(double.env())
    return env


def ms(seconds):
    return f"{seconds * 1000:8.1f} ms"


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    kivo = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    curl = shutil.which("curl")
    if curl is None:
        raise SystemExit("missing peer: curl (make bench installs it)")
    plain_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}

    # Both protocols offered, as the service does; each side picks by ALPN and the rows say which.
    double = start_double(SCENARIO, cache_dir=default_cache_dir(), protocols="h2,http/1.1")
    try:
        token = double.user("dana")["tokens"][0]["text"]
        with tempfile.TemporaryDirectory(prefix="kivo-share-bench-") as work:
            # What one listing of a fresh token session asks (not timed): curl makes the same requests,
            # the listing first, then the key requests IN_FLIGHT at once on one connection.
            first = os.path.join(work, "first")
            measure([kivo, "login", "--pat", token], kivo_env(double, first))
            double.control.clear_log()
            measure([kivo, "share", "list"], kivo_env(double, first))
            asked = double.control.requests()
            config = os.path.join(work, "share-list.conf")
            replayed = replay_config(asked, double.api_url, config, [
                f'cacert = "{double.ca_file}"', "parallel", "parallel-immediate", f"parallel-max = {IN_FLIGHT}"])

            # Every run of the program is a fresh token session, so that each one fetches and opens
            # all the share keys, as a first listing does; curl's run follows each.
            ours, theirs, requests, ours_proto, curl_proto = [], [], [], set(), set()
            for n in range(runs):
                session_dir = os.path.join(work, f"run-{n}")
                env = kivo_env(double, session_dir)
                measure([kivo, "login", "--pat", token], env)
                double.control.clear_log()
                result = measure([kivo, "share", "list"], env)
                assert result[3].decode().count("\n") == VAULTS
                logged = double.control.requests()
                requests.append(len(logged))
                ours_proto.add(protocols(logged))
                ours.append(result)
                peer = measure([curl, "--config", config], plain_env)
                curl_proto.add(curl_protocols(peer[3]))
                theirs.append(peer)

            # `info` of a stored token session, beside curl making the same requests; the program
            # runs with a user's default environment.
            env = user_env(double, os.path.join(work, "info"))
            measure([kivo, "login", "--pat", token], env)
            double.control.clear_log()
            measure([kivo, "info"], env)
            info_log = double.control.requests()
            info_paths = [e["path"] for e in info_log]
            info_config = os.path.join(work, "info.conf")
            replay_config(info_log, double.api_url, info_config, [f'cacert = "{double.ca_file}"'])
            info_ours, info_theirs, info_curl_proto = [], [], set()
            for _ in range(max(runs, 10)):
                info_ours.append(measure([kivo, "info"], env))
                peer = measure([curl, "--config", info_config], plain_env)
                info_curl_proto.add(curl_protocols(peer[3]))
                info_theirs.append(peer)
            double.control.clear_log()
            measure([kivo, "info"], env)
            info_proto = protocols(double.control.requests())
    finally:
        double.stop()

    iw, ic, ipeak = medians(info_ours)
    ipw, ipc, ipeer_peak = medians(info_theirs)
    info_protocol = f"{info_proto} / {'+'.join(sorted(info_curl_proto))}"
    print(f"info (stored token session, {len(info_paths)} request(s): {', '.join(info_paths)}), "
          f"median of {len(info_ours)}, protocol {info_protocol}")
    print(f"  kivo-cli info                       wall {ms(iw)}  cpu {ms(ic)}")
    print(f"  curl, the same requests             wall {ms(ipw)}  cpu {ms(ipc)}")
    info_ratio = pair_ratio(info_ours, info_theirs)
    print(f"  ratio                               wall {info_ratio:8.2f} x   cpu {ic / ipc:8.2f} x")
    row("info, token session", "kivo-cli info", "curl, same requests", iw, ipw, ic, ipc, ipeak, ipeer_peak,
        protocol=info_protocol, runs=len(info_ours), ratio=info_ratio)

    w, c, peak = medians(ours)
    pw, pc, peer_peak = medians(theirs)
    protocol = f"{'+'.join(sorted(ours_proto))} / {'+'.join(sorted(curl_proto))}"
    print(f"share list over {VAULTS} vault shares (token session, keys not yet stored), median of {runs}, "
          f"protocol {protocol}")
    print(f"  kivo-cli share list                 wall {ms(w)}  cpu {ms(c)}"
          f"  ({statistics.median(requests):.0f} requests)")
    print(f"  {f'curl, the same {replayed} requests':<36}wall {ms(pw)}  cpu {ms(pc)}  ({IN_FLIGHT} at once)")
    ratio = pair_ratio(ours, theirs)
    print(f"  ratio                               wall {ratio:8.2f} x   cpu {c / pc:8.2f} x")
    row(f"share list, {VAULTS} vaults", "kivo-cli share list", "curl, same requests", w, pw, c, pc, peak, peer_peak,
        protocol=protocol, runs=runs, ratio=ratio)


if __name__ == "__main__":
    main()
