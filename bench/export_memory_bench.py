"""The memory of `kivo-cli export archive --include-attachments` for a vault with one large attachment
(200 MiB by default, uploaded through the program first): the export's peak resident memory beside the size
of the archive it wrote, plain and encrypted, each a fresh process against one double. Prints the peak, the
archive size and their ratio; reports, asserts nothing.

    export_memory_bench.py --cli KIVO_CLI [--size-mib M] [--cache-dir DIR]
"""
import argparse
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "service"))
sys.path.insert(0, HERE)

from kivo_double.harness import start_double  # noqa: E402
from item_list_bench import program_env, web_login  # noqa: E402
from summary import measure  # noqa: E402

MIB = 1024 * 1024
PASSWORD = "bench archive password"
SCENARIO = {
    "name": "export-memory-bench",
    "users": [{"name": "bench", "email": "bench@kivo.test", "password": "bench export memory password",
               "vaults": [{"name": "Files", "rotations": 1,
                           "items": [{"name": "Holder", "type": "note", "note": "holds the large file"}]}]}],
}


def measured(argv, env):
    """The peak resident memory of one run of the program, in bytes."""
    return measure(argv, env, peak=True)[2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--size-mib", type=int, default=200)
    ap.add_argument("--cache-dir", default=None)
    args = ap.parse_args()

    double = start_double(SCENARIO, cache_dir=args.cache_dir)
    try:
        with tempfile.TemporaryDirectory(prefix="export-memory-bench-") as work:
            env = program_env(double, work)
            env["ARCHIVE_PW"] = PASSWORD
            web_login(args.cli, env, double, "bench")

            vault = next(v for v in double.control.data()["vaults"] if v["content"]["name"] == "Files")
            share_id = next(s["id"] for s in vault["shares"] if s["owner"])
            item_id = vault["items"][0]["id"]
            source = os.path.join(work, "payload.bin")
            with open(source, "wb") as f:
                for _ in range(args.size_mib):
                    f.write(os.urandom(MIB))
            measured([args.cli, "item", "attachment", "upload", "--share-id", share_id, "--item-id", item_id,
                      "--file", source], env)
            os.unlink(source)

            rows = []
            for name, extra in (("plain", []), ("encrypted", ["--encrypt", "--password-env", "ARCHIVE_PW"])):
                archive = os.path.join(work, f"{name}.html")
                peak = measured([args.cli, "export", "archive", "--vault-name", "Files", "--include-attachments",
                                 *extra, "-o", archive], env)
                size = os.path.getsize(archive)
                os.unlink(archive)
                rows.append((name, peak, size))
    finally:
        double.stop()

    for name, peak, size in rows:
        print(f"export with a {args.size_mib} MiB attachment, {name}: peak memory {peak / MIB:.0f} MiB, "
              f"archive {size / MIB:.0f} MiB, peak / archive {peak / size:.2f}x (aim: at most 1.5x)")


if __name__ == "__main__":
    main()
