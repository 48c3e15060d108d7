"""`item view`, `item totp` and `item attachment list|download` against the double's `viewing`
scenario, in both output forms: the human layout, the JSON record, one field, the view policy, codes
checked against oathtool at a fixed time, attachments downloaded chunk by chunk (listed out of order,
both encryption versions) and compared byte for byte, a tampered chunk refused, and the action reports
of an agent session as the double opens them with the token's key."""
import json
import os
import stat
import subprocess
import tempfile
import time

import pytest

from conftest import NO_DESKTOP, serve, user_login

SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
# A fixed time a little ahead, just after the start of a 30-second step, so the program and oathtool
# work in the same step; ahead rather than behind, since the double's certificates are made per run.
FAKE_TIME = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime((int(time.time()) // 30 + 4) * 30 + 1))


@pytest.fixture(scope="module")
def viewing_double():
    yield from serve("viewing")


@pytest.fixture
def viewing(viewing_double):
    viewing_double.control.clear_faults()
    viewing_double.control.clear_log()
    return viewing_double


def login(cli, double):
    user_login(cli, double, "alice")


def run(cli, *args, env=None, faked=False):
    prefix = ["faketime", "-f", "@" + FAKE_TIME] if faked else []
    full = {**NO_DESKTOP, "NO_COLOR": "1", **(env or {})}
    if not faked:
        return cli.run(*args, env=full)
    # faketime preloads itself; the sanitizer runtime then cannot be first.
    merged = {**cli.env, **full, "TZ": "UTC", "ASAN_OPTIONS": "detect_leaks=1:verify_asan_link_order=0"}
    return subprocess.run([*prefix, os.environ["KIVO_CLI"], *args], env=merged, capture_output=True, timeout=60)


def vault(double, name):
    return next(v for v in double.control.data()["vaults"] if v["content"]["name"] == name)


def item(double, vault_name, title):
    v = vault(double, vault_name)
    return v, next(i for i in v["items"] if i["content"]["metadata"]["name"] == title)


def share_id(double, vault_name):
    v = vault(double, vault_name)
    return next(s["id"] for s in v["shares"] if s["kind"] == "user" and s["owner"])


def oathtool(secret, digits=6):
    r = subprocess.run(["faketime", "-f", "@" + FAKE_TIME, "oathtool", "--totp", "-b", "-d", str(digits), secret],
                       capture_output=True, text=True, check=True, env={**os.environ, "TZ": "UTC"})
    return r.stdout.strip()


def test_view_human_json_and_field(cli, viewing):
    login(cli, viewing)
    sid = share_id(viewing, "Personal")
    _, mail = item(viewing, "Personal", "Mail")
    human = run(cli, "item", "view", "--share-id", sid, "--item-title", "Mail")
    assert human.returncode == 0, human.stderr
    out = human.stdout.decode()
    assert out.startswith(f"- Title: Mail\n- ID: {mail['id']}\n- ShareID: {sid}\n- Item ID: {mail['id']}\n"
                          "- Last used: Never\n- Note: mail login\n------\n"), out
    assert "\n - Password: mail-secret\n" in out
    assert "\n\nExtra fields:\n  - Pin: Hidden(\"4321\")\n------\n" in out

    as_json = run(cli, "item", "view", "--share-id", sid, "--item-id", mail["id"], "--output", "json")
    assert as_json.returncode == 0, as_json.stderr
    record = json.loads(as_json.stdout)
    assert list(record) == ["item", "attachments"]
    assert record["item"]["content"]["content"]["Login"]["password"] == "mail-secret"
    assert record["attachments"] == []

    for args, want in [(["--field", "PASSWORD"], "mail-secret"), (["--field", "pin", "--output", "json"], "4321")]:
        r = run(cli, "item", "view", "--share-id", sid, "--item-title", "Mail", *args)
        assert (r.returncode, r.stdout.decode()) == (0, want + "\n"), r.stderr
    code = run(cli, "item", "view", "--share-id", sid, "--item-title", "Mail", "--field", "totp", faked=True)
    assert (code.returncode, code.stdout.decode()) == (0, oathtool(SECRET) + "\n"), code.stderr


def test_view_errors(cli, viewing):
    login(cli, viewing)
    sid = share_id(viewing, "Personal")
    cases = [
        (["--share-id", sid, "--item-title", "Mail", "--field", "nope"], "Error: Field does not exist: nope\n"),
        (["--share-id", sid, "--item-title", "Nothing"], "Error: No item found with title: Nothing\n"),
        (["--share-id", share_id(viewing, "Hidden"), "--item-title", "Secret"],
         "Error: Viewing the contents of this item is not allowed by policy\n"),
        (["--item-title", "Mail"], "Error: Please provide either --share-id or --vault-name\n"),
    ]
    for args, want in cases:
        r = run(cli, "item", "view", *args)
        assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", want), args


def test_totp_codes_match_oathtool(cli, viewing):
    login(cli, viewing)
    sid = share_id(viewing, "Personal")
    human = run(cli, "item", "totp", "--share-id", sid, "--item-title", "Two factors", faked=True)
    assert human.returncode == 0, human.stderr
    lines = sorted(human.stdout.decode().splitlines())
    assert lines == sorted([f"first: {oathtool(SECRET)}", f"second: {oathtool('JBSWY3DPEHPK3PXP', 8)}"])
    as_json = run(cli, "item", "totp", "--share-id", sid, "--item-title", "Mail", "--output", "json", faked=True)
    assert as_json.returncode == 0, as_json.stderr
    assert json.loads(as_json.stdout) == {"totp": oathtool(SECRET), "totp_uri": oathtool(SECRET)}
    one = run(cli, "item", "totp", "--share-id", sid, "--item-title", "Mail", "--field", "TOTP", faked=True)
    assert (one.returncode, one.stdout.decode()) == (0, f"TOTP: {oathtool(SECRET)}\n"), one.stderr
    cases = [
        (["--item-title", "Mail", "--field", "password"], "Error: Field 'password' is not a TOTP field\n"),
        (["--item-title", "Mail", "--field", "nope"], "Error: Field does not exist: nope\n"),
        (["--item-title", "Files"], "Error: No TOTP fields found in this item\n"),
    ]
    for args, want in cases:
        r = run(cli, "item", "totp", "--share-id", sid, *args)
        assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", want), args


def test_attachments_list_and_download(cli, viewing):
    login(cli, viewing)
    sid = share_id(viewing, "Personal")
    _, files = item(viewing, "Personal", "Files")
    by_name = {f["name"]: f for f in files["files"]}
    listed = run(cli, "item", "attachment", "list", "--share-id", sid, "--item-title", "Files")
    assert listed.returncode == 0, listed.stderr
    assert listed.stdout.decode() == "".join(f"- [{f['id']}] {f['name']} ({f['size']} B)\n" for f in files["files"])
    as_json = run(cli, "item", "attachment", "list", "--share-id", sid, "--item-title", "Mail", "--output", "json")
    assert (as_json.returncode, json.loads(as_json.stdout)) == (0, {"attachments": []}), as_json.stderr

    with tempfile.TemporaryDirectory() as d:
        for name, want in [("chunks.bin", b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ"),
                           ("legacy.txt", b"version one chunks here")]:
            f = by_name[name]
            path = os.path.join(d, name)
            with open(path, "wb") as old:
                old.write(b"x" * 100)   # overwritten, not appended to
            r = run(cli, "item", "attachment", "download", "--share-id", sid, "--item-id", files["id"],
                    "--attachment-id", f["id"], "--output", path)
            assert r.returncode == 0, r.stderr
            with open(path, "rb") as got:
                assert got.read() == want
            out = r.stdout.decode()
            assert out.startswith(f"Downloading attachment...\nShare ID: {sid}\n"), out
            assert f"Attachment chunks: {len(f['record']['Chunks'])}\n" in out
            assert out.endswith(f"Successfully downloaded attachment to: {path}\n"), out
            asked = [e["path"].rsplit("/", 1)[1] for e in viewing.control.requests(method="GET")
                     if f"/file/{f['id']}/chunk/" in e["path"]]
            in_index_order = [c["ChunkID"] for c in sorted(f["record"]["Chunks"], key=lambda c: c["Index"])]
            assert asked[-len(in_index_order):] == in_index_order
            viewing.control.clear_log()

        # A chunk that does not open, or whose fetch fails while the chunk
        # before it is written, fails the download with its own cause; what
        # came before it stays and nothing after it is written.
        f = by_name["chunks.bin"]
        second = sorted(f["record"]["Chunks"], key=lambda c: c["Index"])[1]["ChunkID"]
        failures = [
            ("tampered", {"status": 200, "raw_body": "A" * 40},
             "    0: Error decrypting chunk\n    1: Error decrypting chunk data\n"),
            ("refused", {"status": 404, "raw_body": "{}"},
             "    0: Error downloading chunk\n    1: Invalid status code for download chunk: 404\n"),
        ]
        for name, fault, cause in failures:
            viewing.control.clear_faults()
            viewing.control.add_fault(fault, method="GET", path_re=f".*/chunk/{second}$")
            path = os.path.join(d, name)
            r = run(cli, "item", "attachment", "download", "--share-id", sid, "--item-id", files["id"],
                    "--attachment-id", f["id"], "--output", path)
            assert r.returncode == 1, name
            # The failure is logged at error level before the report.
            assert r.stderr.decode().endswith("Error: Error downloading attachment\n\nCaused by:\n" + cause), \
                (name, r.stderr)
            with open(path, "rb") as got:
                assert got.read() == b"0123456789", name
        viewing.control.clear_faults()

        missing = run(cli, "item", "attachment", "download", "--share-id", sid, "--item-id", files["id"],
                      "--attachment-id", "nope", "--output", os.path.join(d, "never"))
        assert (missing.returncode, missing.stderr.decode()) == (1, "Error: Attachment not found\n")
        assert not os.path.exists(os.path.join(d, "never"))


def test_a_download_reaches_no_other_user(cli, viewing, tmp_path):
    login(cli, viewing)
    sid = share_id(viewing, "Personal")
    _, files = item(viewing, "Personal", "Files")
    f = next(f for f in files["files"] if f["name"] == "legacy.txt")
    content = b"version one chunks here"
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    kept = private / "kept"
    kept.write_bytes(b"precious")

    def download(path):
        return run(cli, "item", "attachment", "download", "--share-id", sid, "--item-id", files["id"],
                   "--attachment-id", f["id"], "--output", str(path))

    def plant(name, make):
        path = shared / name
        make(path)
        return path
    own = plant("own", lambda p: (p.write_bytes(b"x" * 100), os.chmod(p, 0o640)))
    other = plant("other", lambda p: (p.write_bytes(b""), os.chmod(p, 0o666), os.chown(p, 65534, 65534)))
    to_file = plant("to-file", lambda p: p.symlink_to(kept))
    dangling = plant("dangling", lambda p: p.symlink_to(private / "created"))
    fifo = plant("fifo", os.mkfifo)
    to_fifo = plant("to-fifo", lambda p: p.symlink_to(fifo))
    refused_link = "Error: Error creating output file\n\nCaused by:\n    {} is a symbolic link to neither a device nor a pipe\n"
    cases = [
        # name, output, status, report, (path, content, mode) afterwards
        ("a new file is the user's alone", shared / "new", 0, "", (shared / "new", content, 0o600)),
        ("the user's own file keeps its mode", own, 0, "", (own, content, 0o640)),
        ("another user's file is refused", other, 1,
         f"Error: Error creating output file\n\nCaused by:\n    {other} belongs to another user\n", (other, b"", 0o666)),
        ("a link to a file is refused", to_file, 1, refused_link.format(to_file), (kept, b"precious", None)),
        ("a dangling link creates nothing", dangling, 1, refused_link.format(dangling), (private / "created", None, None)),
    ]
    old = os.umask(0o022)
    try:
        for name, path, status, err, (after, want, mode) in cases:
            r = download(path)
            assert (r.returncode, r.stderr.decode() if status else "") == (status, err), (name, r.stderr)
            if want is None:
                assert not os.path.lexists(after), name
                continue
            assert after.read_bytes() == want, name
            if mode is not None:
                assert stat.S_IMODE(os.lstat(after).st_mode) == mode, name
        # A link to a FIFO is followed: a reader gets the content.
        reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
        r = download(to_fifo)
        assert r.returncode == 0, r.stderr
        assert reader.communicate(timeout=30)[0] == content
    finally:
        os.umask(old)


def test_view_and_totp_by_reference(cli, viewing):
    login(cli, viewing)
    sid = share_id(viewing, "Personal")
    _, mail = item(viewing, "Personal", "Mail")
    uri = "otpauth://totp/Mail:alice?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Mail"
    code = oathtool(SECRET)
    cases = [
        # by identifiers and by names; a reference's field wins over --field
        (["item", "view", f"kivo://{sid}/{mail['id']}/password"], "mail-secret\n"),
        (["item", "view", "kivo://Personal/Mail/Pin", "--field", "password"], "4321\n"),
        (["item", "view", "kivo://Personal/Mail/totp"], code + "\n"),
        (["item", "view", "kivo://Personal/Mail/totp?totp=uri"], uri + "\n"),
        # `item totp` gives codes whatever the reference asks for
        (["item", "totp", "kivo://Personal/Mail/totp?totp=uri"], f"totp: {code}\n"),
        (["item", "totp", f"kivo://{sid}/{mail['id']}/TOTP", "--field", "first"], f"TOTP: {code}\n"),
    ]
    for args, want in cases:
        r = run(cli, *args, faked=True)
        assert (r.returncode, r.stdout.decode()) == (0, want), (args, r.stderr)

    whole = run(cli, "item", "view", "kivo://Personal/Two factors", "--output", "json")
    assert whole.returncode == 0, whole.stderr
    assert json.loads(whole.stdout)["item"]["content"]["title"] == "Two factors"
    both = run(cli, "item", "totp", "kivo://Personal/Two factors", faked=True)
    assert sorted(both.stdout.decode().splitlines()) == sorted(
        [f"first: {code}", f"second: {oathtool('JBSWY3DPEHPK3PXP', 8)}"]), both.stderr


def test_reference_errors(cli, viewing):
    login(cli, viewing)
    sid = share_id(viewing, "Personal")
    _, mail = item(viewing, "Personal", "Mail")
    not_found = ("Error: Error retrieving item\n\nCaused by:\n    0: Error finding item by name\n"
                 "    1: Could not find item with name Nothing\n")
    for command in ("view", "totp"):
        cases = [
            (["kivo://Personal"], "Error: Invalid item reference\n\nCaused by:\n"
             "    Cannot extract segments. Invalid reference format. Expected: "
             "kivo://SHARE_ID/ITEM_ID[/FIELD], got: [kivo://Personal]\n"),
            (["kivo://Personal/Mail/"], "Error: Invalid item reference\n\nCaused by:\n"
             "    Invalid reference format: trailing slash not allowed. Expected: "
             "kivo://SHARE_ID/ITEM_ID[/FIELD], got: [kivo://Personal/Mail/]\n"),
            (["kivo://Personal/Nothing/password"], not_found),
            (["kivo://Personal/Mail/nope"], "Error: Field does not exist: nope\n"),
            (["kivo://Personal/Mail", "--share-id", sid],
             "Error: When using URI, do not provide share-id, vault-name, item-id, or item-title\n"),
        ]
        for args, want in cases:
            r = run(cli, "item", command, *args)
            assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", want), (command, args)

    # A reference names a share whose policy hides contents: `item view` refuses it.
    hidden = run(cli, "item", "view", "kivo://Hidden/Secret/password")
    assert (hidden.returncode, hidden.stderr.decode()) == (
        1, "Error: Viewing the contents of this item is not allowed by policy\n")

    # The item was found but its full fetch fails: the error says it was named by reference.
    viewing.control.add_fault({"status": 422, "code": 2001, "error": "gone"}, method="GET",
                              path_re=f".*/item/{mail['id']}$", skip=1)
    r = run(cli, "item", "view", f"kivo://{sid}/{mail['id']}/password")
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr.decode().startswith("Error: Error fetching item details\n\nCaused by:\n"), r.stderr


def test_inject_refuses_a_share_that_forbids_viewing(cli, viewing, tmp_path):
    login(cli, viewing)
    target = tmp_path / "out.env"
    refused = ("Error: Failed to process template\n\nCaused by:\n"
               "    0: Failed to fetch secret for kivo://Hidden/Secret/password\n"
               "    1: Viewing the contents of this item is not allowed by policy\n")
    cases = [
        ("to standard output", [], "a={{ kivo://Personal/Mail/password }} b={{ kivo://Hidden/Secret/password }}"),
        ("to a file", ["-o", str(target)], "{{ kivo://Hidden/Secret/password }}"),
    ]
    for name, args, template in cases:
        r = cli.run("inject", *args, input=template.encode(), env=NO_DESKTOP)
        assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", refused), name
        assert not target.exists(), name
    # A share that allows viewing still injects.
    r = cli.run("inject", input=b"{{ kivo://Personal/Mail/password }}", env=NO_DESKTOP)
    assert (r.returncode, r.stdout) == (0, b"mail-secret"), r.stderr


@pytest.fixture(scope="module", params=["h2", "http/1.1"])
def viewing_either(request):
    yield from serve("viewing", protocols=request.param)


@pytest.mark.parametrize("fault", [{"cut": True}, {"delay": 0.5}, {"apply": True, "status": 502}],
                         ids=["cut", "delayed", "bad_gateway"])
def test_a_chunk_fetched_while_the_one_before_is_written_survives_a_passing_fault(cli, viewing_either, fault,
                                                                                 tmp_path):
    # The second chunk is asked for while the first is written: a lost
    # connection, a slow answer or a passing gateway failure on it is the
    # same to the user as a clean download.
    viewing_either.control.clear_faults()
    login(cli, viewing_either)
    sid = share_id(viewing_either, "Personal")
    _, files = item(viewing_either, "Personal", "Files")
    f = next(f for f in files["files"] if f["name"] == "chunks.bin")
    second = sorted(f["record"]["Chunks"], key=lambda c: c["Index"])[1]["ChunkID"]
    viewing_either.control.add_fault(fault, method="GET", path_re=f".*/chunk/{second}$")
    path = tmp_path / "chunks.bin"
    r = run(cli, "item", "attachment", "download", "--share-id", sid, "--item-id", files["id"],
            "--attachment-id", f["id"], "--output", str(path))
    hits = viewing_either.control.faults()[0]["hits"]
    viewing_either.control.clear_faults()
    assert hits >= 1, "the fault came"
    assert r.returncode == 0, r.stderr
    assert path.read_bytes() == b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ"
    assert r.stdout.decode().endswith(f"Successfully downloaded attachment to: {path}\n")
