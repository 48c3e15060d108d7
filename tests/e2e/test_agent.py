"""`kivo-cli agent ...` against the service double: an agent created with Viewer access to a vault
and the instructions of the download site (reached through the double's CONNECT proxy), listed,
granted more, its actions in an agent session shown by `agent monitor` newest first (to its owner
and to the agent itself), a record that does not decrypt listed as such, renewed, deleted; the
instructions' size cap and UTF-8 check, and a failed instructions download that leaves no agent."""
import base64
import json
import os
import re

import pytest

from conftest import serve
from test_personal_access_token import alice, dirs, failed, ok, run  # noqa: F401,F811 (fixtures)

SCENARIO = {
    "name": "agents",
    "users": [
        {"name": "alice", "email": "alice@kivo.test", "password": "alice agent password",
         "personal_access_tokens": [{"name": "plain"}],
         "vaults": [
             {"name": "Team", "rotations": 2,
              "items": [{"name": "VPN", "type": "login", "login": {"itemUsername": "a", "password": "vpn-secret"}}]},
         ]},
    ],
}
INSTRUCTIONS = "# Agent instructions\n\nRead items with `kivo-cli item view`.\n"


@pytest.fixture(scope="module")
def double():
    yield from serve(SCENARIO)


def site_env(double):
    return {"HTTPS_PROXY": double.proxy_url, "SSL_CERT_FILE": double.ca_file}


@pytest.fixture
def site(double):
    yield double
    double.control.call("DELETE", "/downloads")


def agent_shares(double, name):
    return [(v["content"]["name"], s["role"]) for v in double.control.data()["vaults"] for s in v["shares"]
            if s["token"] == name]


def test_agent_life_cycle_and_monitor(double, dirs, alice, site):
    created = json.loads(ok(alice, "agent", "create", "helper", "--expiration", "1m", "--vault", "Team",
                            env=site_env(double)))
    assert list(created) == ["token", "instruction"]
    assert created["instruction"] == INSTRUCTIONS
    assert agent_shares(double, "helper") == [("Team", "3")]
    agents = json.loads(ok(alice, "agent", "list", "--output", "json"))
    assert [(a["name"], list(a)) for a in agents] == [("helper", ["pat_id", "name", "expire_time"])]
    assert re.fullmatch(r"- \[.+\]: helper \(expires: \d{4}-\d\d-\d\d\)\n", ok(alice, "agent", "list"))
    assert "[Agent] helper" in ok(alice, "pat", "list")
    assert ok(alice, "agent", "access", "grant", "helper", "--vault-name", "Team", "--role", "editor") == \
        "Agent access granted successfully\n"
    assert agent_shares(double, "helper") == [("Team", "2")]

    agent = dirs().using(double)
    r = agent.run("login", "--pat", created["token"])
    assert r.returncode == 0, r.stderr
    team = next(s["id"] for v in double.control.data()["vaults"] for s in v["shares"] if s["token"] == "helper")
    for title, reason in (("First", "filing one"), ("Second", "filing two")):
        r = run(agent, "item", "create", "note", "--share-id", team, "--title", title,
                env={"OSTREL_KIVO_AGENT_REASON": reason})
        assert r.returncode == 0, r.stderr

    # A record whose payload was sealed with another key.
    token_part = created["token"].split("::")[0]
    api = double.api()
    session = api.request("POST", "/account/v4/personal-access-token/session", {"Token": token_part},
                          auth=False).json()["Session"]
    api.use(session["SessionUID"], session["AccessToken"])
    vault_id = next(v["id"] for v in double.control.data()["vaults"] if v["content"]["name"] == "Team")
    r = api.request("POST", "/kivo/v1/pat/monitor", {"Records": [
        {"VaultID": vault_id, "ObjectID": None, "Action": 2, "Payload": base64.b64encode(os.urandom(40)).decode()}]})
    assert r.status == 200

    lines = ok(alice, "agent", "monitor", "helper").splitlines()
    stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
    assert len(lines) == 3, lines
    assert re.fullmatch(stamp + r' action=VaultUpdate vault="unknown vault" item="-"  reason="Unable to decrypt"',
                        lines[0]), lines[0]
    assert re.fullmatch(stamp + r' action=ItemCreate vault="Team" item="Second"  reason="filing two"', lines[1])
    assert re.fullmatch(stamp + r' action=ItemCreate vault="Team" item="First"  reason="filing one"', lines[2])
    r = run(alice, "agent", "monitor", "helper", "--output", "json")
    assert r.returncode == 0
    assert r.stderr.decode().count("Unable to decrypt payload") == 1, r.stderr
    records = json.loads(r.stdout)
    assert records[0]["payload"] == {"reason": "Unable to decrypt", "vault_name": None, "item_name": None}
    assert [list(rec) for rec in records][0] == ["record_id", "vault_id", "object_id", "action", "payload",
                                                "action_time"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", records[0]["action_time"])
    assert len(json.loads(ok(alice, "agent", "monitor", "helper", "--limit", "2", "--output", "json"))) == 2

    # The agent lists its own records without a name; managing agents stays refused.
    assert ok(agent, "agent", "monitor").splitlines() == lines
    assert "Failed to list personal access tokens" in failed(agent, "agent", "list")
    assert ok(agent, "agent", "instructions", env=site_env(double)) == INSTRUCTIONS + "\n"

    renewed = ok(alice, "agent", "renew", "helper", "--expiration", "1d", "--output", "human",
                 env=site_env(double)).strip()
    assert renewed.split("::")[1] == created["token"].split("::")[1]
    assert json.loads(ok(alice, "agent", "renew", "helper", "--expiration", "1d",
                         env=site_env(double)))["instruction"] == INSTRUCTIONS

    grant = next(s["id"] for v in double.control.data()["vaults"] for s in v["shares"] if s["token"] == "helper")
    assert ok(alice, "agent", "access", "revoke", "helper", "--share-id", grant) == \
        "Agent access revoked successfully\n"
    assert agent_shares(double, "helper") == []
    assert ok(alice, "agent", "delete", "helper") == "Agent 'helper' deleted successfully\n"
    assert ok(alice, "agent", "list") == "No agents found\n"


def test_names_that_are_no_agents(double, alice):
    assert failed(alice, "agent", "delete", "plain") == "Error: Agent not found: plain\n"
    assert failed(alice, "agent", "monitor") == "Error: Agent name is required when logged in as a user account\n"
    assert failed(alice, "agent", "access", "revoke", "Plain", "--share-id", "s") == "Error: Agent not found: Plain\n"


@pytest.mark.parametrize("body,status,error", [
    (b"x" * 131072, 200, None),
    (b"", 200, None),
    (b"x" * 131073, 200, "Agent instructions response too large (131073 bytes, max 131072)"),
    (b"\xff\xfe not text", 200, "Agent instructions response is not valid UTF-8"),
    (b"gone", 404, "Agent instructions URL returned an error status"),
])
def test_instructions_download(double, alice, site, body, status, error):
    double.control.set_agent_instructions(body, status)
    r = run(alice, "agent", "instructions", env=site_env(double))
    if error is None:
        assert (r.returncode, r.stdout) == (0, body + b"\n"), r.stderr
    else:
        assert (r.returncode, r.stdout) == (1, b""), r.stderr
        assert error in r.stderr.decode()


@pytest.mark.parametrize("body,shown", [
    (b"```\n\tindented\tcode\n```\n", b"```\n\tindented\tcode\n```\n"),
    (b"# Title\r\n\r\nline\r\n", b"# Title\r\n\r\nline\r\n"),
    (b"red \x1b[31mtext\x1b[0m\n", b"red \\u{1b}[31mtext\\u{1b}[0m\n"),
    (b"over\rwritten\n", b"over\\rwritten\n"),
    (b"tail\r", b"tail\\r"),
    ("swap \u202etxt.exe\u2028next\n".encode(), b"swap \\u{202e}txt.exe\\u{2028}next\n"),
    (b"nul\x00 bell\x07 c1\xc2\x9b\n", b"nul\\0 bell\\u{7} c1\\u{9b}\n"),
], ids=["tabs", "crlf", "escape", "lone-cr", "cr-at-end", "reordering", "other-controls"])
def test_instructions_are_shown_as_written(double, alice, site, body, shown):
    double.control.set_agent_instructions(body)
    r = run(alice, "agent", "instructions", env=site_env(double))
    assert (r.returncode, r.stdout) == (0, shown + b"\n"), r.stderr
    # The JSON of create keeps the document as it came.
    created = json.loads(ok(alice, "agent", "create", "shown", "--expiration", "1h", env=site_env(double)))
    assert created["instruction"] == body.decode()
    assert ok(alice, "agent", "delete", "shown") == "Agent 'shown' deleted successfully\n"


def test_instructions_cut_half_way(double, alice, site):
    double.control.set_agent_instructions(b"# Agent instructions\n" + b"x" * 4096)
    double.control.add_fault({"truncate": 2048}, path="/download/kivo/agent-data/agent-instructions.md")
    r = run(alice, "agent", "instructions", env=site_env(double))
    assert (r.returncode, r.stdout) == (1, b""), r.stderr
    err = r.stderr.decode()
    assert err.startswith("Error: Failed to read agent instructions response\n"), err
    assert "Failed to fetch agent instructions" not in err


def test_a_failed_download_or_a_missing_vault_leaves_no_agent(double, alice, site):
    double.control.set_agent_instructions(b"gone", 500)
    err = failed(alice, "agent", "create", "lost", "--expiration", "1h", env=site_env(double))
    assert "Agent instructions URL returned an error status" in err
    double.control.call("DELETE", "/downloads")
    err = failed(alice, "agent", "create", "lost", "--expiration", "1h", "--vault", "Nowhere", env=site_env(double))
    assert "Failed to find vault: Nowhere" in err
    assert "lost" not in ok(alice, "pat", "list")
