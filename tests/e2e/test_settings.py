"""`settings view|set|unset` against the service double: the stored rows read back by `settings view`,
by `info` (the default output format) and in the database itself."""
import json

import pytest

from helpers import report
from test_info import sqlcipher

NOT_SET = "default-vault: (not set)\ndefault-format: (not set)\n"


@pytest.fixture
def session(cli, data_double):
    """A token session on the `data` scenario, whose token reaches one vault."""
    cli.using(data_double)
    token = data_double.user("alice")["tokens"][0]
    r = cli.run("login", "--pat", token["text"])
    assert r.returncode == 0, r.stderr
    vaults = [(s["id"], v["content"]["name"]) for v in data_double.control.data()["vaults"] for s in v["shares"]
              if s["kind"] == "token" and s["token"] == token["name"]]
    assert len(vaults) == 1, vaults
    return vaults[0]


def run_ok(cli, *args):
    r = cli.run(*args)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    return r.stdout.decode()


def stored(cli):
    return sqlcipher(cli, "SELECT setting_key, setting_value FROM user_settings ORDER BY setting_key;")


def test_default_format_round_trip_through_info(cli, session):
    assert run_ok(cli, "settings", "view") == NOT_SET
    human = run_ok(cli, "info")
    assert human.startswith("- Release track: stable\n")

    assert run_ok(cli, "settings", "set", "default-format", "json") == "Default output format set to json\n"
    assert run_ok(cli, "settings", "view") == "default-vault: (not set)\ndefault-format: json\n"
    assert json.loads(run_ok(cli, "info"))["release_track"] == "stable"
    # An explicit option still wins.
    assert run_ok(cli, "info", "--output", "human") == human

    assert run_ok(cli, "settings", "set", "default-format", "human") == "Default output format set to human\n"
    assert run_ok(cli, "info") == human
    assert stored(cli) == "default_format|human"

    assert run_ok(cli, "settings", "unset", "default-format") == "Default output format unset\n"
    assert run_ok(cli, "settings", "view") == NOT_SET
    assert run_ok(cli, "info") == human
    assert stored(cli) == ""


def test_default_vault_by_name_or_share_id(cli, session):
    share_id, name = session
    assert run_ok(cli, "settings", "set", "default-vault", "--vault-name", name) == \
        f"Default vault set to {name} ({share_id})\n"
    assert run_ok(cli, "settings", "view") == f"default-vault: {share_id}\ndefault-format: (not set)\n"
    assert stored(cli) == f"default_share_id|{share_id}"

    assert run_ok(cli, "settings", "unset", "default-vault") == "Default vault unset\n"
    assert stored(cli) == ""
    assert run_ok(cli, "settings", "set", "default-vault", "--share-id", share_id) == \
        f"Default vault set to {name} ({share_id})\n"
    assert stored(cli) == f"default_share_id|{share_id}"


@pytest.mark.parametrize("args,error", [
    (["default-format", "JSON"], report('Invalid format "JSON": expected human or json')),
    (["default-format", " json"], report('Invalid format " json": expected human or json')),
    (["default-vault"], report("Please provide either --share-id or --vault-name")),
    (["default-vault", "--share-id", "S", "--vault-name", "V"], report("Please provide either --share-id or --vault-name")),
    (["default-vault", "--share-id", "no-such-share"], report("Could not find vault with share ID no-such-share")),
    (["default-vault", "--vault-name", "No such vault"], report("Could not find vault No such vault")),
], ids=["format-case", "format-blank", "vault-neither", "vault-both", "vault-unknown-id", "vault-unknown-name"])
def test_refused_values_store_nothing(cli, session, args, error):
    r = cli.run("settings", "set", *args)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == error
    assert stored(cli) == ""


def test_settings_need_a_session(cli, data_double):
    cli.using(data_double)
    r = cli.run("settings", "view")
    assert r.returncode == 1
    assert r.stderr.decode().endswith(report("This operation requires an authenticated client"))
