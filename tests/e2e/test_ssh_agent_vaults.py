"""`kivo-cli ssh-agent start` on every vault of a user whose item listing of one vault fails, at the
start or while the agent loads its keys again after a batch of events it could not apply: that
vault's keys stay as they were (none at the start), the vault is listed again at the next polls,
and once it lists its keys are served as the vault holds them, checked with `ssh-add -L`. A stop
(SIGTERM, `daemon stop`) ends such a listing where it stands, with the agent's clean-up."""
import copy
import json
import os
import re
import signal
import time

import pytest

from conftest import Cli, serve, user_login
from test_item_list import SCENARIO_DIR
from test_ssh_agent import Agent, key_only, keygen, listed_keys, processes_naming, ssh_item, wait_for

REFRESH = 2
# Two polls, with room for a slow machine (a sanitizer build) and for one wait of the back-off
# when a listing was already on its way as the fault ended.
TWO_POLLS = 2 * REFRESH + 8


@pytest.fixture(scope="module")
def made_keys(tmp_path_factory):
    d = tmp_path_factory.mktemp("keys")
    return {name: keygen(str(d / name), ["-t", "ed25519"]) for name in ("first", "second")}


@pytest.fixture(scope="module")
def two_vaults(made_keys):
    """A user with two vaults of one SSH key each, and no other share."""
    with open(os.path.join(SCENARIO_DIR, "data.json")) as f:
        sc = json.load(f)
    alice = copy.deepcopy(next(u for u in sc["users"] if u["name"] == "alice"))
    alice.pop("personal_access_tokens", None)
    alice["vaults"] = [{"name": "First", "rotations": 1, "items": [ssh_item("first", *made_keys["first"])]},
                       {"name": "Second", "rotations": 1, "items": [ssh_item("second", *made_keys["second"])]}]
    yield from serve({"name": "sshagent-vaults", "users": [alice]})


@pytest.fixture(scope="module")
def session(two_vaults, tmp_path_factory):
    cli = Cli(str(tmp_path_factory.mktemp("session")))
    user_login(cli, two_vaults, "alice")
    return cli


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    h.mkdir()
    return h


@pytest.fixture
def start_agent(session, home):
    started = []

    def start(*args):
        a = Agent(session, home, *args)
        started.append(a)
        return a
    yield start
    for a in started:
        a.stop()


@pytest.fixture
def control(two_vaults):
    two_vaults.control.clear_faults()
    yield two_vaults.control
    two_vaults.control.clear_faults()


def vault_of(control, name):
    return next(v for v in control.data()["vaults"] if v["content"]["name"] == name)


def share_of(control, name):
    return next(s["id"] for s in vault_of(control, name)["shares"] if s["target_type"] == 1)


def keys_in(control, *names):
    """The keys of the active SSH-key items of the vaults, with their titles."""
    out = {}
    for name in names:
        for item in vault_of(control, name)["items"]:
            key = item["content"]["content"].get("sshKey")
            if key and item.get("state", 1) == 1:
                out[key_only(key["publicKey"])] = item["content"]["metadata"]["name"]
    return out


def listing_fails(control, share_id):
    """Every listing of the share's items answers 500 until the faults are cleared."""
    control.add_fault({"status": 500}, method="GET", path_re=rf"^/kivo/v1/share/{re.escape(share_id)}/item$",
                      times=None)


def agent_err(home):
    return (home / "agent.err").read_text()


def test_a_reload_keeps_the_keys_of_a_vault_that_does_not_list(start_agent, control, home, tmp_path):
    second = share_of(control, "Second")
    agent = start_agent("--refresh-interval", str(REFRESH))
    before = keys_in(control, "First", "Second")
    assert len(before) >= 2
    assert listed_keys(agent, home) == before

    added = keygen(str(tmp_path / "added"), ["-t", "ed25519"])
    # The read of the added item is refused, so its batch is lost and the keys of every vault are
    # loaded again at the next poll; the second vault does not list all through that load.
    control.add_fault({"status": 400}, method="GET", path_re=r"^/kivo/v1/share/[^/]+/item/[^/]+$", times=None)
    listing_fails(control, second)
    control.call("POST", "/data/items", {"vault": "Second", "item": ssh_item("added", *added)})
    wait_for(lambda: "Reloaded " in agent_err(home), timeout=90, what="the reload after the lost batch")
    err = agent_err(home)
    assert f"Error listing items for share {second}: " in err
    assert "Error processing events: Failed to process events\n" in err
    # Both vaults' keys are served still, and the count says so.
    assert listed_keys(agent, home) == before
    assert re.findall(r"Reloaded \d+ SSH key\(s\)", err) == [f"Reloaded {len(before)} SSH key(s)"]
    control.clear_faults()

    after = dict(before, **{key_only(added[1]): "added"})
    wait_for(lambda: listed_keys(agent, home) == after, timeout=TWO_POLLS, what="the second vault listed again")
    code, _, err = agent.stop()
    assert code == 0, err
    assert f"Reloaded {len(after)} SSH key(s)" in err


def test_a_start_serves_the_keys_of_a_vault_once_it_lists(start_agent, control, home):
    second = share_of(control, "Second")
    listing_fails(control, second)
    agent = start_agent("--refresh-interval", str(REFRESH))
    report = f"Error listing items for share {second}: "
    err = agent_err(home)
    assert err.count(report) == 1
    first = keys_in(control, "First")
    assert f"Loaded {len(first)} SSH key(s) successfully\n" in err
    assert listed_keys(agent, home) == first
    # A poll lists it again, and it fails again: it is listed again at a later poll still.
    wait_for(lambda: agent_err(home).count(report) == 2, timeout=60, what="the vault listed again")
    assert listed_keys(agent, home) == first
    control.clear_faults()

    every = keys_in(control, "First", "Second")
    assert len(every) > len(first)
    wait_for(lambda: listed_keys(agent, home) == every, timeout=TWO_POLLS, what="the second vault's keys")
    code, _, err = agent.stop()
    assert code == 0, err
    assert f"Reloaded {len(every)} SSH key(s)" in err


def listing_path(share_id):
    return f"/kivo/v1/share/{share_id}/item"


def relisting_fails(control, share_id, action):
    """The start's listing of the share is refused once (no resend: the start goes on at once without
    its keys), and every later listing, each poll's, gets `action`."""
    path_re = rf"^{re.escape(listing_path(share_id))}$"
    control.add_fault({"status": 400}, method="GET", path_re=path_re)
    control.add_fault(action, method="GET", path_re=path_re, times=None)


def failed_listings(control, share_id):
    return [e for e in control.requests(method="GET", path=listing_path(share_id)) if e["status"] == 500]


def in_flight(control, share_id):
    return control.inflight("GET /kivo/v1/share/{share}/item")["now"] > 0


# Where a poll's listing of the vault that does not list stands when the stop comes: each is a wait
# the stop has to end at once. The failures ask for 20 s before the next attempt (a resend waits the
# longer of its back-off and the answer's Retry-After; the next fails past the budget and the next
# poll lists again), so that a stop which waited would take seconds more than the bound allows.
LONG_WAIT = {"status": 500, "retry_after": 20}
STOP_MOMENTS = [
    ("its request waits for the answer", {"delay": 25, "status": 500}, in_flight),
    ("it waits to send again after a failure", LONG_WAIT,
     lambda control, share_id: len(failed_listings(control, share_id)) >= 1),
    ("it waits to send again after its third failure", LONG_WAIT,
     lambda control, share_id: len(failed_listings(control, share_id)) >= 3),
]
# The bound of a stop: far below the waits above, with room for a loaded machine's slow end of a
# sanitizer build.
STOP_BOUND = 10


def test_a_stop_ends_a_listing_of_a_vault_that_does_not_list_where_it_stands(session, control, home):
    second = share_of(control, "Second")
    for name, action, moment in STOP_MOMENTS:
        control.clear_faults()
        control.clear_log()
        control.clear_inflight()
        relisting_fails(control, second, action)
        agent = Agent(session, home, "--refresh-interval", str(REFRESH))
        try:
            wait_for(lambda: moment(control, second), timeout=90, what=name)
            started = time.monotonic()
            agent.proc.send_signal(signal.SIGTERM)
            agent.proc.wait(timeout=30)
            took = time.monotonic() - started
        finally:
            code, _, err = agent.stop()
        assert code == 0, (name, err)
        assert took < STOP_BOUND, (name, took, err[-3000:])
        assert agent.messages().endswith("Received Ctrl+C, shutting down...\nSSH agent stopped.\n"), (name, err)
        assert not os.path.exists(agent.socket), name


def test_daemon_stop_ends_an_agent_whose_listing_keeps_failing_without_killing_it(session, control, home):
    second = share_of(control, "Second")
    control.clear_log()
    relisting_fails(control, second, {"status": 500})
    pid_file = home / "agent.pid"
    log_file = home / "agent.log"
    sock = home / "agent.sock"
    env = {"HOME": str(home)}
    r = session.run("ssh-agent", "daemon", "start", "--refresh-interval", str(REFRESH), "--socket-path", str(sock),
                    "--pid-file", str(pid_file), "--log-file", str(log_file), env=env)
    assert r.returncode == 0, r.stderr
    pid = json.loads(pid_file.read_text())["pid"]
    try:
        wait_for(lambda: len(failed_listings(control, second)) >= 1, timeout=90, what="a poll's failed listing")
        stop = session.run("ssh-agent", "daemon", "stop", "--pid-file", str(pid_file), env=env)
    finally:
        for left in processes_naming(str(sock)):
            os.kill(left, signal.SIGKILL)
    assert (stop.returncode, stop.stdout.decode()) == (0, f"Daemon stopped (PID: {pid})\n"), stop.stderr
    # Ended by its own clean-up, not killed: the socket is gone and the last line logged.
    log = log_file.read_text()
    assert "Received Ctrl+C, shutting down...\nSSH agent stopped.\n" in log, log[-3000:]
    assert not sock.exists()
    assert not pid_file.exists()
