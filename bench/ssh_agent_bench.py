"""Signatures per second through the built-in SSH agent (`kivo-cli ssh-agent start`, its keys loaded
from SSH-key items of a vault of the service double) beside OpenSSH's own `ssh-agent` holding the same
Ed25519 and RSA-3072 keys, in one run: one connection each, sign requests one after another as an SSH
client sends them (RSA with rsa-sha2-512), in turns of a fifth of --seconds each. Prints the median
rate of each, each agent's CPU time per signature, and their ratio. Reports, asserts nothing.

    ssh_agent_bench.py --cli KIVO_CLI [--seconds S] [--cache-dir DIR]
"""
import argparse
import base64
import json
import os
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE_DIR = os.path.join(os.path.dirname(HERE), "tests", "service")
sys.path.insert(0, SERVICE_DIR)
sys.path.insert(0, HERE)

from kivo_double.harness import start_double  # noqa: E402
from item_list_bench import web_login  # noqa: E402
from summary import row  # noqa: E402

SIGN_REQUEST, SIGN_RESPONSE = 13, 14
RSA_SHA2_512 = 0x04
ROUNDS = 5
KEYS = [("ed25519", ["-t", "ed25519"], 0), ("rsa-3072", ["-t", "rsa", "-b", "3072"], RSA_SHA2_512)]



def logged_in_home(cli, double, work):
    """A home and session directory under `work`, alice logged in there by web login: (home, env)."""
    home = os.path.join(work, "home")
    os.makedirs(home)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("OSTREL_KIVO_", "KIVO_LOG", "TAVIK_LOG", "SSH_")) and k.lower() not in (
               "http_proxy", "https_proxy", "no_proxy")}
    env.update(double.proxy_env())
    env.update({"DISPLAY": "", "WAYLAND_DISPLAY": "", "HOME": home,
                "OSTREL_KIVO_SESSION_DIR": os.path.join(work, "session"),
                "OSTREL_KIVO_KEY_PROVIDER": "fs", "OSTREL_KIVO_NO_UPDATE_CHECK": "1"})
    os.makedirs(env["OSTREL_KIVO_SESSION_DIR"])
    web_login(cli, env, double, "alice")
    return home, env

def ssh_string(b):
    return struct.pack(">I", len(b)) + b


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise RuntimeError("the agent closed the connection")
        data += chunk
    return data


def cpu_seconds(pid):
    """CPU time (user and system, every thread) the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sign_rate(path, blob, flags, seconds, pid):
    """Signatures per second over one connection for about `seconds`, and the agent's CPU seconds
    per signature."""
    request = bytes([SIGN_REQUEST]) + ssh_string(blob) + ssh_string(b"x" * 64) + struct.pack(">I", flags)
    frame = ssh_string(request)
    with socket.socket(socket.AF_UNIX) as sock:
        sock.connect(path)
        count, start, cpu = 0, time.perf_counter(), cpu_seconds(pid)
        while True:
            sock.sendall(frame)
            size = struct.unpack(">I", recv_exactly(sock, 4))[0]
            answer = recv_exactly(sock, size)
            if answer[0] != SIGN_RESPONSE:
                raise RuntimeError(f"sign request refused by {path}")
            count += 1
            elapsed = time.perf_counter() - start
            if elapsed >= seconds:
                return count / elapsed, (cpu_seconds(pid) - cpu) / count


def wait_for_socket(path, proc, timeout=60):
    deadline = time.time() + timeout
    while not os.path.exists(path):
        if proc.poll() is not None or time.time() > deadline:
            raise RuntimeError(f"no socket at {path}")
        time.sleep(0.1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--cache-dir", default=None)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="ssh-agent-bench-") as work:
        keys = []
        for name, options, flags in KEYS:
            path = os.path.join(work, name)
            subprocess.run(["ssh-keygen", "-q", *options, "-N", "", "-C", name, "-f", path], check=True)
            with open(path) as f:
                private = f.read()
            with open(path + ".pub") as f:
                public = f.read().strip()
            blob = base64.b64decode(public.split()[1])
            keys.append((name, path, private, public, blob, flags))

        with open(os.path.join(SERVICE_DIR, "scenarios", "data.json")) as f:
            sc = json.load(f)
        sc["name"] = "sshagentbench"
        alice = next(u for u in sc["users"] if u["name"] == "alice")
        alice["vaults"] = [{"name": "Keys", "rotations": 1, "items": [
            {"name": name, "type": "sshKey", "sshKey": {"privateKey": private, "publicKey": public}}
            for name, _, private, public, _, _ in keys]}]
        double = start_double(sc, cache_dir=args.cache_dir)
        ours = theirs = None
        try:
            home, env = logged_in_home(args.cli, double, work)

            our_socket = os.path.join(home, ".ssh", "ostrel-kivo-agent")
            ours = subprocess.Popen([args.cli, "ssh-agent", "start", "--vault-name", "Keys", "--refresh-interval", "0"],
                                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            wait_for_socket(our_socket, ours)
            their_socket = os.path.join(work, "ssh-agent.sock")
            theirs = subprocess.Popen(["ssh-agent", "-D", "-a", their_socket], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            wait_for_socket(their_socket, theirs)
            for _, path, _, _, _, _ in keys:
                subprocess.run(["ssh-add", "-q", path], env={**os.environ, "SSH_AUTH_SOCK": their_socket},
                               check=True, capture_output=True)

            # In turns, so that a change in the machine's load hits both alike; medians.
            for name, _, _, _, blob, flags in keys:
                mine, peer = [], []
                for _ in range(ROUNDS):
                    mine.append(sign_rate(our_socket, blob, flags, args.seconds / ROUNDS, ours.pid))
                    peer.append(sign_rate(their_socket, blob, flags, args.seconds / ROUNDS, theirs.pid))
                rate_ours, cpu_ours = (statistics.median(m[i] for m in mine) for i in (0, 1))
                rate_theirs, cpu_theirs = (statistics.median(m[i] for m in peer) for i in (0, 1))
                print(f"ssh agent sign {name}: kivo-cli {rate_ours:.0f}/s ({cpu_ours * 1e3:.2f} ms CPU each), "
                      f"ssh-agent {rate_theirs:.0f}/s ({cpu_theirs * 1e3:.2f} ms CPU each), "
                      f"ratio (ssh-agent / kivo-cli) {rate_theirs / rate_ours:.2f}x")
                row(f"ssh-agent, {name} signatures", "kivo-cli ssh-agent", "OpenSSH ssh-agent", 1 / rate_ours,
                    1 / rate_theirs, cpu_ours, cpu_theirs, runs=ROUNDS, rate="sig")
        finally:
            for proc in (ours, theirs):
                if proc is not None and proc.poll() is None:
                    proc.send_signal(signal.SIGTERM)
                    proc.wait(timeout=30)
            double.stop()


if __name__ == "__main__":
    main()
