"""Time budgets that end while other requests are in flight: with every share-key GET held past the
30 s budget of a request, `vault list` (two vaults, and a hundred more) and `item view` of a
reference in fresh token sessions end as they do when a share key does not come, in several runs
side by side, without a crash and within their budgets and a margin for tearing down."""
# Some four minutes of waiting for budgets: it starts with the longest entries.
# ctest cost: 200
import subprocess
import tempfile
import time

import pytest

from conftest import KIVO_CLI, Cli, serve, token_login

KEY = r"/kivo/v1/share/[^/]+/key"
BUDGET = 30
# Each share-key GET is answered three budgets late: a run that waited for the answers instead of
# ending with its budgets would take three times as long as the bound allows.
HELD = 3 * BUDGET
# Starting and tearing down a sanitizer build and its connections around the budgets, on a loaded
# machine: half a budget.
MARGIN = BUDGET // 2
RUNS = 3

GRANT = [{"token": "plain", "role": "3"}]
SCENARIO = {
    "name": "budget",
    "users": [
        {"name": "alice", "email": "alice@kivo.test", "password": "alice budget password",
         "personal_access_tokens": [{"name": "plain"}],
         "vaults": [
             {"name": "Ops", "rotations": 1, "tokens": GRANT,
              "items": [{"name": "Router", "type": "login",
                         "login": {"itemUsername": "admin", "password": "router-secret"}}]},
             {"name": "Target", "rotations": 1, "tokens": GRANT},
         ]},
    ],
}


@pytest.fixture(scope="module")
def double(request):
    gen = serve(SCENARIO)
    d = next(gen)
    for i in range(request.param):
        d.control.add_vault("alice", name=f"Vault {i:03}", tokens=GRANT)
    yield d
    next(gen, None)


def fresh_sessions(double, count):
    """`count` token sessions that have read no share key yet, each in a directory of its own."""
    dirs = [tempfile.TemporaryDirectory() for _ in range(count)]
    clis = []
    for d in dirs:
        cli = Cli(d.name).using(double)
        token_login(cli, double)
        clis.append(cli)
    return dirs, clis


def run_side_by_side(clis, args, limit):
    """Runs `args` in every session at once; gives each run's (status, stdout, stderr) and the time
    the last one took."""
    start = time.monotonic()
    procs = [subprocess.Popen([KIVO_CLI, *args], env=cli.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE) for cli in clis]
    results = [p.communicate(timeout=limit + 60) for p in procs]
    return [(p.returncode, out, err) for p, (out, err) in zip(procs, results)], time.monotonic() - start


def waves(vaults):
    """How many budgets a listing of `vaults` spends when every share-key GET outlives its own:
    twenty GETs go out at once."""
    return -(-vaults // 20)


# The listing reports each share it cannot open and lists the others (here none opens, so it lists
# no vault); the reference's vault is not found.
EACH_SHARE = None
CASES = [
    ("two-vaults", 0, ("vault", "list"), 0, EACH_SHARE),
    ("two-vaults", 0, ("item", "view", "kivo://Ops/Router/password"), 1, b"Could not find vault Ops"),
    ("a-hundred-more", 100, ("vault", "list"), 0, EACH_SHARE),
]


@pytest.mark.parametrize("double,args,status,said", [c[1:] for c in CASES], indirect=["double"],
                         ids=[f"{c[0]}-{c[2][0]}-{c[2][1]}" for c in CASES])
def test_budgets_ending_with_share_key_gets_in_flight_end_in_time_without_a_crash(double, args, status, said):
    double.control.clear_faults()
    dirs, clis = fresh_sessions(double, RUNS)
    double.control.add_fault({"delay": HELD}, method="GET", path_re=KEY, times=None)
    shares = [s["id"] for v in double.control.data()["vaults"] for s in v["shares"] if s["token"] == "plain"]
    limit = waves(len(shares)) * BUDGET + MARGIN
    try:
        results, elapsed = run_side_by_side(clis, args, limit)
        for code, out, err in results:
            assert code == status, (code, err.decode())
            assert out == b"", out.decode()
            # Their budgets ended the share-key GETs, long before an answer.
            assert b"failed to send request: timed out" in err, err.decode()
            if said is EACH_SHARE:
                reported = [sid for sid in shares if f"Error opening share {sid}: ".encode() in err]
                assert reported == shares, err.decode()
            else:
                assert said in err, err.decode()
        assert elapsed < limit, elapsed
        assert double.control.faults()[0]["hits"] >= 2 * RUNS
    finally:
        double.control.clear_faults()
        for d in dirs:
            d.cleanup()
