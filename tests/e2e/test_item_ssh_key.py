"""`kivo-cli item create ssh-key generate|import` against the service double: keys of each type
generated (with and without a passphrase) and keys made by ssh-keygen and openssl imported, each read
back with `item view` and checked with ssh-keygen itself (the stored public key's type and size, and the
stored private key giving that same public key); the refusals that send nothing; and an agent session's
reason and report."""
import json
import os
import subprocess

import pytest

from conftest import serve, user_login
from test_item_create import posts, scenario, share_id, vault

NO_DESKTOP = {"DISPLAY": "", "WAYLAND_DISPLAY": "", "NO_COLOR": "1"}
PASSPHRASE = "correct horse ü"


@pytest.fixture(scope="module")
def ssh_double():
    sc = scenario()
    sc["name"] = "sshkeys"
    yield from serve(sc)


@pytest.fixture(scope="module")
def session(ssh_double, tmp_path_factory):
    from conftest import Cli
    cli = Cli(str(tmp_path_factory.mktemp("session")))
    user_login(cli, ssh_double, "alice")
    return cli


@pytest.fixture
def cli(session, ssh_double):
    ssh_double.control.clear_faults()
    ssh_double.control.clear_log()
    return session


def create(cli, *args, env=None):
    r = cli.run("item", "create", "ssh-key", *args, env={**NO_DESKTOP, **(env or {})})
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def viewed(cli, double, item_id):
    """The item as `item view` reads it back: the SSH-key content and the extra fields by name."""
    r = cli.run("item", "view", "--share-id", share_id(double), "--item-id", item_id, "--output", "json",
                env=NO_DESKTOP)
    assert r.returncode == 0, r.stderr.decode()
    content = json.loads(r.stdout)["item"]["content"]
    fields = {f["name"]: f["content"] for f in content["extra_fields"]}
    return content, content["content"]["SshKey"], fields


def keygen(*args, input=None):
    r = subprocess.run(["ssh-keygen", *args], capture_output=True, text=True, input=input)
    assert r.returncode == 0, r.stderr
    return r.stdout


def fingerprint(tmp_path, public_key):
    """ssh-keygen's reading of a public key: (bits, type)."""
    path = tmp_path / "key.pub"
    path.write_text(public_key + "\n")
    bits, _, rest = keygen("-l", "-f", str(path)).strip().partition(" ")
    return int(bits), rest.rsplit(" ", 1)[1]


def public_of(tmp_path, private_key, passphrase=""):
    """The public key ssh-keygen derives from a stored private key (type and base64, no comment)."""
    path = tmp_path / "stored"
    path.write_text(private_key)
    path.chmod(0o600)
    return " ".join(keygen("-y", "-P", passphrase, "-f", str(path)).split()[:2])


@pytest.mark.parametrize("key_type, bits, name", [
    (None, 256, "(ED25519)"), ("ed25519", 256, "(ED25519)"), ("rsa2048", 2048, "(RSA)"), ("rsa4096", 4096, "(RSA)"),
])
def test_generated_keys_read_back_and_load_in_ssh_keygen(cli, ssh_double, tmp_path, key_type, bits, name):
    args = ["generate", "--share-id", share_id(ssh_double), "--title", f"gen {key_type}",
            "--comment", "first line\nsecond line "]
    if key_type:
        args += ["--key-type", key_type]
    code, out, err = create(cli, *args)
    assert code == 0, err
    item_id = out.strip()
    assert out == item_id + "\n"
    content, key, fields = viewed(cli, ssh_double, item_id)
    assert (content["title"], content["note"], key["sections"], fields) == (f"gen {key_type}", "", [], {})
    assert key["private_key"].startswith("-----BEGIN OPENSSH PRIVATE KEY-----\n")
    assert "\r" not in key["private_key"]
    assert key["public_key"].endswith(" first line second line")
    assert fingerprint(tmp_path, key["public_key"]) == (bits, name)
    assert public_of(tmp_path, key["private_key"]) == " ".join(key["public_key"].split()[:2])


def test_generated_key_with_a_passphrase_is_encrypted_with_it(cli, ssh_double, tmp_path):
    code, out, err = create(cli, "generate", "--share-id", share_id(ssh_double), "--title", "locked",
                            env={"OSTREL_KIVO_SSH_KEY_PASSWORD": PASSPHRASE})
    assert code == 0, err
    assert err == "Reading password from environment variable OSTREL_KIVO_SSH_KEY_PASSWORD\n"
    _, key, fields = viewed(cli, ssh_double, out.strip())
    assert fields == {"Passphrase": {"Hidden": PASSPHRASE}}
    assert public_of(tmp_path, key["private_key"], PASSPHRASE) == " ".join(key["public_key"].split()[:2])
    path = tmp_path / "stored"
    refused = subprocess.run(["ssh-keygen", "-y", "-P", "", "-f", str(path)], capture_output=True)
    assert refused.returncode != 0, "the stored key opened without its passphrase"


def make_key(tmp_path, kind, passphrase=""):
    """A private key file made by ssh-keygen (OpenSSH form) or openssl (PKCS#8 RSA)."""
    path = tmp_path / f"made-{kind}-{len(passphrase)}"
    if kind == "pkcs8":
        cmd = ["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", str(path)]
        if passphrase:
            cmd += ["-aes-256-cbc", "-pass", "pass:" + passphrase]
        subprocess.run(cmd, check=True, capture_output=True)
    else:
        keygen("-q", "-t", kind, "-N", passphrase, "-C", "made by keygen", "-f", str(path))
    path.chmod(0o600)  # ssh-keygen reads no private key that others may read
    return path


@pytest.mark.parametrize("kind, file_passphrase, env, want_field, warned", [
    ("ed25519", "", {}, None, False),
    ("ecdsa", "", {}, None, False),
    ("rsa", "", {"OSTREL_KIVO_SSH_KEY_PASSWORD": PASSPHRASE}, PASSPHRASE, False),
    # An empty passphrase is a passphrase: the field is stored, empty.
    ("ed25519", "", {"OSTREL_KIVO_SSH_KEY_PASSWORD": ""}, "", False),
    # An encrypted key without a passphrase is stored as read, with the warning.
    ("ed25519", PASSPHRASE, {}, None, True),
    # The passphrase is stored beside an encrypted key without being checked against it.
    ("ed25519", PASSPHRASE, {"OSTREL_KIVO_SSH_KEY_PASSWORD": "not checked"}, "not checked", False),
    ("pkcs8", "", {}, None, False),
    ("pkcs8", "", {"OSTREL_KIVO_SSH_KEY_PASSWORD_FILE": "{pwfile}"}, PASSPHRASE, False),
])
def test_imported_keys_are_stored_as_read(cli, ssh_double, tmp_path, kind, file_passphrase, env, want_field, warned):
    path = make_key(tmp_path, kind, file_passphrase)
    pwfile = tmp_path / "pw"
    pwfile.write_text(PASSPHRASE + "\n")
    env = {k: v.replace("{pwfile}", str(pwfile)) for k, v in env.items()}
    code, out, err = create(cli, "import", "--from-private-key", str(path), "--vault-name", "Made",
                            "--title", f"imported {kind}", env=env)
    assert code == 0, err
    assert ("Warning: Private key is encrypted but password was not provided. The key will be stored "
            "encrypted.\n" in err) == warned, err
    _, key, fields = viewed(cli, ssh_double, out.strip())
    assert key["private_key"] == path.read_text()
    assert fields == ({"Passphrase": {"Hidden": want_field}} if want_field is not None else {})
    derived = " ".join(keygen("-y", "-P", file_passphrase, "-f", str(path)).split()[:2])
    assert " ".join(key["public_key"].split()[:2]) == derived
    assert fingerprint(tmp_path, key["public_key"])[0] in (256, 2048, 3072)


def test_refusals_send_nothing(cli, ssh_double, tmp_path):
    sid = share_id(ssh_double)
    not_a_key = tmp_path / "not-a-key"
    not_a_key.write_text("hello\n")
    locked_pkcs8 = make_key(tmp_path, "pkcs8", PASSPHRASE)
    cases = [
        (["import", "--from-private-key", str(tmp_path / "missing"), "--share-id", sid, "--title", "k"],
         f"Error: Error reading private key file: {tmp_path / 'missing'}\n"),
        (["import", "--from-private-key", str(not_a_key), "--share-id", sid, "--title", "k"],
         "Error: Failed to parse SSH private key"),
        (["import", "--from-private-key", str(locked_pkcs8), "--share-id", sid, "--title", "k"],
         "Error: Failed to parse SSH private key"),
        (["generate", "--share-id", sid, "--vault-name", "Made", "--title", "k"],
         "Error: Please provide either --share-id or --vault-name, not both\n"),
        (["generate", "--title", "k"], "Error: Please provide either --share-id or --vault-name\n"),
        (["generate", "--vault-name", "Nowhere", "--title", "k"], "Error: Error finding vault [Nowhere]:"),
    ]
    for args, message in cases:
        code, out, err = create(cli, *args)
        assert (code, out) == (1, ""), (args, err)
        assert err.startswith(message), (args, err)
    assert posts(ssh_double) == []

    # The service refuses the item: the creation's own context over the pipeline's.
    ssh_double.control.add_fault({"status": 422, "code": 2001}, method="POST", path_re=".*/share/[^/]+/item$")
    code, out, err = create(cli, "generate", "--share-id", sid, "--title", "refused")
    assert (code, out) == (1, "")
    assert err.startswith("Error: Error creating SSH key item\n\nCaused by:\n"
                          "    0: Error sending create item request\n"
                          "    1: Could not perform operation. Reason: "), err


def test_agent_session_states_its_reason_and_reports_the_creation(ssh_double, tmp_path):
    from conftest import Cli
    agent = Cli(str(tmp_path / "agent")).using(ssh_double)
    token = next(t for t in ssh_double.user("alice")["tokens"] if t["name"] == "maker")
    r = agent.run("login", "--pat", token["text"])
    assert r.returncode == 0, r.stderr
    sid = next(s["id"] for s in vault(ssh_double)["shares"] if s["kind"] == "token")
    ssh_double.control.clear_log()
    args = ("item", "create", "ssh-key", "generate", "--share-id", sid, "--title", "agent key")

    r = agent.run(*args, env=NO_DESKTOP)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode().startswith("Error: Agent sessions must set the OSTREL_KIVO_AGENT_REASON environment "
                                        "variable before running commands."), r.stderr
    assert posts(ssh_double) == []

    before = len(ssh_double.control.monitor())
    r = agent.run(*args, env={**NO_DESKTOP, "OSTREL_KIVO_AGENT_REASON": "deploy key"})
    assert r.returncode == 0, r.stderr
    item_id = r.stdout.decode().strip()
    report = ssh_double.control.monitor()[before:]
    assert [(e["action"], e["object_id"], e["payload"]["reason"]) for e in report] == [(20, item_id, "deploy key")]
