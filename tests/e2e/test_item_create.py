"""`kivo-cli item create` against the service double: every kind but SSH keys (test_item_ssh_key.py)
created from options and from its own `--get-template` output, then read back through `item list --output json
--show-secrets` and compared field by field with what was asked and with what the double decrypted
(its own AES-GCM and protobuf) from the request; the refusals that must send nothing; and the password
generated under the organization's policy."""
import copy
import json
import os
import re

import pytest

from conftest import serve, user_login

SCENARIO_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "service", "scenarios")
SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
NO_DESKTOP = {"DISPLAY": "", "WAYLAND_DISPLAY": ""}


def scenario():
    with open(os.path.join(SCENARIO_DIR, "data.json")) as f:
        sc = json.load(f)
    sc["name"] = "itemcreate"
    alice = next(u for u in sc["users"] if u["name"] == "alice")
    alice["personal_access_tokens"] = [{"name": "maker", "agent": True}]
    alice["vaults"] = [{"name": "Made", "rotations": 3, "items": [], "tokens": [{"token": "maker", "role": "2"}]},
                       {"name": "Elsewhere", "rotations": 1, "items": []}]
    return sc


@pytest.fixture(scope="module")
def made_double():
    yield from serve(scenario())


@pytest.fixture(scope="module")
def session(made_double, tmp_path_factory):
    from conftest import Cli
    cli = Cli(str(tmp_path_factory.mktemp("session")))
    user_login(cli, made_double, "alice")
    return cli


@pytest.fixture
def cli(session, made_double):
    made_double.control.clear_faults()
    made_double.control.clear_log()
    return session


def vault(double, name="Made"):
    return next(v for v in double.control.data()["vaults"] if v["content"]["name"] == name)


def share_id(double, name="Made"):
    return next(s["id"] for s in vault(double, name)["shares"] if s["user"] == "alice" and s["kind"] == "user")


def run(cli, *args, input=None):
    r = cli.run("item", "create", *args, env={**NO_DESKTOP, "NO_COLOR": "1"}, input=input)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def create(cli, *args, input=None):
    code, out, err = run(cli, *args, input=input)
    assert code == 0, err
    assert re.fullmatch(r"[^\n]+\n", out), out
    return out.strip()


def posts(double):
    return [r for r in double.control.requests(method="POST") if re.search(r"/share/[^/]+/item$", r["path"])]


def decrypted(double, item_id):
    """The double's own reading of the created item: the protobuf as a dict, and the sent record."""
    item = next(i for i in vault(double)["items"] if i["id"] == item_id)
    assert item["content"] is not None, "the double could not open what the program sent"
    return item


def listed(cli, double, item_id):
    """The item as the program reads it back from the service."""
    r = cli.run("item", "list", "--share-id", share_id(double), "--output", "json", "--show-secrets",
                env={"NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr.decode()
    items = {i["id"]: i for i in json.loads(r.stdout)["items"]}
    return items[item_id]["content"]


def field(name, kind, value):
    """An extra field as the item JSON model writes it."""
    return {"name": name, "content": {kind: value}}


def proto_field(name, kind, value):
    """The same field as the double decodes it."""
    return {"fieldName": name, kind: {"totpUri" if kind == "totp" else "content": value}}


def test_login_from_options_with_urls(cli, made_double):
    sid = share_id(made_double)
    item_id = create(cli, "login", "--share-id", sid, "--title", "Mail", "--username", "alice",
                     "--email", "a@example.com", "--password", "pw 1", "--url", "https://b.example",
                     "--url", "https://a.example")
    sent = posts(made_double)
    assert len(sent) == 1
    body = sent[0]["json"]
    assert list(body) == ["KeyRotation", "ContentFormatVersion", "Content", "ItemKey"]
    assert (body["KeyRotation"], body["ContentFormatVersion"], len(body["ItemKey"])) == (3, 7, 80)
    d = decrypted(made_double, item_id)
    assert d["key_rotation"] == 3
    proto = d["content"]
    assert proto["metadata"]["name"] == "Mail"
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                        proto["metadata"]["itemUuid"])
    login = proto["content"]["login"]
    assert (login["itemUsername"], login["itemEmail"], login["password"]) == ("alice", "a@example.com", "pw 1")
    assert login["urls"] == ["https://b.example", "https://a.example"]
    shown = listed(cli, made_double, item_id)
    assert shown["title"] == "Mail" and shown["note"] == ""
    assert shown["item_uuid"] == proto["metadata"]["itemUuid"]
    got = shown["content"]["Login"]
    assert {k: got[k] for k in ("username", "email", "password", "urls", "totp_uri")} == {
        "username": "alice", "email": "a@example.com", "password": "pw 1",
        "urls": ["https://b.example", "https://a.example"], "totp_uri": ""}


def test_every_kind_from_its_printed_template(cli, made_double, tmp_path):
    sid = share_id(made_double)
    fills = {
        "login": {"title": "T login", "username": "u", "password": "p", "totp_uri": "otpauth://totp/x?secret=" + SECRET,
                  "urls": ["https://x.example"],
                  "extra_fields": [{"kind": " Hidden ", "title": " Recovery ", "value": " r1 "}]},
        "note": {"title": " T note ", "note": "  body\nline  "},
        "credit-card": {"title": "T card", "cardholder_name": "Ada", "card_type": "Visa",
                        "number": "4111 1111-1111 1111", "cvv": "123", "expiration_date": "2030-01", "pin": "0000"},
        "wifi": {"title": "T wifi", "ssid": " home ", "password": "wpw", "security": "WPA2"},
        "identity": {"title": "T id", "full_name": "  Ada Lovelace  ", "email": "   ", "work_email": "w@x.example",
                     "extra_fields": [{"kind": "text", "title": "Nick", "value": "A"}]},
        "custom": {"title": "T custom"},
    }
    # What each kind must show when read back, beyond the title and note.
    want = {
        "login": ("Login", {"username": "u", "password": "p", "totp_uri": "otpauth://totp/x?secret=" + SECRET,
                            "urls": ["https://x.example"]}),
        "note": ("Note", None),
        "credit-card": ("CreditCard", {"cardholder_name": "Ada", "card_type": "Unspecified",
                                       "number": "4111111111111111", "verification_number": "123",
                                       "expiration_date": "2030-01", "pin": "0000"}),
        "wifi": ("Wifi", {"ssid": " home ", "password": "wpw", "security": "WPA2", "sections": []}),
        "identity": ("Identity", {"full_name": "Ada Lovelace", "email": "", "work_email": "w@x.example"}),
        "custom": ("Custom", None),
    }
    for kind, fill in fills.items():
        code, printed, err = run(cli, kind, "--get-template")
        assert code == 0, err
        assert printed.endswith("}\n") and printed.startswith("{\n  \"title\": \"\",\n")
        template = json.loads(printed)
        assert set(fill) <= set(template), kind
        template.update(copy.deepcopy(fill))
        if kind == "custom":
            # The printed example's TOTP value is a placeholder that creation refuses.
            template["sections"][0]["fields"][2]["value"] = SECRET
        # Half the kinds read from standard input, the others from a file.
        if kind in ("login", "wifi", "custom"):
            item_id = create(cli, kind, "--share-id", sid, "--from-template", "-", input=json.dumps(template).encode())
        else:
            path = tmp_path / f"{kind}.json"
            path.write_text(json.dumps(template))
            item_id = create(cli, kind, "--vault-name", "Made", "--from-template", str(path))
        shown = listed(cli, made_double, item_id)
        proto = decrypted(made_double, item_id)["content"]
        assert shown["title"] == fill["title"] == proto["metadata"]["name"], kind
        variant, fields = want[kind]
        assert list(shown["content"]) == [variant], kind
        got = shown["content"][variant]
        if fields:
            assert {k: got[k] for k in fields} == fields, kind
        if kind == "login":
            assert shown["extra_fields"] == [field("Recovery", "Hidden", "r1")]
            assert proto["extraFields"] == [proto_field("Recovery", "hidden", "r1")]
            assert shown["note"] == ""
        if kind == "note":
            assert shown["note"] == "  body\nline  " == proto["metadata"]["note"]
        if kind == "credit-card":
            assert proto["content"]["creditCard"]["number"] == "4111111111111111"
            assert "cardType" not in proto["content"]["creditCard"]
        if kind == "wifi":
            assert proto["content"]["wifi"]["security"] == "WPA2"
        if kind == "identity":
            assert proto["content"]["identity"]["fullName"] == "Ada Lovelace"
            assert shown["extra_fields"] == [field("Nick", "Text", "A")]
        if kind == "custom":
            # The printed example section: one field of each type.
            section = got["sections"][0]
            assert section["section_name"] == "Section 1"
            assert [f["name"] for f in section["section_fields"]] == ["Text Field", "Hidden Field", "TOTP Field",
                                                                       "Timestamp Field"]
            assert section["section_fields"][3]["content"] == {"Timestamp": 1730000000}
            psection = proto["content"]["custom"]["sections"][0]
            assert psection["sectionFields"][3]["timestamp"]["timestamp"] == "2024-10-27T03:33:20Z"


def test_card_wifi_and_note_from_options(cli, made_double):
    sid = share_id(made_double)
    card = create(cli, "credit-card", "--share-id", sid, "--title", "Card", "--number", "12 34-56",
                  "--cvv", "999", "--expiration-date", "2031-12")
    got = listed(cli, made_double, card)["content"]["CreditCard"]
    assert (got["number"], got["verification_number"], got["expiration_date"]) == ("123456", "999", "2031-12")
    wifi = create(cli, "wifi", "--share-id", sid, "--title", "Net", "--ssid", "cafe", "--security", "wpa3")
    assert listed(cli, made_double, wifi)["content"]["Wifi"]["security"] == "WPA3"
    assert decrypted(made_double, wifi)["content"]["content"]["wifi"]["security"] == "WPA3"
    note = create(cli, "note", "--vault-name", "Elsewhere", "--title", "Memo", "--note", "hello")
    other = next(i for i in vault(made_double, "Elsewhere")["items"] if i["id"] == note)
    assert other["content"]["metadata"]["note"] == "hello"


@pytest.mark.parametrize("args,stdin,message", [
    (["login"], None, "Error: No arguments provided. Use 'kivo-cli item create login --help' to see available "
                      "options."),
    (["login", "--share-id", "{sid}"], None, "Error: --title is required when not using --from-template"),
    (["wifi"], None, "Error: Please provide either --share-id or --vault-name"),
    (["note", "--share-id", "{sid}", "--vault-name", "Made", "--from-template", "-"], b"{",
     "Error: Please provide either --share-id or --vault-name, not both"),
    (["custom", "--share-id", "{sid}"], None,
     "Error: --from-template is required when not using --get-template. Use --get-template to see the JSON "
     "structure."),
    (["credit-card", "--share-id", "{sid}", "--title", "c", "--expiration-date", "2025-13"], None,
     "Error: Error creating credit card item\n\nCaused by:\n    0: Invalid expiration date\n"
     "    1: Month must be between 01 and 12, got: 13"),
    (["wifi", "--share-id", "{sid}", "--title", "w", "--ssid", "   "], None,
     "Error: Error creating WiFi item\n\nCaused by:\n    0: Invalid SSID\n    1: SSID cannot be whitespace only"),
    (["wifi", "--share-id", "{sid}", "--title", "w", "--ssid", "s", "--security", "wpa4"], None,
     "Error: Invalid security type 'wpa4'. Valid values: wpa, wpa2, wpa3, wep, open, none, unspecified"),
    (["note", "--share-id", "{sid}", "--from-template", "-"], b'{"title":"a","title":"b"}',
     "Error: Error parsing JSON from stdin\n\nCaused by:\n    duplicate field `title` at line 1 column 20"),
    (["note", "--share-id", "{sid}", "--from-template", "-"],
     b'{"title":"a","extra_fields":[{"kind":"date","title":"d"}]}',
     "Error: Invalid extra field 'd'\n\nCaused by:\n    Invalid field type 'date'. Valid types: text, hidden, totp"),
    (["login", "--share-id", "{sid}", "--from-template", "-"],
     b'{"title":"a","extra_fields":[{"kind":"totp","title":" t ","value":"https://example.com"}]}',
     "Error: Error creating login item\n\nCaused by:\n    0: Error validating extra fields\n"
     "    1: Invalid TOTP value for field 't'\n"
     "    2: Invalid TOTP value. Expected an otpauth:// URI or a base32 secret"),
    (["wifi", "--share-id", "{sid}", "--from-template", "-"], b'{"title":"a"}',
     "Error: Error parsing template JSON. Use --get-template to see the expected format\n\nCaused by:\n"
     "    missing field `ssid` at line 1 column 13"),
    (["wifi", "--share-id", "{sid}", "--from-template", "-"], b'{"title":"a","ssid":"s","security":"x"}',
     "Error: Error converting template to payload\n\nCaused by:\n    Invalid security type 'x'. Valid values: wpa, "
     "wpa2, wpa3, wep, open, none, unspecified"),
    (["custom", "--share-id", "{sid}", "--from-template", "-"],
     b'{"title":"a","sections":[{"section_name":"s","fields":[{"field_name":"f","field_type":"timestamp",'
     b'"value":"1.5"}]}]}',
     "Error: Error converting template to payload\n\nCaused by:\n    0: Invalid timestamp value '1.5' for field "
     "'f'. Must be a valid Unix timestamp (seconds since epoch)\n    1: invalid digit found in string"),
    (["custom", "--share-id", "{sid}", "--from-template", "-"],
     b'{"title":"a","sections":[{"section_name":"s","fields":[{"field_name":"TOTP Field","field_type":"totp",'
     b'"value":"otpauth://..."}]}]}',
     "Error: Error creating custom item\n\nCaused by:\n    0: Error validating custom item sections\n"
     "    1: Invalid TOTP value for field 'TOTP Field'\n"),
    (["custom", "--share-id", "{sid}", "--from-template", "-"],
     b'{"title":"a","sections":[{"section_name":"  ","fields":[]}]}',
     "Error: Error creating custom item\n\nCaused by:\n    0: Error validating custom item sections\n"
     "    1: Section name cannot be empty or whitespace-only"),
    (["identity", "--share-id", "{sid}", "--from-template", "/nonexistent/t.json"], None,
     "Error: Error reading template file: /nonexistent/t.json"),
    (["identity", "--share-id", "{sid}", "--from-template", "-"], b'{"title":"a","email":null,"email":"e"}',
     "Error: Error parsing template JSON. Use --get-template to see the expected format\n\nCaused by:\n"
     "    duplicate field `email` at line 1 column 33"),
    (["login", "--share-id", "{sid}", "--title", "t", "--generate-password=20,numbers"], None,
     "Error: Unknown password option: numbers"),
    (["login", "--vault-name", "Nowhere", "--title", "t"], None, "Error: Error finding vault [Nowhere]:"),
    (["ssh-key", "import", "--share-id", "{sid}", "--title", "k", "--from-private-key", "/nonexistent/key"], None,
     "Error: Error reading private key file: /nonexistent/key"),
])
def test_refusals_send_nothing(cli, made_double, args, stdin, message):
    sid = share_id(made_double)
    code, out, err = run(cli, *[a.replace("{sid}", sid) for a in args], input=stdin)
    assert (code, out) == (1, ""), err
    assert err.startswith(message), err
    assert posts(made_double) == []


def test_default_vault_setting_is_the_target(cli, made_double):
    sid = share_id(made_double, "Elsewhere")
    r = cli.run("settings", "set", "default-vault", "--vault-name", "Elsewhere")
    assert r.returncode == 0, r.stderr
    try:
        item_id = create(cli, "note", "--title", "Defaulted")
        assert any(i["id"] == item_id for i in vault(made_double, "Elsewhere")["items"])
        assert posts(made_double)[0]["path"].endswith(f"/share/{sid}/item")
        # A vault name given wins over the setting.
        item_id = create(cli, "identity", "--vault-name", "Made", "--from-template", "-", input=b'["Named"]')
        assert decrypted(made_double, item_id)["content"]["metadata"]["name"] == "Named"
    finally:
        assert cli.run("settings", "unset", "default-vault").returncode == 0


def test_generated_password_and_passphrase_follow_the_settings(cli, made_double):
    sid = share_id(made_double)
    item_id = create(cli, "login", "--share-id", sid, "--title", "G", "--password", "ignored",
                     "--generate-password=24,uppercase")
    password = decrypted(made_double, item_id)["content"]["content"]["login"]["password"]
    assert len(password) == 24 and password != "ignored"
    assert re.fullmatch(r"[a-zA-Z0-9]+", password) and re.search(r"[0-9]", password)
    item_id = create(cli, "login", "--share-id", sid, "--title", "P", "--generate-passphrase=4")
    words = decrypted(made_double, item_id)["content"]["content"]["login"]["password"].split("-")
    assert len(words) == 4 and all(w[:1].isupper() for w in words)


def test_organization_policy_refuses_a_generated_password(cli, made_double):
    sid = share_id(made_double)
    made_double.control.set_plan("alice", Type="business")
    made_double.control.set_organization("alice", {"settings": {"PasswordPolicy": {
        "RandomPasswordAllowed": True, "RandomPasswordMinLength": 30, "MemorablePasswordAllowed": True}}})
    try:
        code, out, err = run(cli, "login", "--share-id", sid, "--title", "t", "--generate-password")
        assert (code, out) == (1, ""), err
        assert err.startswith("Error: Failed to generate default password\n"), err
        assert posts(made_double) == []
        item_id = create(cli, "login", "--share-id", sid, "--title", "t", "--generate-password=32")
        assert len(decrypted(made_double, item_id)["content"]["content"]["login"]["password"]) == 32
    finally:
        made_double.control.set_plan("alice", Type="free")


def test_agent_session_reports_the_creation(made_double, tmp_path):
    """An agent states its reason; the creation is reported with it, and a failed report fails the
    command after the item was created (nothing is printed, the item stays)."""
    from conftest import Cli
    agent = Cli(str(tmp_path / "agent")).using(made_double)
    token = next(t for t in made_double.user("alice")["tokens"] if t["name"] == "maker")
    r = agent.run("login", "--pat", token["text"])
    assert r.returncode == 0, r.stderr
    sid = next(s["id"] for s in vault(made_double)["shares"] if s["kind"] == "token")
    made_double.control.clear_log()
    args = ("item", "create", "note", "--share-id", sid, "--title", "By agent")

    r = agent.run(*args)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode().startswith("Error: Agent sessions must set the OSTREL_KIVO_AGENT_REASON environment "
                                        "variable before running commands."), r.stderr
    assert posts(made_double) == []

    before = len(made_double.control.monitor())
    r = agent.run(*args, env={"OSTREL_KIVO_AGENT_REASON": "filing a memo"})
    assert r.returncode == 0, r.stderr
    item_id = r.stdout.decode().strip()
    report = made_double.control.monitor()[before:]
    assert [(e["action"], e["object_id"], e["payload"]["reason"]) for e in report] == [(20, item_id, "filing a memo")]
    assert decrypted(made_double, item_id)["content"]["metadata"]["name"] == "By agent"

    made_double.control.add_fault({"status": 422, "code": 2001}, method="POST", path_re=".*/pat/monitor$", times=5)
    r = agent.run(*args, env={"OSTREL_KIVO_AGENT_REASON": "filing a memo"})
    assert (r.returncode, r.stdout) == (1, b""), r.stderr
    assert "Error sending monitor action" in r.stderr.decode()
    assert len([i for i in vault(made_double)["items"] if i["content"]["metadata"]["name"] == "By agent"]) == 2
