"""`kivo-cli export archive` against the service double's `data` scenario, with the archive opened in Debian's
headless chromium (tests/browser/drive_archive.js): vault names, item titles and a revealed secret compared with
what the double holds, search, trashed items marked, an encrypted archive refused with a wrong password and
opened with the right one, the embedded Argon2id checked against libargon2's `argon2` program, each vault's
folder tree with the items under its folders, and no network request made by the page; with its attachments,
each one saved from the page is the bytes `item attachment download` gives, a passkey shows what names it and
nothing of its key or identifiers, and a date beyond the browser's range shows as its number of seconds. An export
fails and writes nothing when one of the vaults cannot be opened. Screenshots are kept under the build tree
(export-artefacts/)."""
import base64
import json
import os
import re
import stat
import subprocess

import pytest

from conftest import NO_DESKTOP, web_login

SOURCE_DIR = os.environ.get("KIVO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
BROWSER_DIR = os.path.join(SOURCE_DIR, "tests", "browser")
ARTEFACTS = os.path.join(os.path.dirname(os.environ.get("KIVO_CLI", "/tmp/x/x")), "..", "export-artefacts")
PASSWORD = "archive password ü"


@pytest.fixture
def alice(cli, data_double):
    data_double.control.clear_faults()
    cli.using(data_double, proxy=True)
    code, _, err, _ = web_login(cli, data_double, "alice")
    assert code == 0, err
    return cli


def export(cli, *args, env=None):
    return cli.run("export", "archive", *args, env={**NO_DESKTOP, **(env or {})}, timeout=120)


def drive(plan, tmp_path):
    """Runs the browser driver over a plan; its report."""
    if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        pytest.fail("tests/browser has no node_modules: run scripts/install-deps")
    plan_file = tmp_path / "plan.json"
    plan_file.write_text(json.dumps(plan))
    r = subprocess.run(["node", os.path.join(BROWSER_DIR, "drive_archive.js"), str(plan_file)],
                       capture_output=True, timeout=180)
    assert r.returncode == 0, r.stderr.decode()
    report = json.loads(r.stdout)
    assert report["requests"] == [], "the archive made network requests"
    assert report["page_errors"] == [] and report["console_errors"] == [], report
    return report


def expected(double, user="alice"):
    """The double's vaults that the user holds (directly or through a group), each with its items: title to
    decoded content."""
    with open(os.path.join(SOURCE_DIR, "tests", "service", "scenarios", "data.json")) as f:
        groups = {g["name"] for g in json.load(f)["groups"] if user in g["members"]}
    out = {}
    for v in double.control.data()["vaults"]:
        if not any(s["user"] == user or s["group"] in groups for s in v["shares"]):
            continue
        out[v["name"]] = {i["content"]["metadata"]["name"]: i["content"]["content"]
                          for i in v["items"]}
    return out


def folder_paths(double, vault_name):
    """The vault's folders as "Parent/Child" paths, and each folder's items (its own and those below it)."""
    v = next(v for v in double.control.data()["vaults"] if v["name"] == vault_name)
    by_id = {f["id"]: f for f in v["folders"]}

    def path(fid):
        names = []
        while fid is not None:
            names.insert(0, by_id[fid]["name"])
            fid = by_id[fid]["parent"]
        return "/".join(names)

    under = {path(f["id"]): [] for f in v["folders"]}
    for i in v["items"]:
        fid = i.get("folder")
        while fid is not None:
            under[path(fid)].append(i["content"]["metadata"]["name"])
            fid = by_id[fid]["parent"]
    return under


def test_plain_archive_shows_what_the_double_holds(alice, data_double, tmp_path):
    path = tmp_path / "archive.html"
    r = export(alice, "-o", str(path))
    assert r.returncode == 0, r.stderr
    want = expected(data_double)
    items = sum(len(v) for v in want.values())
    size = path.stat().st_size
    assert r.stdout.decode() == (f"Exported {len(want)} vaults, {items} items and 0 attachments to {path} "
                                 f"({size} bytes)\n")
    assert stat.S_IMODE(path.stat().st_mode) == 0o600

    # The archive holds each vault's folder tree as the double keeps it.
    data = json.loads(path.read_text().split('id="kivo-archive">', 1)[1].split("</script>", 1)[0])["data"]
    for v in data["vaults"]:
        held = next(d for d in data_double.control.data()["vaults"] if d["name"] == v["name"])
        assert sorted((f["id"], f["parent_id"], f["name"]) for f in v["folders"]) == sorted(
            (f["id"], f["parent"], f["name"]) for f in held["folders"]), v["name"]

    report = drive({"archive": str(path), "vault": "Personal", "folder": "Work", "item": "GitHub", "reveal": ["Password"],
                    "search": ["github.example", "milk", "Note 14", "no such thing"],
                    "screenshot": os.path.join(ARTEFACTS, "plain.png")}, tmp_path)
    assert report["encrypted"] is False
    assert sorted(report["vaults"]) == sorted(want)
    assert sorted(report["vault_titles"]) == sorted(want["Personal"])
    assert report["vault_trashed"] == ["Shopping list"]
    personal = folder_paths(data_double, "Personal")
    assert sorted(report["folder_tree"]["Personal"]) == sorted(personal)
    assert sorted(report["folder_tree"]["Bulk"]) == sorted(folder_paths(data_double, "Bulk"))
    assert sorted(report["folder_titles"]) == sorted(personal["Work"])
    assert "Work/Projects" in personal and personal["Work/Projects"], "the scenario lost its nested folder item"
    assert report["item_title"] == "GitHub"
    github = want["Personal"]["GitHub"]
    assert report["hidden"]["Password"] == "••••••••"
    assert report["revealed"]["Password"] == github["login"]["password"]
    fields = dict(report["fields"])
    assert fields["Username"] == github["login"]["itemUsername"]
    assert fields["Website"] == github["login"]["urls"][0]
    assert report["search"]["github.example"]["titles"] == ["GitHub"]
    assert report["search"]["milk"]["titles"] == ["Shopping list"]
    # Every word typed must appear: "Note 114" matches "Note 14" too.
    assert sorted(report["search"]["Note 14"]["titles"]) == sorted(t for t in want["Bulk"] if "14" in t)
    assert report["search"]["no such thing"]["titles"] == []
    assert os.path.getsize(report["screenshot"]) > 0


def test_encrypted_archive_needs_its_password(alice, data_double, tmp_path):
    path = tmp_path / "secret.html"
    r = export(alice, "--encrypt", "--password-env", "ARCHIVE_PW", "--vault-name", "Personal", "-o", str(path),
               env={"ARCHIVE_PW": PASSWORD})
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().endswith(" bytes, encrypted)\n")
    html = path.read_text()
    assert "gh-secret" not in html and "GitHub" not in html
    envelope = json.loads(html.split('id="kivo-archive">', 1)[1].split("</script>", 1)[0])
    assert envelope["kdf"]["name"] == "argon2id" and envelope["cipher"]["name"] == "aes-256-gcm"

    want = expected(data_double)["Personal"]
    report = drive({"archive": str(path), "wrong_password": PASSWORD + "x", "password": PASSWORD,
                    "vault": "Personal", "item": "Card", "reveal": ["Number"],
                    "screenshot": os.path.join(ARTEFACTS, "encrypted.png")}, tmp_path)
    assert report["encrypted"] is True
    assert report["wrong_password_message"] == "Wrong password: the archive could not be opened."
    assert report["app_visible_after_wrong_password"] is False
    assert report["items_in_page_after_wrong_password"] == 0
    assert report["vaults"] == ["Personal"]
    assert sorted(report["vault_titles"]) == sorted(want)
    assert report["revealed"]["Number"] == want["Card"]["creditCard"]["number"]


def argon2_cli(password, salt, iterations, memory_kib, parallelism):
    r = subprocess.run(["argon2", salt, "-id", "-t", str(iterations), "-k", str(memory_kib), "-p", str(parallelism),
                        "-l", "32", "-r"], input=password.encode(), capture_output=True, check=True)
    return r.stdout.decode().strip()


def test_embedded_argon2id_agrees_with_libargon2(alice, tmp_path):
    path = tmp_path / "archive.html"
    assert export(alice, "--vault-name", "Bulk", "-o", str(path)).returncode == 0
    cases = [
        {"password": "password", "salt": "somesalt", "iterations": 2, "memory_kib": 65536, "parallelism": 1},
        {"password": "password", "salt": "somesalt", "iterations": 2, "memory_kib": 256, "parallelism": 2},
        {"password": "pässwörd", "salt": "sixteen byte slt", "iterations": 3, "memory_kib": 65536, "parallelism": 4},
    ]
    report = drive({"archive": str(path), "argon2": cases}, tmp_path)
    assert report["argon2"] == [argon2_cli(**c) for c in cases]
    # Two of them are libargon2's published vectors.
    assert report["argon2"][:2] == ["09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7",
                                    "6d093c501fd5999645e0ea3bf620d7b8be7fd2db59c20d9fff9539da2bf57037"]


@pytest.mark.parametrize("args,env,message", [
    (["--password-env", "ARCHIVE_PW"], {"ARCHIVE_PW": "x"}, "--password-env requires --encrypt"),
    (["--encrypt", "--password-env", "ARCHIVE_PW"], {"ARCHIVE_PW": ""},
     "Environment variable ARCHIVE_PW must be set and non-empty"),
    (["--encrypt", "--password-env", "UNSET_ARCHIVE_PW"], {},
     "Environment variable UNSET_ARCHIVE_PW must be set and non-empty"),
    (["--encrypt"], {}, "Error prompting for password"),
    (["--vault-name", "Personal", "--vault-name", "Nope"], {}, "Could not find vault Nope"),
])
def test_refusals_write_nothing(alice, tmp_path, args, env, message):
    path = tmp_path / "archive.html"
    path.write_text("old")
    r = export(alice, *args, "-o", str(path), env=env)
    assert r.returncode == 1
    assert message in r.stderr.decode()
    assert path.read_text() == "old"
    assert sorted(os.listdir(tmp_path)) == ["archive.html"]


def test_a_failing_share_listing_fails_the_export(alice, data_double, tmp_path):
    path = tmp_path / "archive.html"
    data_double.control.add_fault({"status": 500}, path_re=r"^/kivo/v1/share/[^/]+/item$", times=50, skip=1)
    r = export(alice, "-o", str(path))
    assert r.returncode == 1
    assert "Error listing items for share " in r.stderr.decode()
    assert not path.exists()
    assert os.listdir(tmp_path) == []


def owner_share(double, vault_name, user="alice"):
    v = next(v for v in double.control.data()["vaults"] if v["name"] == vault_name)
    return next(s["id"] for s in v["shares"] if s["target_type"] == 1 and s["user"] == user)


def field_bytes(number, payload):
    """One length-delimited protobuf field."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def varint(n):
    out = b""
    while n > 0x7F:
        out += bytes([n & 0x7F | 0x80])
        n >>= 7
    return out + bytes([n])


FAR_SECONDS = 10 ** 13   # some 317,000 years from 1970: past what a browser's Date holds
LAST_SECOND = 2 ** 63 - 1  # the latest a timestamp holds: past what a JavaScript number holds exactly
PASSKEY_SECRETS = {"keyId": "kid-7f3a90", "rpId": "rp-id.example", "content": b"PASSKEY-PRIVATE-KEY",
                   "userId": b"USERID-4242", "credentialId": b"CREDENTIAL-ID-99", "userHandle": b"USER-HANDLE-55"}
ATTACHMENTS = {"photo.bin": bytes(range(256)) * 10 + b"tail", "notes.txt": "ünïcode notes\n".encode()}


def secret_forms(value):
    raw = value if isinstance(value, bytes) else value.encode()
    return {raw.decode("latin-1"), base64.b64encode(raw).decode(), base64.urlsafe_b64encode(raw).decode().rstrip("="),
            raw.hex()}


def test_attachments_passkeys_and_far_dates_in_the_browser(alice, data_double, tmp_path):
    c = data_double.control
    c.add_vault("alice", name="Keys and files")
    passkey = {k: base64.b64encode(v).decode() if isinstance(v, bytes) else v for k, v in PASSKEY_SECRETS.items()}
    passkey.update({"domain": "login.example", "rpName": "", "userName": "alice", "userDisplayName": "Alice"})
    # Protobuf's JSON form has no timestamp past the year 9999: those extra fields go in as the message's bytes
    # (Item field 4: ExtraField {1: name, 5: ExtraTimestampField {1: Timestamp {1: seconds}}}).
    far = b"".join(field_bytes(4, field_bytes(1, name) + field_bytes(5, field_bytes(1, b"\x08" + varint(seconds))))
                   for name, seconds in ((b"Far future", FAR_SECONDS), (b"Last second", LAST_SECOND)))
    item = c.call("POST", "/data/items", {"vault": "Keys and files", "extra_b64": base64.b64encode(far).decode(), "item": {
        "name": "Signing in", "type": "login",
        "login": {"itemUsername": "alice", "password": "pk pw", "passkeys": [passkey]},
        "files": [{"name": "photo.bin", "mime_type": "application/octet-stream",
                   "data_b64": base64.b64encode(ATTACHMENTS["photo.bin"]).decode(), "chunk_size": 1000,
                   "chunk_order": [2, 0, 1]},
                  {"name": "notes.txt", "mime_type": "text/plain", "data_b64": base64.b64encode(ATTACHMENTS["notes.txt"]).decode()}]}})
    sid = owner_share(data_double, "Keys and files")

    path = tmp_path / "archive.html"
    r = export(alice, "--include-attachments", "--vault-name", "Keys and files", "-o", str(path))
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == (f"Exported 1 vault, 1 item and 2 attachments to {path} "
                                 f"({path.stat().st_size} bytes)\n")
    html = path.read_text(encoding="utf-8")
    for value in PASSKEY_SECRETS.values():
        for form in secret_forms(value):
            assert form not in html, f"the archive holds {form!r}"

    saved = tmp_path / "saved"
    saved.mkdir()
    report = drive({"archive": str(path), "vault": "Keys and files", "item": "Signing in",
                    "downloads": sorted(ATTACHMENTS), "download_dir": str(saved),
                    "screenshot": os.path.join(ARTEFACTS, "attachments.png")}, tmp_path)
    fields = dict(report["fields"])
    assert fields["Passkey"] == "login.example — alice"
    assert fields["Far future"] == str(FAR_SECONDS)
    assert fields["Last second"] == str(LAST_SECOND)
    for value in PASSKEY_SECRETS.values():
        for form in secret_forms(value):
            assert form not in report["detail_text"], f"the page shows {form!r}"
    assert sorted(report["downloads"]) == sorted(ATTACHMENTS)
    for f in item["files"]:
        out = tmp_path / f"cli-{f['name']}"
        r = alice.run("item", "attachment", "download", "--share-id", sid, "--item-id", item["id"],
                      "--attachment-id", f["id"], "--output", str(out), env=NO_DESKTOP)
        assert r.returncode == 0, r.stderr
        with open(report["downloads"][f["name"]], "rb") as page_copy:
            assert page_copy.read() == out.read_bytes() == ATTACHMENTS[f["name"]], f["name"]


def vault_that_does_not_open(double, name):
    """A vault made after the login, so its key is not among those the login stored, whose key fetch fails;
    its share id."""
    vault = double.control.add_vault("alice", name=name)
    sid = next(s["id"] for s in vault["shares"] if s["target_type"] == 1 and s["user"] == "alice")
    double.control.add_fault({"status": 500}, path_re=rf"^/kivo/v1/share/{re.escape(sid)}/key$", times=50)
    return sid


@pytest.mark.parametrize("names", [[], ["LATE"], ["Personal", "LATE"]],
                         ids=["every vault", "the named vault", "one of the named vaults"])
def test_a_vault_that_does_not_open_fails_the_export(alice, data_double, tmp_path, request, names):
    late = "Late vault " + request.node.callspec.id  # a vault of an earlier case opens by now
    sid = vault_that_does_not_open(data_double, late)
    path = tmp_path / "archive.html"
    r = export(alice, *[a for name in names for a in ("--vault-name", late if name == "LATE" else name)],
               "-o", str(path))
    assert r.returncode == 1
    assert "Error listing vaults" in r.stderr.decode()
    assert os.listdir(tmp_path) == []
    fetches = [e for e in data_double.control.requests(method="GET") if e["path"] == f"/kivo/v1/share/{sid}/key"]
    assert fetches and all(e["status"] == 500 for e in fetches)


def test_a_vault_not_named_is_passed_over_when_it_does_not_open(alice, data_double, tmp_path):
    sid = vault_that_does_not_open(data_double, "Unnamed late vault")
    path = tmp_path / "archive.html"
    r = export(alice, "--vault-name", "Personal", "-o", str(path))
    assert r.returncode == 0, r.stderr
    personal = expected(data_double)["Personal"]
    assert r.stdout.decode().startswith(f"Exported 1 vault, {len(personal)} items and ")
    # passed over as the vault listing passes it over
    assert f"Error opening share {sid}" in r.stderr.decode()
    assert path.exists()
    fetches = [e for e in data_double.control.requests(method="GET") if e["path"] == f"/kivo/v1/share/{sid}/key"]
    assert fetches and all(e["status"] == 500 for e in fetches)
