"""`kivo-cli organization ...` and the deprecated `user generate-report` against the service double:
the group list of an administrator in both forms and the refusal of a member, and the member report
read over several pages of 50 in both forms, also through the deprecated name.

Expectations come from the double's account of its data, never from the program's output."""
import json

import pytest

from conftest import serve
from helpers import report
from test_vault import d, sessions  # noqa: F401  (fixtures over this module's double)

SCENARIO = {
    "name": "organization",
    "groups": [{"name": "crew", "email": "crew@kivo.test", "members": ["bob"], "description": "crew"}],
    "organization_report": {
        "members": [{"PrimaryEmail": "first@kivo.test",
                     "CustomEmailBreachCount": {"BreachEmailCount": 2, "TotalBreachCount": 5},
                     "AddressBreachCount": {"BreachEmailCount": 1, "TotalBreachCount": 3},
                     "ItemsReport": {"OwnedVaultCount": 4, "OwnedItemCount": 40, "AccessibleVaultCount": 6,
                                     "AccessibleItemCount": 61},
                     "MonitorReport": {"UserID": 7, "OrganizationID": 9, "ReusedPasswords": 3, "Inactive2FA": 1,
                                       "ExcludedItems": 0, "WeakPasswords": 2, "CompromisedPasswords": 4,
                                       "ReportTime": 1700000000, "ClientVersion": "web@1", "Extra": True},
                     "LastActivityTime": 1700000000}],
        "generated": 119},
    "users": [
        {"name": "alice", "email": "alice@kivo.test", "password": "alice org password",
         "plan": {"Type": "business"}, "organization": {"can_update": True}},
        {"name": "bob", "email": "bob@kivo.test", "password": "bob org password",
         "plan": {"Type": "business"}, "organization": {"can_update": False}},
    ],
}
ENV = {"NO_COLOR": "1"}


@pytest.fixture(scope="module")
def double():
    yield from serve(SCENARIO)


def run(cli, *args):
    r = cli.run(*args, env=ENV)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def report_pages(double):
    return [(dict(e["query"])["Page"], dict(e["query"])["PageSize"])
            for e in double.control.requests(method="GET", path="/kivo/v1/organization/report")]


def test_group_list_for_an_administrator_only(d, sessions):
    alice, bob = sessions.user("alice"), sessions.user("bob")
    groups = d.control.data()["groups"]
    code, out, err = run(alice, "organization", "group", "list")
    assert code == 0, err
    assert out == "".join(f"- [{g['id']}] {g['name']} | {g['email']}\n" for g in groups)
    code, out, err = run(alice, "organization", "group", "list", "--output", "json")
    assert code == 0, err
    assert json.loads(out) == {"groups": [{"id": g["id"], "name": g["name"], "email": g["email"]} for g in groups]}

    d.control.clear_log()
    code, out, err = run(bob, "organization", "group", "list")
    assert (code, out) == (1, "")
    assert err == report("Error listing groups", "Only organization admins can list groups")
    assert not d.control.requests(path="/core/v4/groups")


def human_report(members, total):
    out = f"Total members: {total}\n\n"
    for m in members:
        c, a, i = m["CustomEmailBreachCount"], m["AddressBreachCount"], m["ItemsReport"]
        out += (f"User: {m['PrimaryEmail']}\n"
                f"  Breaches (email aliases): {c['BreachEmailCount']} emails / {c['TotalBreachCount']} breaches\n"
                f"  Breaches (addresses): {a['BreachEmailCount']} emails / {a['TotalBreachCount']} breaches\n"
                f"  Owned vaults/items: {i['OwnedVaultCount']}/{i['OwnedItemCount']}\n"
                f"  Accessible vaults/items: {i['AccessibleVaultCount']}/{i['AccessibleItemCount']}\n")
        mr = m["MonitorReport"]
        if mr:
            out += (f"  Reused passwords: {mr['ReusedPasswords']}\n  Weak passwords: {mr['WeakPasswords']}\n"
                    f"  Compromised passwords: {mr['CompromisedPasswords']}\n  Inactive 2FA: {mr['Inactive2FA']}\n")
        else:
            out += "  No monitor report available\n"
        t = m["LastActivityTime"]
        import datetime
        day = datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%d") if t else "never"
        out += f"  Last activity: {day}\n\n"
    return out


def json_report(members, total):
    def bc(b):
        return {"breach_email_count": b["BreachEmailCount"], "total_breach_count": b["TotalBreachCount"]}
    out = []
    for m in members:
        mr, i = m["MonitorReport"], m["ItemsReport"]
        out.append({
            "primary_email": m["PrimaryEmail"], "custom_email_breach_count": bc(m["CustomEmailBreachCount"]),
            "address_breach_count": bc(m["AddressBreachCount"]),
            "items_report": {"owned_vault_count": i["OwnedVaultCount"], "owned_item_count": i["OwnedItemCount"],
                             "accessible_vault_count": i["AccessibleVaultCount"],
                             "accessible_item_count": i["AccessibleItemCount"]},
            "monitor_report": None if mr is None else {
                "user_id": mr["UserID"], "organization_id": mr["OrganizationID"],
                "reused_passwords": mr["ReusedPasswords"], "inactive_2fa": mr["Inactive2FA"],
                "excluded_items": mr["ExcludedItems"], "weak_passwords": mr["WeakPasswords"],
                "compromised_passwords": mr["CompromisedPasswords"], "report_time": mr["ReportTime"],
                "client_version": mr["ClientVersion"]},
            "last_activity_time": m["LastActivityTime"]})
    return {"member_reports": out, "total_member_count": total}


def members_served(double):
    out = []
    for e in double.control.requests(method="GET", path="/kivo/v1/organization/report"):
        out += e["response"]["Report"]["MemberReports"]
    return out


@pytest.mark.parametrize("command", [("organization", "generate-user-report"), ("user", "generate-report")])
def test_report_over_several_pages_in_both_forms(d, sessions, command):
    alice = sessions.user("alice")
    warning = ("Warning: `user generate-report` is deprecated and will be removed in a future release. "
               "Use `organization generate-user-report` instead.\n") if command[0] == "user" else ""
    code, out, err = run(alice, *command)
    assert (code, err) == (0, warning)
    members = members_served(d)
    assert len(members) == 120 and report_pages(d) == [("0", "50"), ("1", "50"), ("2", "50")]
    assert out == human_report(members, 120)

    d.control.clear_log()
    code, out, err = run(alice, *command, "--output", "json")
    assert (code, err) == (0, warning)
    assert out.endswith("}\n") and json.loads(out) == json_report(members_served(d), 120)


def test_report_follows_the_last_total_and_a_failing_page_prints_nothing(d, sessions):
    alice = sessions.user("alice")
    d.control.set_organization_report(generated=3, total=51)
    code, out, err = run(alice, "organization", "generate-user-report")
    assert code == 0, err
    assert report_pages(d) == [("0", "50"), ("1", "50")]
    assert out.startswith("Total members: 51\n\nUser: member1@kivo.test\n")

    d.control.set_organization_report(generated=0, total=0)
    d.control.clear_log()
    assert run(alice, "organization", "generate-user-report") == (0, "Total members: 0\n\nNo members found\n", "")

    d.control.set_organization_report(generated=60)
    d.control.add_fault({"status": 422, "code": 2503, "error": "late"}, method="GET",
                        path="/kivo/v1/organization/report", times=None, skip=1)
    code, out, err = run(alice, "organization", "generate-user-report")
    assert (code, out) == (1, "")
    assert err == report("Error generating organization user report", "Could not perform operation. Reason: Timeout")
