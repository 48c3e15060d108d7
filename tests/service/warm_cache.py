"""Fills the double's cache (KIVO_DOUBLE_CACHE) for every scenario under scenarios/.

The end-to-end test files run side by side, each with doubles of its own; with the key material
of their scenarios made once beforehand, they do not all make the same gpg keys at the same time.
"""
import concurrent.futures
import glob
import os
import sys

SERVICE_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, SERVICE_DIR)

from kivo_double import server  # noqa: E402,F401  (loads the routes in the order the double does)
from kivo_double.scenario import load_scenario  # noqa: E402
from kivo_double.world import World  # noqa: E402


def warm(name, cache_dir):
    World(load_scenario(name), cache_dir=cache_dir).close()
    return name


def main():
    cache_dir = os.environ.get("KIVO_DOUBLE_CACHE")
    if not cache_dir:
        print("KIVO_DOUBLE_CACHE is not set", file=sys.stderr)
        return 1
    os.makedirs(cache_dir, exist_ok=True)
    names = [os.path.splitext(os.path.basename(path))[0]
             for path in sorted(glob.glob(os.path.join(SERVICE_DIR, "scenarios", "*.json")))]
    # Side by side: each scenario's keys are made by a gpg of its own, and the slowest scenario
    # alone is what the tests that need the cache wait for.
    with concurrent.futures.ProcessPoolExecutor(max_workers=len(names)) as pool:
        for name in pool.map(warm, names, [cache_dir] * len(names)):
            print(f"cached scenario {name}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
