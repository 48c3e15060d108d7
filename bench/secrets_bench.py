"""Benchmarks of `run` and `inject` against the service double. They report and assert nothing.

- `run` copying 199 MiB of child output in 100-byte lines with 100 secrets masked (and with
  `--no-masking`), beside `cat` of the same bytes through a pipe, paired runs in the same run; and
  `run` of a child that prints nothing (the cost of start-up and of the 100 resolutions) beside
  `true`. Medians of wall and CPU time and the peak memory, each a row of the summary.
- `inject` of a 10 MiB template holding 1,000 expressions that name 10 distinct references: the time,
  and the number of item fetches in the double's request log (one per item the references name).

Usage: secrets_bench.py KIVO_CLI"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "service"))

from kivo_double.harness import start_double  # noqa: E402
from summary import measure, medians, pair_ratio, protocols, row  # noqa: E402

SECRETS = 100
RUNS = 3
LINE = 100
OUTPUT_BYTES = 200 << 20
TEMPLATE_BYTES = 10 << 20
EXPRESSIONS = 1000
DISTINCT = 10


def secret(i):
    return f"secret-value-{i:03d}-" + "x" * (i % 7)


def client_env(session_dir, double):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KIVO_", "TAVIK_", "OSTREL_"))}
    env.update(double.env())
    env.update({"OSTREL_KIVO_SESSION_DIR": session_dir, "OSTREL_KIVO_KEY_PROVIDER": "fs",
                "OSTREL_KIVO_NO_UPDATE_CHECK": "1"})
    return env


def timed(argv, **kw):
    started = time.perf_counter()
    r = subprocess.run(argv, **kw)
    return time.perf_counter() - started, r


def main():
    kivo = sys.argv[1]
    double = start_double("data", protocols="h2,http/1.1")
    try:
        fields = [{"fieldName": f"s{i}", "hidden": {"content": secret(i)}} for i in range(SECRETS)]
        item = double.control.add_item("Personal", name="Bench secrets", type="login",
                                       login={"itemUsername": "bench", "password": "bench-password"},
                                       extra_fields=fields)
        vault = double.control.vault("Personal")
        share = next(s["id"] for s in vault["shares"] if s["kind"] == "token")
        token = double.user("alice")["tokens"][0]["text"]
        with tempfile.TemporaryDirectory() as work:
            env = client_env(os.path.join(work, "session"), double)
            subprocess.run([kivo, "login", "--pat", token], env=env, check=True, capture_output=True)
            refs = {f"BENCH_S{i}": f"kivo://{share}/{item['id']}/s{i}" for i in range(SECRETS)}

            # 200 MiB of 100-byte lines, one line in ten carrying one of the secrets.
            data_path = os.path.join(work, "output.txt")
            with open(data_path, "wb") as f:
                block = bytearray()
                n = 0
                while len(block) < (1 << 20):
                    body = f"line {n:08d} " + (f"[{secret(n % SECRETS)}] " if n % 10 == 0 else "")
                    block += (body + "." * (LINE - 1 - len(body)) + "\n").encode()
                    n += 1
                for _ in range(OUTPUT_BYTES // len(block)):
                    f.write(block)
            size = os.path.getsize(data_path)

            # Paired runs: each of ours followed by its peer's, medians of RUNS.
            run_env = {**env, **refs}
            rows = [("run -- cat", [kivo, "run", "--", "cat", data_path]),
                     ("run --no-masking -- cat", [kivo, "run", "--no-masking", "--", "cat", data_path]),
                     ("run -- true", [kivo, "run", "--", "true"])]
            peers = {"run -- true": ("true", ["true"])}
            cat = ("cat f | cat", ["sh", "-c", f"cat '{data_path}' | cat"])
            results = {name: ([], []) for name, _ in rows}
            with open(os.devnull, "wb") as null:
                for _ in range(RUNS):
                    for name, argv in rows:
                        ours, theirs = results[name]
                        ours.append(measure(argv, run_env, stdout=null, peak=True))
                        theirs.append(measure(peers.get(name, cat)[1], env, stdout=null, peak=True))
            double.control.clear_log()
            measure([kivo, "run", "--", "true"], run_env)
            protocol = protocols(double.control.requests())
            print(f"run: {size / (1 << 20):.0f} MiB in {LINE}-byte lines, {SECRETS} secrets masked, median of {RUNS}, "
                  f"protocol {protocol}")
            idle = medians(results["run -- true"][0])[0]
            for name, _ in rows:
                w, c, peak = medians(results[name][0])
                pw, pc, peer_peak = medians(results[name][1])
                peer = peers.get(name, cat)[0]
                ratio = pair_ratio(results[name][0], results[name][1])
                print(f"  {name:<24} {w:8.3f} s, cpu {c:6.3f} s   {peer:<12} {pw:8.3f} s, cpu {pc:6.3f} s   "
                      f"ratio {ratio:5.2f}")
                work_name = f"{name}, {size / (1 << 20):.0f} MiB, {SECRETS} secrets" if name != "run -- true" \
                    else f"run -- true, {SECRETS} secrets"
                row(work_name, "kivo-cli", peer, w, pw, c, pc, peak, peer_peak, protocol=protocol, runs=RUNS,
                    ratio=ratio)
            copy = medians(results["run -- cat"][0])[0] - idle
            cat_time = medians(results["run -- cat"][1])[0]
            print(f"  copying alone (run -- cat less run -- true) {copy:8.3f} s  ratio to cat {copy / cat_time:5.2f}")

            # 10 MiB template, 1,000 expressions over 10 distinct references.
            pieces = []
            filler = "#" * ((TEMPLATE_BYTES // EXPRESSIONS) - 80) + "\n"
            for i in range(EXPRESSIONS):
                pieces.append(f"{filler}value{i}={{{{ kivo://{share}/{item['id']}/s{i % DISTINCT} }}}}\n")
            template = "".join(pieces)
            double.control.clear_log()
            inject_time, r = timed([kivo, "inject"], env=env, input=template.encode(), capture_output=True)
            assert r.returncode == 0, r.stderr
            fetches = [e for e in double.control.requests(method="GET")
                       if e["path"] == f"/kivo/v1/share/{share}/item/{item['id']}"]
            print(f"inject: {len(template) / (1 << 20):.1f} MiB template, {EXPRESSIONS} expressions, "
                  f"{DISTINCT} distinct references")
            print(f"  time                    {inject_time:8.3f} s")
            print(f"  item fetches            {len(fetches):8d}    ({DISTINCT} distinct references)")
    finally:
        double.stop()


if __name__ == "__main__":
    main()
