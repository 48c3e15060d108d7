"""How many clear copies of each vault's share key a memory dump of a long-running process holds:
the built-in SSH agent (`ssh-agent start` over every vault of the user) after three signatures, and
`run` while its child sleeps (one secret reference resolved). Each process is dumped with gdb's
`gcore` twice: as gcore dumps by default, and with every mapping (the core-dump filter and the
no-dump marks ignored, as any reader with ptrace sees the memory). The share keys are the double's
own. Reports, asserts nothing; needs gdb and the right to attach (root, or ptrace_scope 0). A
process with more than 64 GiB mapped (a build with the address sanitizer, whose shadow memory is
terabytes) is not dumped: its mappings under 1 GiB are read in place from /proc/PID/mem instead.

    share_key_dump_bench.py --cli KIVO_CLI [--cache-dir DIR] [--dumps both|default]
"""
import argparse
import base64
import json
import mmap
import os
import signal
import socket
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
from ssh_agent_bench import (SIGN_REQUEST, SIGN_RESPONSE, logged_in_home, recv_exactly, ssh_string,  # noqa: E402
                             wait_for_socket)

SIGNATURES = 3
DUMPS = [("default", []),
         ("every mapping", ["-ex", "set use-coredump-filter off", "-ex", "set dump-excluded-mappings on"])]


def scenario(work):
    """alice with three vaults: two SSH keys in one, a login in another, a note in the third (two
    share key rotations there)."""
    keys = []
    for name in ("first", "second"):
        path = os.path.join(work, name)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path], check=True)
        with open(path) as f:
            private = f.read()
        with open(path + ".pub") as f:
            public = f.read().strip()
        keys.append((name, private, public))
    with open(os.path.join(SERVICE_DIR, "scenarios", "data.json")) as f:
        sc = json.load(f)
    sc["name"] = "sharekeydump"
    alice = next(u for u in sc["users"] if u["name"] == "alice")
    alice["vaults"] = [
        {"name": "Keys", "rotations": 1, "items": [
            {"name": name, "type": "sshKey", "sshKey": {"privateKey": private, "publicKey": public}}
            for name, private, public in keys]},
        {"name": "Secrets", "rotations": 1, "items": [
            {"name": "db", "type": "login", "login": {"itemUsername": "app", "password": "dump-bench-password"}}]},
        {"name": "Notes", "rotations": 2, "items": [{"name": "a note", "type": "note", "note": "n"}]}]
    return sc, keys


def share_keys(double):
    """{vault name: [raw share keys]} of alice's vaults."""
    out = {}
    for vault in double.control.data()["vaults"]:
        if vault["owner"] == "alice":
            out[vault["content"]["name"]] = [base64.b64decode(k["key"]) for k in vault["share_keys"]]
    return out


def user_share(double, vault_name):
    vault = double.control.vault(vault_name)
    return next(s["id"] for s in vault["shares"] if s["kind"] == "user" and s["user"] == "alice")


def readable_mappings(pid):
    """(start, end) of the readable mappings of `pid`."""
    out = []
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split()
            if fields[1].startswith("r"):
                start, end = (int(x, 16) for x in fields[0].split("-"))
                out.append((start, end))
    return out


def scanned_counts(pid, keys, dumps):
    """The counts of dump_counts read from /proc/PID/mem, every readable mapping under 1 GiB: a
    sanitizer build's shadow mappings are terabytes, too large for a dump file."""
    counts = {(dump, vault): 0 for dump, _ in dumps for vault in keys}
    longest = max(len(k) for raw in keys.values() for k in raw)
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for start, end in readable_mappings(pid):
            if end - start >= 1 << 30:
                continue
            at, tail = start, b""
            while at < end:
                size = min(64 << 20, end - at)
                try:
                    mem.seek(at)
                    chunk = mem.read(size)
                except OSError:
                    break
                data = tail + chunk
                for vault, raw_keys in keys.items():
                    found = sum(occurrences(data, k) for k in raw_keys)
                    for dump, _ in dumps:
                        counts[(dump, vault)] += found
                tail = data[-(longest - 1):]
                at += size
    return counts


def dump_counts(pid, keys, work, label, dumps):
    """{(dump, vault): copies of its share keys} from gcore dumps of `pid`."""
    if sum(end - start for start, end in readable_mappings(pid)) > 64 << 30:
        print(f"{label}: over 64 GiB mapped (a sanitizer build): memory read in place, not dumped")
        return scanned_counts(pid, keys, dumps)
    counts = {}
    for dump, options in dumps:
        prefix = os.path.join(work, f"{label}-{dump.replace(' ', '-')}")
        r = subprocess.run(["gdb", "-nx", "-batch", "-p", str(pid), *options, "-ex", f"gcore {prefix}"],
                           capture_output=True, text=True, timeout=300)
        core = prefix
        if not os.path.exists(core):
            raise RuntimeError(f"gcore of {pid} made no dump: {r.stdout[-2000:]} {r.stderr[-2000:]}")
        with open(core, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
            for vault, raw_keys in keys.items():
                counts[(dump, vault)] = sum(occurrences(data, k) for k in raw_keys)
        os.unlink(core)
    return counts


def occurrences(data, needle):
    """How often `needle` occurs in `data` (a mapped dump, which may be larger than memory)."""
    count, at = 0, data.find(needle)
    while at >= 0:
        count += 1
        at = data.find(needle, at + 1)
    return count


def sign(path, blob, times):
    request = bytes([SIGN_REQUEST]) + ssh_string(blob) + ssh_string(b"x" * 64) + struct.pack(">I", 0)
    with socket.socket(socket.AF_UNIX) as sock:
        sock.connect(path)
        for _ in range(times):
            sock.sendall(ssh_string(request))
            size = struct.unpack(">I", recv_exactly(sock, 4))[0]
            if recv_exactly(sock, size)[0] != SIGN_RESPONSE:
                raise RuntimeError("sign request refused")


def stop(proc):
    if proc is not None and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def children_of(pid):
    """The processes whose parent is `pid` (started from any of its threads)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def wait_for_child(pid, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if children_of(pid):
            return
        time.sleep(0.1)
    raise RuntimeError(f"{pid} started no child")


def report(label, counts, keys, dumps):
    for dump, _ in dumps:
        per_vault = ", ".join(f"{vault} {counts[(dump, vault)]}" for vault in keys)
        print(f"{label}, {dump} dump: clear share key copies per vault: {per_vault}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--cache-dir", default=None)
    ap.add_argument("--dumps", choices=("both", "default"), default="both")
    args = ap.parse_args()
    dumps = DUMPS if args.dumps == "both" else DUMPS[:1]

    with tempfile.TemporaryDirectory(prefix="share-key-dump-") as work:
        sc, ssh_keys = scenario(work)
        double = start_double(sc, cache_dir=args.cache_dir)
        agent = runner = None
        try:
            home, env = logged_in_home(args.cli, double, work)
            keys = share_keys(double)

            sock = os.path.join(home, ".ssh", "ostrel-kivo-agent")
            agent = subprocess.Popen([args.cli, "ssh-agent", "start", "--refresh-interval", "0"], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for_socket(sock, agent)
            blob = base64.b64decode(ssh_keys[0][2].split()[1])
            sign(sock, blob, SIGNATURES)
            report(f"ssh-agent after {SIGNATURES} signatures", dump_counts(agent.pid, keys, work, "agent", dumps),
                   keys, dumps)
            stop(agent)

            share = user_share(double, "Secrets")
            item = next(i["id"] for i in double.control.vault("Secrets")["items"])
            run_env = {**env, "DUMP_BENCH_SECRET": f"kivo://{share}/{item}/password"}
            runner = subprocess.Popen([args.cli, "run", "--", "sleep", "600"], env=run_env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for_child(runner.pid)
            report("run with its child asleep", dump_counts(runner.pid, keys, work, "run", dumps), keys, dumps)
        finally:
            stop(agent)
            if runner is not None and runner.poll() is None:
                # The child first: `run` ends with it.
                for child in children_of(runner.pid):
                    os.kill(child, signal.SIGTERM)
                stop(runner)
            double.stop()


if __name__ == "__main__":
    main()
