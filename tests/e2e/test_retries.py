"""What the service did is what the user is told, against the double's faults on both protocols: a
write that the service applied and then answered 502 is not sent again (one object, the 502
reported); a GOAWAY, a refused stream, a reset stream or a connection cut with many share-key GETs
in flight is survived whole; a request that fails so on every attempt goes again twice at once and
then only as the back-off allows, and fails with its own failure; an answer body without end stops
the command with the size error while its memory stays small."""
import json
import os
import re
import resource
import subprocess
import time

import pytest

from conftest import Cli, NO_DESKTOP, serve, token_login, web_login

ENV = {**NO_DESKTOP, "NO_COLOR": "1"}
KEY = r"/kivo/v1/share/[^/]+/key"
ANY_READ = r"/kivo/v1/.+"  # the first GET of a run meets the fault, whatever the run keeps in its database
SIZE_ERROR = "Response body of more than 67108864 bytes"

SCENARIO = {
    "name": "retries",
    "users": [
        {"name": "alice", "email": "alice@kivo.test", "password": "alice retry password",
         "personal_access_tokens": [{"name": "lister"}],
         "vaults": [
             {"name": "Ops", "rotations": 1,
              "items": [{"name": "Router", "type": "login",
                         "login": {"itemUsername": "admin", "password": "router-secret"}}]},
             {"name": "Target", "rotations": 1},
         ]},
        {"name": "bob", "email": "bob@kivo.test", "password": "bob retry password"},
    ],
}


def login(double, tmp_path_factory):
    cli = Cli(str(tmp_path_factory.mktemp("session"))).using(double, proxy=True)
    code, _, err, _ = web_login(cli, double, "alice")
    assert code == 0, err
    return cli


@pytest.fixture(scope="module", params=["h2", "http/1.1"])
def double(request):
    yield from serve(SCENARIO, protocols=request.param)


@pytest.fixture(scope="module")
def alice(double, tmp_path_factory):
    return login(double, tmp_path_factory)


@pytest.fixture(scope="module")
def h2_double():
    """For the faults that only HTTP/2 has (GOAWAY, RST_STREAM)."""
    yield from serve(SCENARIO, protocols="h2")


@pytest.fixture(scope="module")
def h2_alice(h2_double, tmp_path_factory):
    return login(h2_double, tmp_path_factory)


def run(cli, *args, env=None):
    return cli.run(*args, env={**ENV, **(env or {})}, timeout=180)


def vault(double, name):
    return next(v for v in double.control.data()["vaults"] if v["content"] and v["content"]["name"] == name)


def share_id(double, name):
    return next(s["id"] for s in vault(double, name)["shares"] if s["user"] == "alice" and s["kind"] == "user")


def titled(double, vault_name, title):
    return [i for i in vault(double, vault_name)["items"]
            if i["content"] and i["content"]["metadata"]["name"] == title]


def sent(double, method, path_re):
    import re
    return [r for r in double.control.requests(method=method) if re.fullmatch(path_re, r["path"])]


def failed_with_502(r):
    err = r.stderr.decode()
    assert r.returncode == 1, (r.returncode, r.stdout, err)
    assert "502" in err, err
    return err


# Every kind of create: the command, the write's path, and how many objects the double holds after.
CREATES = [
    ("item", ["item", "create", "note", "--vault-name", "Ops", "--title", "AC", "--note", "x"],
     "POST", r"/kivo/v1/share/[^/]+/item", lambda d: len(titled(d, "Ops", "AC"))),
    ("folder", ["folder", "create", "--vault-name", "Ops", "--name", "FC"],
     "POST", r"/kivo/v1/share/[^/]+/folder", lambda d: len([f for f in vault(d, "Ops")["folders"]
                                                            if f["name"] == "FC"])),
    ("vault", ["vault", "create", "--name", "VC"],
     "POST", r"/kivo/v1/vault", lambda d: len([v for v in d.control.data()["vaults"]
                                               if v["content"] and v["content"]["name"] == "VC"])),
    ("invite", ["vault", "share", "--vault-name", "Target", "bob@kivo.test", "--role", "viewer"],
     "POST", r"/kivo/v1/share/[^/]+/invite/batch",
     lambda d: len(d.control.call("GET", "/data/invites/pending"))),
    ("token", ["pat", "create", "--name", "PC", "--expiration", "1d"],
     "POST", r"/account/v4/personal-access-token",
     lambda d: len([t for t in d.control.call("GET", "/data/tokens")["created"] if t.get("name") == "PC"])),
]


@pytest.mark.parametrize("kind,args,method,path_re,count", CREATES, ids=[c[0] for c in CREATES])
def test_a_create_applied_then_answered_502_makes_one_object_and_reports_the_502(
        alice, double, kind, args, method, path_re, count):
    double.control.clear_faults()
    before = count(double)
    double.control.add_fault({"apply": True, "status": 502}, method=method, path_re=path_re)
    failed_with_502(run(alice, *args))
    writes = sent(double, method, path_re)
    assert [w.get("applied") for w in writes] == [True], "the applied write went out again"
    assert count(double) == before + 1


def test_changes_applied_then_answered_502_report_the_502_not_the_refusal_of_a_retry(alice, double):
    double.control.clear_faults()
    sid, target = share_id(double, "Ops"), share_id(double, "Target")
    cases = []
    for title in ("Updated", "Deleted", "Moved"):
        double.control.add_item("Ops", name=title, type="login", login={"itemUsername": "u", "password": "p"})
    items = {t: titled(double, "Ops", t)[0]["id"] for t in ("Updated", "Deleted", "Moved")}
    cases = [
        (["item", "update", "--share-id", sid, "--item-id", items["Updated"], "--field", "password=new"],
         "PUT", rf"/kivo/v1/share/{sid}/item/{items['Updated']}"),
        (["item", "delete", "--share-id", sid, "--item-id", items["Deleted"]], "DELETE", rf"/kivo/v1/share/{sid}/item"),
        (["item", "move", "--from-share-id", sid, "--item-id", items["Moved"], "--to-share-id", target],
         "PUT", rf"/kivo/v1/share/{sid}/item/share"),
    ]
    for args, method, path_re in cases:
        double.control.add_fault({"apply": True, "status": 502}, method=method, path_re=path_re)
        err = failed_with_502(run(alice, *args))
        for refusal in ("NotLatestRevision", "NotExists", "422"):
            assert refusal not in err, (args, err)
        assert [w.get("applied") for w in sent(double, method, path_re)] == [True], args
        double.control.clear_faults()


def fresh_many_vaults(serve_args, tmp_path_factory):
    """A double of its own whose alice has 102 vaults, 100 of them made after her login (their
    share keys are fetched by the next listing, twenty at a time)."""
    double = next(serve_args)
    cli = login(double, tmp_path_factory)
    for i in range(100):
        double.control.add_vault("alice", name=f"Vault {i:03}")
    names = sorted(v["content"]["name"] for v in double.control.data()["vaults"]
                   if any(s["user"] == "alice" for s in v["shares"]))
    assert len(names) == 102
    return double, cli, names


@pytest.fixture
def many(request, tmp_path_factory):
    gen = serve(SCENARIO, protocols=request.param)
    double, cli, names = fresh_many_vaults(gen, tmp_path_factory)
    yield double, cli, names
    next(gen, None)


def listed_vault_names(r):
    assert r.returncode == 0, r.stderr.decode()
    return sorted(v["name"] for v in json.loads(r.stdout)["vaults"])


@pytest.mark.parametrize("many", ["h2", "http/1.1"], indirect=True)
def test_a_cut_with_twenty_share_key_gets_in_flight_still_lists_every_vault(many):
    double, cli, names = many
    # The eleventh share-key GET is held, so that the others pile up beside it, and then cut.
    double.control.add_fault({"delay": 0.5, "cut": True}, method="GET", path_re=KEY, skip=10)
    double.control.add_fault({"delay": 0.2}, method="GET", path_re=KEY, times=None)
    r = run(cli, "vault", "list", "--output", "json")
    assert listed_vault_names(r) == names
    assert double.control.faults()[0]["hits"] > 10, "the cut came"


@pytest.fixture(scope="module")
def token_vaults():
    """A double of its own (HTTP/2) whose alice has a token that reads 100 vaults: each fresh
    token session fetches their share keys at its first listing, twenty at a time."""
    gen = serve(SCENARIO, protocols="h2")
    double = next(gen)
    names = [f"Vault {i:03}" for i in range(100)]
    for name in names:
        double.control.add_vault("alice", name=name, tokens=[{"token": "lister", "role": "3"}])
    yield double, names
    next(gen, None)


@pytest.mark.parametrize("attempt", [1, 2, 3], ids=["run-1", "run-2", "run-3"])
@pytest.mark.parametrize("goaways", [
    [{"goaway": "after", "last_stream_id": 0, "delay": 0.3}],
    [{"goaway": "after", "last_stream_id": 3, "delay": 0.3}],
    # A graceful shutdown: a GOAWAY naming the highest stream, then one naming a lower one.
    [{"goaway": "after", "delay": 0.3}, {"goaway": "after", "last_stream_id": 1, "delay": 0.3}],
], ids=["last-0", "last-3", "two-step"])
def test_a_goaway_below_twenty_share_key_gets_in_flight_still_lists_every_vault(
        token_vaults, tmp_path_factory, goaways, attempt):
    double, names = token_vaults
    double.control.clear_faults()
    cli = Cli(str(tmp_path_factory.mktemp("token"))).using(double)
    token_login(cli, double, user="alice")
    # The eleventh share-key GET (and the twelfth) answers, then sends its GOAWAY while the others
    # are held beside it: every stream above the last one named goes again on a new connection.
    for action in goaways:
        double.control.add_fault(action, method="GET", path_re=KEY, skip=10)
    double.control.add_fault({"delay": 0.3}, method="GET", path_re=KEY, times=None)
    r = run(cli, "vault", "list", "--output", "json")
    faults = double.control.faults()
    double.control.clear_faults()
    assert listed_vault_names(r) == names
    assert all(f["hits"] > 10 for f in faults[:len(goaways)]), "the GOAWAYs came"


@pytest.mark.parametrize("many", ["h2"], indirect=True)
@pytest.mark.parametrize("goaway", [
    {"goaway": "after", "last_stream_id": 3},
    {"goaway": "before"},   # in place of the first share-key answer: it and the streams above go again
], ids=["after", "before"])
def test_a_goaway_at_the_first_share_key_answer_lets_share_list_finish_whole(many, goaway):
    double, cli, names = many
    double.control.add_fault(goaway, method="GET", path_re=KEY)
    double.control.add_fault({"delay": 0.2}, method="GET", path_re=KEY, times=None)
    r = run(cli, "share", "list")
    out = r.stdout.decode()
    assert r.returncode == 0, r.stderr.decode()
    assert "ERROR" not in out, r.stderr.decode()
    assert all(name in out for name in names), out
    assert len(out.splitlines()) == 102


@pytest.mark.parametrize("action", [
    {"goaway": "after", "last_stream_id": 3},
    {"goaway": "before"},
    {"reset": "REFUSED_STREAM"},
], ids=["goaway-after", "goaway-before", "refused-stream"])
def test_a_reference_is_read_across_a_goaway_or_a_refused_stream(h2_alice, h2_double, action):
    alice, double = h2_alice, h2_double
    double.control.clear_faults()
    double.control.add_fault(action, method="GET", path_re=ANY_READ)
    r = run(alice, "item", "view", "kivo://Ops/Router/password")
    assert (r.returncode, r.stdout) == (0, b"router-secret\n"), r.stderr.decode()
    assert double.control.faults()[0]["hits"] >= 1


@pytest.mark.parametrize("code", ["INTERNAL_ERROR", "CANCEL"])
def test_a_get_whose_stream_is_reset_goes_again(h2_alice, h2_double, code):
    alice, double = h2_alice, h2_double
    double.control.clear_faults()
    double.control.add_fault({"reset": code}, method="GET", path_re=ANY_READ)
    r = run(alice, "item", "view", "kivo://Ops/Router/password")
    assert (r.returncode, r.stdout) == (0, b"router-secret\n"), r.stderr.decode()
    assert double.control.faults()[0]["hits"] >= 2, "the reset came and the GET went again"


def test_a_create_whose_stream_is_reset_with_internal_error_is_not_sent_again(h2_alice, h2_double):
    alice, double = h2_alice, h2_double
    double.control.clear_faults()
    path_re = r"/kivo/v1/share/[^/]+/item"
    before = len(titled(double, "Ops", "Reset once"))
    double.control.add_fault({"reset": "INTERNAL_ERROR", "apply": True}, method="POST", path_re=path_re)
    r = run(alice, "item", "create", "note", "--vault-name", "Ops", "--title", "Reset once", "--note", "x")
    assert r.returncode == 1, (r.stdout, r.stderr.decode())
    assert "INTERNAL_ERROR" in r.stderr.decode(), r.stderr.decode()
    assert len(titled(double, "Ops", "Reset once")) == before + 1
    assert [w.get("reset") for w in sent(double, "POST", path_re)][-1:] == [2]
    assert double.control.faults()[0]["hits"] == 1, "the reset create went out again"


def test_a_refused_create_goes_out_again_and_makes_one_object(h2_alice, h2_double):
    alice, double = h2_alice, h2_double
    double.control.clear_faults()
    path_re = r"/kivo/v1/share/[^/]+/item"
    before = len(titled(double, "Ops", "Refused once"))
    double.control.add_fault({"reset": "REFUSED_STREAM"}, method="POST", path_re=path_re)
    r = run(alice, "item", "create", "note", "--vault-name", "Ops", "--title", "Refused once", "--note", "x")
    assert r.returncode == 0, r.stderr.decode()
    assert len(titled(double, "Ops", "Refused once")) == before + 1
    assert [w.get("reset") for w in sent(double, "POST", path_re)][-2:] == [7, None]


SHARES = "/kivo/v1/share"
BACKED_OFF = "backing off before retrying request error="
WARN = {"TAVIK_LOG_LEVEL": "warn", "KIVO_LOG_LEVEL": "warn"}
# A request's budget, and the default back-off's delays before it: 1 s, 2 s and 4 s, each with a
# random part below 3 s.
BUDGET = 30
BACKOFF = (1, 2, 4)
JITTER = 3
UNITS = {"s": 1, "ms": 1e-3, "µs": 1e-6, "ns": 1e-9}


def backoff_delays(err):
    """The delays, in seconds, of the back-off lines in `err` ("delay=2.5s", "delay=150ms")."""
    return [float(n) * UNITS[u] for n, u in re.findall(re.escape(BACKED_OFF) + r".* delay=([0-9.]+)(s|ms|µs|ns) ", err)]


def sent_six_times_failing_with(cli, double, action, text):
    """`share list` with every attempt of its share listing meeting `action`: two resends at once,
    three after back-off waits, then the failure's own text well within the budget."""
    double.control.clear_faults()
    double.control.add_fault(action, method="GET", path=SHARES, times=None)
    start = time.monotonic()
    r = run(cli, "share", "list", env=WARN)
    took = time.monotonic() - start
    hits = double.control.faults()[0]["hits"]
    double.control.clear_faults()
    err = r.stderr.decode()
    assert r.returncode == 1, err
    assert hits == 6, err
    delays = backoff_delays(err)
    assert len(delays) == 3, err
    assert all(base <= d < base + JITTER for base, d in zip(BACKOFF, delays)), (delays, err)
    assert text in err, err
    assert "timed out" not in err, err
    # It waited the delays it chose and then handed the failure back, at most 16 s in: a run that
    # spent the budget would take its 30 s.
    assert sum(delays) <= took < BUDGET, (took, delays, "the budget was spent")


def test_a_get_cut_on_every_attempt_goes_six_times_and_fails_with_the_cut(alice, double):
    sent_six_times_failing_with(alice, double, {"cut": True}, "connection closed before message completed")


def test_a_get_refused_on_every_attempt_goes_six_times_and_fails_with_the_refusal(h2_alice, h2_double):
    sent_six_times_failing_with(h2_alice, h2_double, {"reset": "REFUSED_STREAM"}, "connection reset by peer")


def fails_a_few_times(cli, double, action, times, backoffs):
    double.control.clear_faults()
    double.control.add_fault(action, method="GET", path=SHARES, times=times)
    r = run(cli, "share", "list", env=WARN)
    err = r.stderr.decode()
    assert r.returncode == 0, err
    assert "Ops" in r.stdout.decode()
    assert double.control.faults()[0]["hits"] == times + 1, err
    assert err.count(BACKED_OFF) == backoffs, err
    double.control.clear_faults()


# How often the failure comes, and how many back-off waits that takes: twice at once, then waits.
FEW_TIMES = [(1, 0), (2, 0), (3, 1)]
FEW_IDS = ["once", "twice", "thrice"]


@pytest.mark.parametrize("times,backoffs", FEW_TIMES, ids=FEW_IDS)
def test_a_get_cut_a_few_times_is_sent_again_and_answered(alice, double, times, backoffs):
    fails_a_few_times(alice, double, {"cut": True}, times, backoffs)


@pytest.mark.parametrize("times,backoffs", FEW_TIMES, ids=FEW_IDS)
def test_a_get_refused_a_few_times_is_sent_again_and_answered(h2_alice, h2_double, times, backoffs):
    fails_a_few_times(h2_alice, h2_double, {"reset": "REFUSED_STREAM"}, times, backoffs)


def peak_rss_kib(cli, *args):
    """Runs the program under a wrapper that reports the peak resident size of its child, in KiB.
    The test build has AddressSanitizer, whose shadow memory and allocator put the resident size of
    even a plain run at some 350 MB: the tests compare a run with the run of the same command
    without the fault, and turn the quarantine of freed blocks off, so that the growth measured is
    what the program holds, as in a build without it."""
    wrapper = ("import resource, subprocess, sys\n"
               "r = subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL, capture_output=True)\n"
               "sys.stderr.buffer.write(r.stderr)\n"
               "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    env = {**cli.env, **ENV, "ASAN_OPTIONS": "detect_leaks=1:quarantine_size_mb=0"}
    r = subprocess.run(["/usr/bin/python3", "-c", wrapper, os.environ["KIVO_CLI"], *args], env=env,
                       capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    code, peak = (int(x) for x in r.stdout.split())
    return code, peak, r.stderr.decode()


@pytest.mark.parametrize("action", [{"endless": True}, {"content_length": 1 << 30}],
                         ids=["endless", "declared-1-GiB"])
def test_an_over_long_answer_ends_the_command_with_the_size_error_in_bounded_memory(alice, double, action):
    double.control.clear_faults()
    args = ("item", "view", "kivo://Ops/Router/password")
    code, plain, err = peak_rss_kib(alice, *args)
    assert code == 0, err
    double.control.clear_log()
    double.control.add_fault(dict(action, status=200), method="GET", path_re=ANY_READ, times=None)
    code, peak, err = peak_rss_kib(alice, *args)
    assert code == 1 and SIZE_ERROR in err, err
    assert peak - plain < 200 * 1024, f"peak resident size {peak} KiB, {plain} KiB without the fault"
    # Not sent again: no request that met the fault went out twice.
    faulted = [(e["path"], e["query_text"]) for e in double.control.requests(method="GET") if "fault" in e]
    assert faulted and len(faulted) == len(set(faulted)), faulted
