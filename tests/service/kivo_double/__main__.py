"""Runs the double: /usr/bin/python3 -m kivo_double --scenario basic --state-dir DIR [...]

When everything listens, the addresses are written as JSON to --ready-file (atomically) and to
standard output as one line. SIGTERM or SIGINT, or POST /shutdown on the control port, stop it.
"""
import argparse
import json
import os
import shutil
import signal
import sys
import tempfile

from .scenario import load_scenario
from .server import Double
from .tls import TestCa
from .world import PROTOCOL_MODES, World, protocols_of


def main(argv=None):
    p = argparse.ArgumentParser(prog="kivo_double")
    p.add_argument("--scenario", default="basic", help="scenario file, or a name under scenarios/")
    p.add_argument("--state-dir", help="where the test CA and certificates go (default: a temp dir)")
    p.add_argument("--cache-dir", default=os.environ.get("KIVO_DOUBLE_CACHE"),
                   help="cache of generated key material")
    p.add_argument("--api-port", type=int, default=0)
    p.add_argument("--proxy-port", type=int, default=0)
    p.add_argument("--control-port", type=int, default=0)
    p.add_argument("--intercept-domain", action="append",
                   help="only terminate TLS for hosts under this domain (default: every host)")
    p.add_argument("--protocols", choices=sorted(PROTOCOL_MODES),
                   help='what the API offers by ALPN: "h2,http/1.1" (the default, or the '
                        'scenario\'s "protocols"), "http/1.1" only or "h2" only')
    p.add_argument("--ready-file")
    args = p.parse_args(argv)

    # Until it serves, a stop request ends the start-up through the clean-up below.
    def stop_starting(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, stop_starting)
    signal.signal(signal.SIGINT, stop_starting)

    own_state = not args.state_dir
    state_dir = args.state_dir or tempfile.mkdtemp(prefix="kivo-double-")
    try:
        return serve(args, state_dir)
    finally:
        if own_state:
            shutil.rmtree(state_dir, ignore_errors=True)


def serve(args, state_dir):
    os.makedirs(state_dir, exist_ok=True)
    world = World(load_scenario(args.scenario), cache_dir=args.cache_dir)
    try:
        ca = TestCa(state_dir)
        double = Double(world, ca, args.api_port, args.proxy_port, args.control_port,
                        intercept=args.intercept_domain,
                        protocols=protocols_of(args.protocols) if args.protocols else None)
        double.start()
    except BaseException:
        world.close()
        raise

    info = double.describe()
    info["pid"] = os.getpid()
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(info, f)
        os.replace(tmp, args.ready_file)
    print(json.dumps({k: info[k] for k in ("api_url", "proxy_url", "control_url", "ca_file")}),
          flush=True)

    def on_signal(signum, frame):
        double.quit.set()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    while not double.quit.wait(0.5):
        pass
    double.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
