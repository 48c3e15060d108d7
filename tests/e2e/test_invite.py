"""`kivo-cli invite ...` between two users of one organization, against the service double: alice
shares a vault with bob through the program, bob lists the invite (its vault preview opened with his
address key), accepts it (the double checks with gpg that every key came back to him, signed by his
own key) and reads the vault; an invite to bob's group is listed and accepted by bob as the group's
owner and by carol as an administrator through the organization key; a rejected invite is gone; an
invite whose keys carry a wrong signature, or no invite context, is left out and cannot be accepted.

Expectations come from the double's account of its data, never from the program's output."""
import json

import pytest

from conftest import Commands, serve
from helpers import report
from test_vault import d, sessions  # noqa: F401  (fixtures over this module's double)

SCENARIO = {
    "name": "invites",
    "groups": [{"name": "crew", "email": "crew@kivo.test", "members": ["bob", "carol"], "description": "crew"}],
    "users": [
        {"name": "alice", "email": "alice@kivo.test", "password": "alice invite password",
         "plan": {"Type": "business"}, "organization": {"can_update": True},
         "vaults": [{"name": "Shared", "description": "for bob", "rotations": 2,
                     "items": [{"name": "Router", "type": "note", "note": "admin / hunter2"}]},
                    {"name": "Crew vault", "rotations": 1},
                    {"name": "Admin vault", "rotations": 1},
                    {"name": "Spare", "rotations": 3}]},
        {"name": "bob", "email": "bob@kivo.test", "password": "bob invite password",
         "plan": {"Type": "business"}, "organization": {"can_update": False}},
        {"name": "carol", "email": "carol@kivo.test", "password": "carol invite password",
         "plan": {"Type": "business"}, "organization": {"can_update": True}},
    ],
}
ENV = {"NO_COLOR": "1"}


@pytest.fixture(scope="module")
def double():
    yield from serve(SCENARIO)


COMMANDS = Commands("invite", env=ENV)
run, ok, failed = COMMANDS.run, COMMANDS.ok, COMMANDS.failed


def vault(double, name):
    return next(v for v in double.control.data()["vaults"] if v["name"] == name)


def pending(double, vault_name, email):
    v = vault(double, vault_name)["id"]
    return [p for p in double.control.pending_invites()
            if p["vault"] == v and p["invited_email"] == email and p["answer"] is None]


def test_vault_invite_listed_accepted_and_read(d, sessions):
    alice, bob = sessions.user("alice"), sessions.user("bob")
    assert ok(bob, "list") == ""
    assert json.loads(ok(bob, "list", "--output", "json")) == {"invites": []}

    r = alice.run("vault", "share", "--vault-name", "Shared", "bob@kivo.test", "--role", "editor", env=ENV)
    assert r.returncode == 0, r.stderr.decode()
    [invite] = pending(d, "Shared", "bob@kivo.test")
    token = invite["token"]
    assert [k["KeyRotation"] for k in invite["keys"]] == [1, 2]

    assert ok(bob, "list") == f"- [{token}]: Type=Vault | Vault=Shared | From alice@kivo.test\n"
    out = ok(bob, "list", "--output", "json")
    assert out == json.dumps({"invites": [{"token": token, "invite_type": "vault", "inviter": "alice@kivo.test",
                                           "name": "Shared"}]}, indent=2) + "\n"

    d.control.clear_log()
    assert ok(bob, "accept", token) == ""
    [answer] = [a for a in d.control.invite_answers() if a["token"] == token]
    assert answer["kind"] == "accept"
    assert [(k["rotation"], k["opens"], k["signed_by_accepter"], k["context"]) for k in answer["keys"]] == \
        [(1, True, True, None), (2, True, True, None)]
    posts = [e for e in d.control.requests(method="POST") if e["path"] == f"/kivo/v1/invite/{token}"]
    assert [list(k.keys()) for k in posts[0]["json"]["Keys"]] == [["Key", "KeyRotation"]] * 2
    bob_share = next(s for s in vault(d, "Shared")["shares"] if s["user"] == "bob")
    assert bob_share["role"] == "2"

    assert ok(bob, "list") == ""
    r = bob.run("vault", "list", env=ENV)
    assert r.returncode == 0, r.stderr.decode()
    assert f"- [{bob_share['id']}]: Shared\n" in r.stdout.decode()


def test_rejected_invite_is_gone(d, sessions):
    bob = sessions.user("bob")
    token = d.control.add_pending_invite("Spare", "alice", to="bob")["token"]
    assert f"- [{token}]: Type=Vault | Vault=Spare | From alice@kivo.test\n" in ok(bob, "list")
    assert ok(bob, "reject", token) == ""
    assert token not in ok(bob, "list")
    assert {"token": token, "kind": "reject"} in d.control.invite_answers()
    # The id is sent as given; the service's refusal reaches the user.
    assert failed(bob, "reject", token) == report("Error rejecting invite",
                                                  "Could not perform operation. Reason: NotExists")


@pytest.mark.parametrize("how", [{"signer": "carol"}, {"context": False}])
def test_invite_with_a_bad_signature_is_left_out_and_refused(d, sessions, how):
    bob = sessions.user("bob")
    token = d.control.add_pending_invite("Spare", "alice", to="bob", **how)["token"]
    r = run(bob, "list", env={"KIVO_LOG_LEVEL": "warn"})
    assert r.returncode == 0, r.stderr.decode()
    assert token not in r.stdout.decode()
    assert "Error opening invite: Error opening vault data" in r.stderr.decode()
    assert "Failed to open 1 invites" in r.stderr.decode()
    d.control.clear_log()
    # The listing inside the accept leaves the invite out again; its error line is logged at the default level.
    err = failed(bob, "accept", token)
    assert err.endswith(report("Error accepting invite", "Invite not found")) and "Failed to open 1 invites" in err
    assert not [e for e in d.control.requests() if e["method"] == "POST" and e["path"].startswith("/kivo/v1/invite")]
    assert ok(bob, "reject", token) == ""


def test_unknown_invite_is_not_found(d, sessions):
    bob = sessions.user("bob")
    assert failed(bob, "accept", "no-such-invite") == report("Error accepting invite", "Invite not found")


def test_group_invites_accepted_by_the_owner_and_by_an_administrator(d, sessions):
    alice, bob, carol = sessions.user("alice"), sessions.user("bob"), sessions.user("carol")
    r = alice.run("vault", "share", "--vault-name", "Crew vault", "--group-name", "crew", env=ENV)
    assert r.returncode == 0, r.stderr.decode()
    [made] = pending(d, "Crew vault", "crew@kivo.test")
    assert made["group"] == "crew"
    # Not a personal invite of either member.
    assert made["token"] not in ok(bob, "list")

    line = f"- [{made['token']}]: Type=Vault | Vault=Crew vault | From alice@kivo.test\n"
    assert ok(bob, "group", "list") == line
    out = ok(bob, "group", "list", "--output", "json")
    assert json.loads(out) == {"invites": [{"invite_type": "vault", "inviter": "alice@kivo.test",
                                            "name": "Crew vault"}]}
    assert ok(bob, "group", "accept", made["token"]) == ""
    [answer] = [a for a in d.control.invite_answers() if a["token"] == made["token"]]
    assert answer["kind"] == "accept" and all(k["opens"] and k["signed_by_accepter"] for k in answer["keys"])
    assert [s["group"] for s in vault(d, "Crew vault")["shares"] if s["kind"] == "group"] == ["crew"]

    # carol is not the group's owner: she opens the group's keys through the organization key.
    admin = d.control.add_pending_invite("Admin vault", "alice", group="crew")
    assert ok(carol, "group", "list") == \
        f"- [{admin['token']}]: Type=Vault | Vault=Admin vault | From alice@kivo.test\n"
    d.control.clear_log()
    assert ok(carol, "group", "accept", admin["token"]) == ""
    assert d.control.requests(method="GET", path="/core/v4/organizations/keys")
    [answer] = [a for a in d.control.invite_answers() if a["token"] == admin["token"]]
    assert all(k["opens"] and k["signed_by_accepter"] for k in answer["keys"])

    err = failed(carol, "group", "accept", admin["token"])
    assert err == report("Error accepting group invite", "Group invite not found")


def test_group_subcommand_hidden_from_help_unless_experimental(sessions):
    bob = sessions.user("bob")
    plain = bob.run("invite", "--help", env=ENV).stdout.decode()
    shown = bob.run("invite", "--help", env={**ENV, "OSTREL_KIVO_EXPERIMENTAL_FEATURES": "on"}).stdout.decode()
    assert "group" not in plain and "group" in shown
