#!/usr/bin/python3
"""One table of every benchmark row of a `make bench` run.

Each benchmark script measures a piece of work of the program beside a peer doing the same work,
and hands the figures to `row()`: it prints them as one machine-readable line and, when
KIVO_BENCH_ROWS names a file, appends the same line there. Run as a program, this gathers that
file into one table (work, ours, peer, ratio of wall times, ratio of CPU times, peak memory, the
protocol each side spoke, the machine's load as the row was written) and ends with the load. Reports, asserts nothing.

    summary.py ROWS_FILE

`measure()` is the one way the scripts time a whole process: wall time, CPU time (user and system
of the process and of the children it waited for, from wait4) and, when asked, peak resident memory.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

MARK = "bench-row: "
MIB = 1024 * 1024


def measure(argv, env=None, stdin=subprocess.DEVNULL, stdout=None, check=True, peak=False):
    """Runs argv to its end: (wall seconds, CPU seconds, peak resident bytes or None, standard
    output). The output is read through a pipe unless `stdout` (a file object or descriptor) is
    given, then it is None. With `peak`, the command runs under /usr/bin/time, whose small image
    forks it: a child forked from this interpreter would report the interpreter's size as its
    peak. A failing run raises, with the end of its standard error."""
    with tempfile.TemporaryFile() as err, tempfile.NamedTemporaryFile("r") as peak_file:
        if peak:
            argv = ["/usr/bin/time", "-q", "-f", "%M", "-o", peak_file.name, *argv]
        start = time.perf_counter()
        proc = subprocess.Popen(argv, env=env, stdin=stdin, stdout=subprocess.PIPE if stdout is None else stdout,
                                stderr=err)
        out = None
        if stdout is None:
            out = proc.stdout.read()
            proc.stdout.close()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        if check and proc.returncode != 0:
            err.seek(0)
            raise RuntimeError(f"{' '.join(argv[:6])} failed ({proc.returncode}): "
                               f"{err.read()[-3000:].decode(errors='replace')}")
        peak_bytes = int(peak_file.read().split()[-1]) * 1024 if peak else None
    return wall, usage.ru_utime + usage.ru_stime, peak_bytes, out


def medians(runs):
    """The medians of (wall, cpu) and the largest peak (None when not measured) of a list of
    measure() results."""
    peaks = [r[2] for r in runs if r[2] is not None]
    return (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs),
            max(peaks) if peaks else None)


def pair_ratio(ours, theirs):
    """The median of the wall-time ratios ours / peer of runs made in pairs (A B A B ...): the i-th
    run of each list is one pair, so that a change of the machine's load between pairs cancels
    out. Runs are measure() results or bare seconds."""
    def wall(r):
        return r[0] if isinstance(r, (tuple, list)) else r
    return statistics.median(wall(a) / wall(b) for a, b in zip(ours, theirs) if wall(b))


def load():
    """The machine's load average over the last minute."""
    return round(os.getloadavg()[0], 2)


def row(work, ours, peer, wall, peer_wall, cpu=None, peer_cpu=None, peak=None, peer_peak=None, protocol=None,
        runs=None, rate=None, ratio=None):
    """One row: `ours` and `peer` name the two commands; times in seconds (per operation where
    `rate` names the operation, e.g. "signatures"), peaks in bytes, `protocol` what each side
    spoke ("h2", "h2 / http/1.1"). `ratio` is the interleaved one (pair_ratio()) where the runs
    were made in pairs; the row also keeps the machine's load as it is written."""
    line = {k: v for k, v in dict(work=work, ours=ours, peer=peer, wall=wall, peer_wall=peer_wall, cpu=cpu,
                                  peer_cpu=peer_cpu, peak=peak, peer_peak=peer_peak, protocol=protocol,
                                  runs=runs, rate=rate, ratio=ratio, load=load()).items() if v is not None}
    text = MARK + json.dumps(line)
    print(text, flush=True)
    path = os.environ.get("KIVO_BENCH_ROWS")
    if path:
        with open(path, "a") as f:
            f.write(text + "\n")


SKIPPED_HEADERS = {"host", "content-length", "connection", "te", "user-agent", "accept-encoding", "cookie"}


def replay_config(entries, base, path, options=(), output_dir=None):
    """A curl config making the GET requests of `entries` (the double's log of what the program
    asked) again, in order, each to `base` + its path and query, with the headers of the program's
    last request (a token it refreshed is the one still valid). Every answer is thrown away, or
    with `output_dir` written to a file of its own there (for a program that writes what it
    fetched to a file), and curl prints the protocol of each (%{http_version}). `options` are
    further config lines (cacert, proxy, parallel). The file holds the session's access token:
    readable by this user only. Returns the number of requests written; only GETs are replayed."""
    gets = [e for e in entries if e["method"] == "GET"]
    headers = [(k, v) for k, v in gets[-1]["headers"] if k.lower() not in SKIPPED_HEADERS] if gets else []
    with os.fdopen(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write("silent\nshow-error\nfail\n")
        for line in options:
            f.write(line + "\n")
        for k, v in headers:
            f.write(f"header = {json.dumps(f'{k}: {v}')}\n")
        f.write('write-out = "%{http_version}\\n"\n')
        for i, e in enumerate(gets):
            query = ("?" + e["query_text"]) if e.get("query_text") else ""
            output = os.path.join(output_dir, f"answer-{i}") if output_dir else "/dev/null"
            f.write(f"url = {json.dumps(base + e['raw_path'] + query)}\noutput = {json.dumps(output)}\n")
    return len(gets)


def curl_protocols(out):
    """The protocols curl reported (write-out %{http_version}), as protocols() names them."""
    names = {"2": "h2", "1.1": "http/1.1", "3": "h3"}
    return "+".join(sorted({names.get(v, v) for v in out.decode().split()})) or "-"


def protocols(entries):
    """The protocols of logged requests of the double, e.g. "h2" or "h2+http/1.1"."""
    return "+".join(sorted({e["protocol"] for e in entries})) or "-"


def _time(seconds, rate):
    if rate:
        return f"{1 / seconds:,.0f} {rate}/s"
    if seconds >= 10:
        return f"{seconds:.1f} s"
    if seconds < 0.01:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e3:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"


def _side(r, prefix):
    text = _time(r[prefix + "wall"], r.get("rate"))
    if r.get(prefix + "cpu") is not None:
        text += f", {_time(r[prefix + 'cpu'], None)} CPU" + (" each" if r.get("rate") else "")
    return text


def _ratio(a, b):
    return f"{a / b:.2f}x" if a is not None and b else "-"


def table(rows):
    head = ("work", "ours", "peer", "wall x", "CPU x", "peak ours / peer", "protocol", "load")
    lines = []
    for r in rows:
        peak = "-"
        if r.get("peak") is not None:
            peak = f"{r['peak'] / MIB:.0f} / " + (f"{r['peer_peak'] / MIB:.0f}" if r.get("peer_peak") else "-") + " MiB"
        # The interleaved ratio where the runs were paired, else that of the medians.
        wall_x = f"{r['ratio']:.2f}x" if r.get("ratio") is not None else _ratio(r["wall"], r["peer_wall"])
        lines.append((r["work"], _side(r, ""), f"{r['peer']}: {_side(r, 'peer_')}",
                      wall_x, _ratio(r.get("cpu"), r.get("peer_cpu")), peak, r.get("protocol", "-"),
                      f"{r['load']:.2f}" if r.get("load") is not None else "-"))
    widths = [max(len(x[i]) for x in [head, *lines]) for i in range(len(head))]
    out = ["  ".join(h.ljust(w) for h, w in zip(head, widths)).rstrip(),
           "  ".join("-" * w for w in widths)]
    out += ["  ".join(c.ljust(w) for c, w in zip(line, widths)).rstrip() for line in lines]
    return "\n".join(out)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    rows = []
    with open(sys.argv[1]) as f:
        for line in f:
            if line.startswith(MARK):
                rows.append(json.loads(line[len(MARK):]))
    print(f"\nsummary of {len(rows)} rows (medians; wall x is the median of ours / peer per interleaved pair "
          "where the runs were paired, CPU x that of the medians; for a rate, time per operation; load: the "
          "machine's over the minute before the row)")
    print(table(rows))
    print("load: " + subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
