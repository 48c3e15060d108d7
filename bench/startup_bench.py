#!/usr/bin/python3
"""Start-up cost of kivo-cli beside programs that do the same small job, measured in one run.

Each command runs RUNS times in turn with its peer; for each the median wall time and the median
CPU time (user and system, from the child's resource usage) are reported, and the ratio of the two
medians; the wall ratio is the median of the ratios of the interleaved pairs; each pair is also a row of
the summary table. The peers: `oathtool --totp` for `totp generate`, a standalone password generator (pwgen)
and `keepassxc-cli generate` for `password generate random`, `/bin/true` for `--version`. A
benchmark: it asserts nothing.

    startup_bench.py KIVO_CLI [RUNS]
"""
import os
import shutil
import sys
import tempfile

from summary import measure, medians, pair_ratio, row

SECRET = "JBSWY3DPEHPK3PXP"  # base32 of "Hello!\xde\xad\xbe\xef"


def run_once(argv, env):
    """Wall and CPU seconds of one run; the output goes to /dev/null."""
    with open(os.devnull, "wb") as devnull:
        wall, cpu, _, _ = measure(argv, env, stdout=devnull)
    return wall, cpu, None


def ms(seconds):
    return f"{seconds * 1000:8.2f} ms"


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    kivo = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    peers = {name: shutil.which(name) for name in ("oathtool", "pwgen", "keepassxc-cli")}
    missing = [name for name, path in peers.items() if path is None]
    if missing:
        raise SystemExit(f"missing peers: {', '.join(missing)} (make bench installs them)")

    with tempfile.TemporaryDirectory(prefix="kivo-startup-bench-") as session_dir:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": session_dir,
               "OSTREL_KIVO_SESSION_DIR": session_dir, "OSTREL_KIVO_KEY_PROVIDER": "fs",
               "OSTREL_KIVO_NO_UPDATE_CHECK": "1", "OSTREL_KIVO_DISABLE_TELEMETRY": "1"}
        # The first run creates the local key and the database; every measured run finds them.
        run_once([kivo, "password", "generate", "random"], env)
        pairs = [
            ("totp generate SECRET", [kivo, "totp", "generate", SECRET],
             "oathtool --totp", [peers["oathtool"], "--totp", "--base32", SECRET]),
            ("password generate random --length 20", [kivo, "password", "generate", "random", "--length", "20"],
             "pwgen -s -y 20 1", [peers["pwgen"], "-s", "-y", "20", "1"]),
            ("password generate random --length 20", [kivo, "password", "generate", "random", "--length", "20"],
             "keepassxc-cli generate", [peers["keepassxc-cli"], "generate", "-L", "20", "-l", "-U", "-n", "-s"]),
            ("--version", [kivo, "--version"], "/bin/true", ["/bin/true"]),
        ]
        print(f"start-up, median of {runs} runs each")
        print(f"{'command':<36} {'wall':>11} {'cpu':>11}   {'peer':<30} {'wall':>11} {'cpu':>11}"
              f"   {'wall x':>7} {'cpu x':>7}")
        for name, argv, peer_name, peer_argv in pairs:
            # Interleaved, so that a change in the machine's load hits both alike.
            ours, theirs = [], []
            for _ in range(runs):
                ours.append(run_once(argv, env))
                theirs.append(run_once(peer_argv, env))
            w, c, peak = medians(ours)
            pw, pc, peer_peak = medians(theirs)
            ratio = pair_ratio(ours, theirs)
            print(f"{name:<36} {ms(w)} {ms(c)}   {peer_name:<30} {ms(pw)} {ms(pc)}"
                  f"   {ratio:7.2f} {c / pc if pc else float('inf'):7.2f}")
            row(name, "kivo-cli", peer_name, w, pw, c, pc, peak, peer_peak, runs=runs, ratio=ratio)


if __name__ == "__main__":
    main()
