"""Usage telemetry: a command's event is stored, then sent on a later command once a day has passed
since the last send (the clock moved with faketime), with the platform and plan tier over its own
dimensions; an account that refuses telemetry gets nothing and keeps nothing; a refused batch keeps
every event for the next try; with OSTREL_KIVO_DISABLE_TELEMETRY nothing is stored. Each command
stores its own event (item creation its kind), `run` whichever way it ends, and a store that fails only
warns."""
import os
import subprocess

import pytest

from conftest import serve
from test_info import sqlcipher, web_login
from test_item_view import share_id

DAY = 24 * 60 * 60


def run(cli, *args, later=0, env=None):
    """Runs the program, `later` seconds ahead of the real clock when given."""
    full = {**cli.env, "NO_COLOR": "1", **(env or {})}
    if not later:
        return subprocess.run([os.environ["KIVO_CLI"], *args], env=full, capture_output=True, timeout=60)
    # faketime preloads itself; the sanitizer runtime then cannot be first.
    full["ASAN_OPTIONS"] = "detect_leaks=1:verify_asan_link_order=0"
    return subprocess.run(["faketime", "-f", f"+{later}s", os.environ["KIVO_CLI"], *args], env=full,
                          capture_output=True, timeout=60)


def info(cli, later=0, env=None):
    r = run(cli, "info", later=later, env=env)
    assert r.returncode == 0, r.stderr
    return r


def stored(cli, user_id):
    rows = sqlcipher(cli, f"SELECT event_type, extra_data FROM telemetry_events WHERE user_id = '{user_id}' "
                          "ORDER BY id;")
    return [tuple(line.split("|", 1)) for line in rows.splitlines()]


def sent(double):
    return [[(e["event"], e["dimensions"]) for e in batch["events"]] for batch in double.control.telemetry()]


INFO_SENT = ("command.execute", {"executedCommand": "info", "cliOs": "linux", "cliArch": "x86_64",
                                 "user_tier": "free"})
INFO_STORED = ("command.execute", '{"executedCommand":"info"}')


def test_stored_then_sent_once_the_period_has_passed(cli, double):
    user = web_login(cli, double)
    info(cli)
    info(cli)
    assert stored(cli, user["id"]) == [INFO_STORED, INFO_STORED]
    assert sent(double) == []
    # Just short of a day after the first run: still nothing goes out.
    info(cli, later=DAY - 600)
    assert sent(double) == []
    info(cli, later=DAY + 60)
    assert sent(double) == [[INFO_SENT, INFO_SENT, INFO_SENT]]
    assert stored(cli, user["id"]) == [INFO_STORED]
    # The period starts again with that send.
    info(cli, later=DAY + 120)
    assert len(sent(double)) == 1
    assert len(double.control.requests(method="GET", path="/core/v4/settings")) == 1


def test_many_events_go_out_in_batches_of_at_most_500(cli, double):
    user = web_login(cli, double)
    info(cli)
    sqlcipher(cli, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 599) "
                   "INSERT INTO telemetry_events (timestamp, event_type, extra_data, user_id) "
                   f"SELECT i, 'item.creation', '{{\"itemType\":\"note\"}}', '{user['id']}' FROM n;")
    info(cli, later=DAY + 60)
    batches = sent(double)
    assert [len(b) for b in batches] == [500, 100]
    assert sum(e == INFO_SENT for b in batches for e in b) == 1
    assert all(e[1]["user_tier"] == "free" and e[1]["cliOs"] == "linux" for b in batches for e in b)
    assert stored(cli, user["id"]) == [INFO_STORED]


def test_an_account_without_telemetry_gets_nothing(cli, double):
    user = web_login(cli, double)
    double.control.set_telemetry("alice", 0)
    info(cli)
    info(cli, later=DAY + 60)
    assert sent(double) == []
    # What was stored while the account refused is gone, not held back for later.
    assert stored(cli, user["id"]) == [INFO_STORED]
    double.control.set_telemetry("alice", 1)
    info(cli, later=2 * DAY + 120)
    assert sent(double) == [[INFO_SENT]]


def test_a_refused_batch_keeps_the_events(cli, double):
    user = web_login(cli, double)
    info(cli)
    double.control.add_fault({"status": 422, "code": 2011, "error": "no"}, method="POST", path="/data/v1/events")
    r = info(cli, later=DAY + 60, env={"KIVO_LOG_LEVEL": "warn"})
    assert "Error sending telemetry data: " in r.stdout.decode() + r.stderr.decode()
    assert r.stdout.decode().count("- ENV: ") == 1
    assert sent(double) == []
    assert stored(cli, user["id"]) == [INFO_STORED, INFO_STORED]
    info(cli, later=DAY + 120)
    assert sent(double) == [[INFO_SENT, INFO_SENT]]


def test_a_refused_later_batch_keeps_only_its_own_events(cli, double):
    user = web_login(cli, double)
    info(cli)
    sqlcipher(cli, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 599) "
                   "INSERT INTO telemetry_events (timestamp, event_type, extra_data, user_id) "
                   f"SELECT i, 'item.creation', '{{\"itemType\":\"note\"}}', '{user['id']}' FROM n;")
    # The first batch is taken, the second refused: the first's rows go, the rest stay for the next try.
    double.control.add_fault({"status": 422, "code": 2011, "error": "no"}, method="POST", path="/data/v1/events",
                             skip=1)
    info(cli, later=DAY + 60)
    assert [len(b) for b in sent(double)] == [500]
    creation = ("item.creation", '{"itemType":"note"}')
    assert stored(cli, user["id"]) == [INFO_STORED] + [creation] * 99 + [INFO_STORED]  # in the order stored
    double.control.clear_faults()
    info(cli, later=DAY + 120)
    batches = sent(double)
    assert [len(b) for b in batches] == [500, 101]
    assert sum(e[0] == "item.creation" for b in batches for e in b) == 599  # none sent twice


def test_disabled_telemetry_stores_nothing(cli, double):
    user = web_login(cli, double)
    off = {"OSTREL_KIVO_DISABLE_TELEMETRY": "1"}
    info(cli, env=off)
    info(cli, later=DAY + 60, env=off)
    assert stored(cli, user["id"]) == []
    assert sent(double) == []


@pytest.fixture(scope="module")
def viewing_double():
    yield from serve("viewing")


def test_item_view_records_how_the_item_was_named(cli, viewing_double):
    user = web_login(cli, viewing_double)
    sid = share_id(viewing_double, "Personal")
    for args in (["--share-id", sid, "--item-title", "Mail"], [f"kivo://{sid}/Mail/username"],
                 ["--share-id", sid, "--item-title", "Nothing"]):
        run(cli, "item", "view", *args)
    # A view that fails to find its item still counts as a run of the command.
    assert stored(cli, user["id"]) == [("command.execute", '{"executedCommand":"item-view-args"}'),
                                       ("command.execute", '{"executedCommand":"item-view-uri"}'),
                                       ("command.execute", '{"executedCommand":"item-view-args"}')]


@pytest.mark.parametrize("args, input, want", [
    (["run", "--", "true"], None, ("command.execute", '{"executedCommand":"run"}')),
    (["inject"], b"plain\n", ("command.execute", '{"executedCommand":"inject"}')),
    (["item", "create", "credit-card", "--share-id", "{sid}", "--title", "Card", "--number", "4111"], None,
     ("item.creation", '{"itemType":"credit_card"}')),
    (["item", "create", "note", "--share-id", "{sid}", "--title", "Memo"], None,
     ("item.creation", '{"itemType":"note"}')),
])
def test_each_command_stores_its_own_event_once(cli, viewing_double, args, input, want):
    user = web_login(cli, viewing_double)
    sid = share_id(viewing_double, "Personal")
    r = cli.run(*[a.format(sid=sid) for a in args], env={"NO_COLOR": "1"}, input=input)
    assert r.returncode == 0, r.stderr
    assert stored(cli, user["id"]) == [want]


# Waits until the child's parent, the program, catches SIGINT.
WATCHED = ("p=$PPID; while :; do m=$(awk '/^SigCgt/ {print $2}' /proc/$p/status); "
           "[ $((0x$m & 2)) -ne 0 ] && break; sleep 0.01; done")
# In a subshell of the child: waits until the program has reaped the child.
REAPED = "while [ -e /proc/$$ ]; do sleep 0.01; done"


@pytest.mark.parametrize("case, args, env, status", [
    ("child fails", ["--", "sh", "-c", "exit 3"], {}, 3),
    ("reference does not resolve", ["--", "true"], {"MISSING": "kivo://{sid}/Nothing/password"}, 1),
    # The child interrupts the program itself, as Ctrl+C would, once the program watches for it.
    ("interrupted", ["--", "sh", "-c", f"{WATCHED}; kill -INT $PPID; sleep 30"], {}, 130),
    # The interrupt comes once the program has reaped the child, and the streams end just after it.
    ("interrupted while draining", ["--", "sh", "-c", f"({WATCHED}; {REAPED}; kill -INT $PPID) & exit 0"], {}, 130),
])
def test_run_stores_its_event_however_it_ends(cli, viewing_double, case, args, env, status):
    user = web_login(cli, viewing_double)
    sid = share_id(viewing_double, "Personal")
    r = cli.run("run", *args, env={"NO_COLOR": "1", **{k: v.format(sid=sid) for k, v in env.items()}})
    assert r.returncode == status, (case, r.stderr)
    assert stored(cli, user["id"]) == [("command.execute", '{"executedCommand":"run"}')], case


def test_a_failing_store_only_warns(cli, viewing_double):
    web_login(cli, viewing_double)
    sid = share_id(viewing_double, "Personal")
    sqlcipher(cli, "DROP TABLE telemetry_events;")
    r = cli.run("item", "create", "note", "--share-id", sid, "--title", "Kept", env={"NO_COLOR": "1",
                                                                                     "KIVO_LOG_LEVEL": "warn"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().strip(), "the new item's id is printed"
    assert r.stderr.decode().count("Failed to emit telemetry event: ") == 1, r.stderr
    assert any(i["id"] == r.stdout.decode().strip() for v in viewing_double.control.data()["vaults"]
               for i in v["items"])
