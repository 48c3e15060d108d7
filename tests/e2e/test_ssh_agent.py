"""`kivo-cli ssh-agent` checked with OpenSSH's own tools: the built-in agent serves the SSH-key items
of a vault to `ssh-add`, `ssh-keygen -Y sign` and a real `ssh` login to a local `sshd`; it locks and
unlocks, honours key lifetimes, follows items added while it runs and stores keys that clients add;
`load` fills a real `ssh-agent`; the daemon starts, reports and stops.

Keys are made by `ssh-keygen` for each run; every test runs with HOME in a temporary directory, and
every process a test starts is stopped by it."""
import copy
import json
import os
import pathlib
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import time

import pytest

from conftest import serve, user_login
from helpers import as_uid_argv, wait_until, without_proc_fds
from kivo_double.harness import start_double
from test_item_list import SCENARIO_DIR
from test_item_write import usage_events

KEY_TYPES = [("ed25519", ["-t", "ed25519"]), ("rsa", ["-t", "rsa", "-b", "3072"]),
             ("ecdsa256", ["-t", "ecdsa", "-b", "256"]), ("ecdsa384", ["-t", "ecdsa", "-b", "384"]),
             ("ecdsa521", ["-t", "ecdsa", "-b", "521"])]
PASSPHRASE = "item passphrase"


def keygen(path, args, passphrase=""):
    subprocess.run(["ssh-keygen", "-q", *args, "-N", passphrase, "-C", os.path.basename(path), "-f", path],
                   check=True, capture_output=True)
    with open(path) as f:
        private = f.read()
    with open(path + ".pub") as f:
        public = f.read().strip()
    return private, public


def key_only(line):
    return " ".join(line.split()[:2])


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    d = tmp_path_factory.mktemp("keys")
    out = {}
    for name, args in KEY_TYPES:
        out[name] = (str(d / name), *keygen(str(d / name), args))
    out["locked"] = (str(d / "locked"), *keygen(str(d / "locked"), ["-t", "ed25519"], PASSPHRASE))
    # A key OpenSSH refuses to load (under 1024 bits), in the PKCS#1 form an item may hold.
    subprocess.run(["openssl", "genrsa", "-traditional", "-out", str(d / "small"), "768"], check=True,
                   capture_output=True)
    out["small"] = (str(d / "small"), (d / "small").read_text(), "")
    return out


def ssh_item(title, private, public, **extra):
    return {"name": title, "type": "sshKey", "sshKey": {"privateKey": private, "publicKey": public}, **extra}


@pytest.fixture(scope="module")
def agent_double(keys):
    with open(os.path.join(SCENARIO_DIR, "data.json")) as f:
        sc = json.load(f)
    sc["name"] = "sshagent"
    items = [ssh_item(name, keys[name][1], keys[name][2]) for name, _ in KEY_TYPES]
    items.append(ssh_item("locked", keys["locked"][1], keys["locked"][2],
                          extra_fields=[{"fieldName": "Passphrase", "hidden": {"content": PASSPHRASE}}]))
    items.append(ssh_item("trashed", keys["ed25519"][1], keys["ed25519"][2], state="trashed"))
    items.append(ssh_item("broken", "not a key", "ssh-ed25519 AAAA"))
    items.append({"name": "a note", "type": "note", "note": "n"})
    alice = next(u for u in sc["users"] if u["name"] == "alice")
    alice["vaults"] = [{"name": "Keys", "rotations": 1, "items": items},
                       {"name": "Added", "rotations": 1, "items": []},
                       {"name": "Empty", "rotations": 1, "items": []},
                       {"name": "Events", "rotations": 1, "items": []},
                       {"name": "Healing", "rotations": 1, "items": []},
                       {"name": "Mixed", "rotations": 1,
                        "items": [ssh_item("good", keys["rsa"][1], keys["rsa"][2]),
                                  ssh_item("small", keys["small"][1], "")]}]
    yield from serve(sc)


@pytest.fixture(scope="module")
def session(agent_double, tmp_path_factory):
    from conftest import Cli
    cli = Cli(str(tmp_path_factory.mktemp("session")))
    user_login(cli, agent_double, "alice")
    return cli


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    h.mkdir()
    return h


# The agent's tests (and those that import them) name the one wait for a state so.
wait_for = wait_until


class Agent:
    """`ssh-agent start` in the foreground, stopped with SIGTERM at the end."""

    def __init__(self, cli, home, *args, socket=None, cwd=None):
        self.socket = socket or str(home / ".ssh" / "ostrel-kivo-agent")
        # Output to files: the log lines could fill a pipe that nobody reads while the test runs.
        self.out = open(home / "agent.out", "w+b")
        self.err = open(home / "agent.err", "w+b")
        env = {**cli.env, "HOME": str(home), "KIVO_LOG_LEVEL": "info", "NO_COLOR": "1"}
        self.proc = subprocess.Popen([os.environ["KIVO_CLI"], "ssh-agent", "start", *args], env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err, cwd=cwd)
        try:
            wait_for(lambda: os.path.exists(self.socket) or self.proc.poll() is not None, what="the agent's socket")
        except AssertionError:
            self.stop()
            raise
        if self.proc.poll() is not None:
            raise AssertionError(self.stop()[2])

    def ssh_env(self, home):
        env = {k: v for k, v in os.environ.items() if k not in ("SSH_AUTH_SOCK", "SSH_AGENT_PID")}
        env.update({"HOME": str(home), "SSH_AUTH_SOCK": self.socket})
        return env

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.proc.wait(timeout=30)
        if self.out.closed:
            return self.proc.returncode, self.stopped_out, self.stopped_err
        self.out.seek(0)
        self.err.seek(0)
        out, err = self.out.read().decode(), self.err.read().decode()
        self.out.close()
        self.err.close()
        self.stopped_out, self.stopped_err = out, err
        return self.proc.returncode, out, err

    def messages(self):
        """What the program printed on standard error, without the log lines."""
        return "".join(line for line in self.stop()[2].splitlines(keepends=True)
                       if " INFO " not in line and " WARN " not in line and " DEBUG " not in line)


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


def tool(agent, home, *args, input=None, check=True, env=None):
    r = subprocess.run(list(args), env={**agent.ssh_env(home), **(env or {})}, input=input, capture_output=True,
                       timeout=60)
    if check:
        assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r


def listed_keys(agent, home):
    r = tool(agent, home, "ssh-add", "-L", check=False)
    if r.returncode == 1:  # "The agent has no identities."
        return {}
    assert r.returncode == 0, r.stderr
    return {key_only(line): line.split(" ", 2)[2] for line in r.stdout.decode().splitlines()}


def vault_keys(keys):
    return {key_only(keys[n][2]): n for n in [name for name, _ in KEY_TYPES] + ["locked"]}


def test_lists_the_active_keys_of_the_vault_and_stops_cleanly(start_agent, home, keys):
    agent = start_agent("--vault-name", "Keys", "--refresh-interval", "0")
    assert listed_keys(agent, home) == vault_keys(keys)
    fingerprints = tool(agent, home, "ssh-add", "-l").stdout.decode()
    assert len(fingerprints.splitlines()) == len(KEY_TYPES) + 1
    mode = os.stat(agent.socket).st_mode & 0o777
    assert mode == 0o600 and os.stat(os.path.dirname(agent.socket)).st_mode & 0o777 == 0o700
    code = agent.proc.poll()
    err = agent.messages()
    assert agent.proc.returncode == 0, err
    assert "Loaded 6 SSH key(s) successfully\n" in err
    assert f"  export SSH_AUTH_SOCK={agent.socket}\n" in err
    assert err.endswith("Received Ctrl+C, shutting down...\nSSH agent stopped.\n"), err
    assert not os.path.exists(agent.socket)


@pytest.mark.parametrize("name", [name for name, _ in KEY_TYPES] + ["locked"])
def test_ssh_keygen_signs_through_the_agent_and_verifies(start_agent, home, keys, tmp_path, name):
    agent = start_agent("--vault-name", "Keys", "--refresh-interval", "0")
    message = tmp_path / "message"
    message.write_text("signed through the agent\n")
    pub = tmp_path / "key.pub"  # the public half only: the private key is in the agent alone
    pub.write_text(keys[name][2] + "\n")
    tool(agent, home, "ssh-keygen", "-Y", "sign", "-f", str(pub), "-n", "file", str(message))
    signers = tmp_path / "allowed_signers"
    signers.write_text(f"someone {keys[name][2]}\n")
    with open(message, "rb") as f:
        r = subprocess.run(["ssh-keygen", "-Y", "verify", "-f", str(signers), "-I", "someone", "-n", "file",
                            "-s", str(message) + ".sig"], stdin=f, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sshd:
    """A local sshd that lets in the holder of `public`, for logins through an agent."""

    def __init__(self, tmp_path, public):
        assert os.path.exists("/usr/sbin/sshd"), "openssh-server is not installed (scripts/install-deps installs it)"
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's privilege-separation directory
        self.tmp_path = tmp_path
        host_key = tmp_path / "host_key"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(host_key)], check=True)
        authorized = tmp_path / "authorized_keys"
        authorized.write_text(public + "\n")
        self.port = free_port()
        config = tmp_path / "sshd_config"
        config.write_text(f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {host_key}\n"
                          f"AuthorizedKeysFile {authorized}\nUsePAM no\nStrictModes no\n"
                          "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                          "PidFile none\nPermitRootLogin prohibit-password\n")
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(config)], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)

        def listening():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        try:
            wait_for(listening, what="sshd")
        except AssertionError:
            self.stop()
            raise

    def login(self, agent, home):
        """Runs `echo logged-in` over ssh with the agent's keys; asserts that it worked."""
        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        r = tool(agent, home, "ssh", "-F", "/dev/null", "-p", str(self.port), "-o", "BatchMode=yes",
                 "-o", "StrictHostKeyChecking=no", "-o", f"UserKnownHostsFile={self.tmp_path / 'known_hosts'}",
                 "-o", f"IdentityAgent={agent.socket}", f"{user}@127.0.0.1", "echo logged-in", check=False)
        assert r.returncode == 0 and r.stdout == b"logged-in\n", r.stderr

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def test_ssh_logs_in_to_sshd_with_a_vault_key(start_agent, home, keys, tmp_path):
    agent = start_agent("--vault-name", "Keys", "--refresh-interval", "0")
    sshd = Sshd(tmp_path, keys["rsa"][2])
    try:
        sshd.login(agent, home)
    finally:
        sshd.stop()
    # ssh bound the agent to the session with a host-key signature, which the agent checked.
    assert "Session binding verified successfully" in agent.stop()[2]


def ssh_string(data):
    return struct.pack(">I", len(data)) + data


def agent_call(sock_path, body):
    """One request over a fresh connection: the answer's body, or None when the agent closed it."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(30)
        s.connect(sock_path)
        return agent_exchange(s, body)


def agent_exchange(s, body):
    s.sendall(struct.pack(">I", len(body)) + body)
    return read_answer(s)


def read_answer(s):
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data
    header = exactly(4)
    if header is None:
        return None
    return exactly(struct.unpack(">I", header)[0])


SSH_AGENT_FAILURE = b"\x05"
SSH_AGENTC_REQUEST_IDENTITIES = b"\x0b"
SSH_AGENTC_ADD_IDENTITY = b"\x11"


def test_a_key_openssh_refuses_leaves_the_other_keys_usable(start_agent, agent_double, session, home, keys,
                                                            tmp_path):
    agent = start_agent("--vault-name", "Mixed", "--refresh-interval", "0", "--create-new-identities", "Mixed")
    # The 768-bit item is skipped; the good key is served.
    assert listed_keys(agent, home) == {key_only(keys["rsa"][2]): "good"}
    off_curve = b"\x04" + (1).to_bytes(32, "big") + (1).to_bytes(32, "big")
    adds = {
        "RsaZeroFields": ssh_string(b"ssh-rsa") + b"".join(ssh_string(b"") for _ in range(6)),
        "EcdsaOffCurve": ssh_string(b"ecdsa-sha2-nistp256") + ssh_string(b"nistp256") + ssh_string(off_curve)
        + ssh_string(b"\x07"),
    }
    sshd = Sshd(tmp_path, keys["rsa"][2])
    try:
        sshd.login(agent, home)
        for name, fields in adds.items():
            assert agent_call(agent.socket, SSH_AGENTC_ADD_IDENTITY + fields + ssh_string(name.encode())) \
                == SSH_AGENT_FAILURE, name
            fingerprints = tool(agent, home, "ssh-add", "-l").stdout.decode()
            assert len(fingerprints.splitlines()) == 1, (name, fingerprints)
            sshd.login(agent, home)
    finally:
        sshd.stop()
    err = agent.messages()
    assert agent.proc.returncode == 0, err
    # A refused key is never stored as an item.
    mixed = next(v for v in agent_double.control.data()["vaults"] if v["content"]["name"] == "Mixed")
    assert sorted(i["content"]["metadata"]["name"] for i in mixed["items"]) == ["good", "small"]
    assert "Created a new item" not in err
    r = session.run("ssh-agent", "debug", "--vault-name", "Mixed", "--output", "json", env={"HOME": str(home)})
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout)
    assert [k["name"] for k in report["valid_keys"]] == ["good"]
    assert report["invalid_items"] == [{
        "name": "small", "item_id": next(i["id"] for i in mixed["items"]
                                         if i["content"]["metadata"]["name"] == "small"),
        "reason": "Failed to parse SSH private key for item 'small': Failed to convert RSA PEM key to SSH key "
                  "format: private key fields: RSA modulus of 768 bits is under 1024 bits"}]


def test_frames_up_to_256_kib_are_served_and_a_longer_one_closes_its_connection(start_agent, home, keys):
    agent = start_agent("--vault-name", "Keys", "--refresh-interval", "0")
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(30)
        s.connect(agent.socket)
        assert agent_exchange(s, b"") == SSH_AGENT_FAILURE
        assert agent_exchange(s, SSH_AGENTC_REQUEST_IDENTITIES)[0] == 12  # the connection goes on
        assert agent_exchange(s, SSH_AGENTC_REQUEST_IDENTITIES + b"\0" * (256 * 1024 - 1)) is not None
        assert agent_exchange(s, SSH_AGENTC_REQUEST_IDENTITIES)[0] == 12
        with socket.socket(socket.AF_UNIX) as other:
            other.settimeout(30)
            other.connect(agent.socket)
            s.sendall(struct.pack(">I", 256 * 1024 + 1))
            assert read_answer(s) is None
            # Only that connection is closed.
            assert agent_exchange(other, SSH_AGENTC_REQUEST_IDENTITIES)[0] == 12
    assert listed_keys(agent, home) == vault_keys(keys)


def test_running_out_of_descriptors_does_not_end_the_agent(start_agent, home, keys):
    agent = start_agent("--vault-name", "Keys", "--refresh-interval", "0")
    resource.prlimit(agent.proc.pid, resource.RLIMIT_NOFILE, (64, 64))
    idle = []
    try:
        for _ in range(80):  # more than the agent has descriptors left
            s = socket.socket(socket.AF_UNIX)
            s.connect(agent.socket)
            idle.append(s)
        assert agent_exchange(idle[0], SSH_AGENTC_REQUEST_IDENTITIES)[0] == 12
        # Kept open until the agent has met the limit.
        wait_for(lambda: b"Too many open files" in (home / "agent.err").read_bytes(), what="the descriptor limit")
    finally:
        for s in idle:
            s.close()
    wait_for(lambda: listed_keys(agent, home) == vault_keys(keys), what="the agent to serve again")
    code, _, err = agent.stop()
    assert code == 0, err
    assert "Cannot accept a connection: Too many open files; trying again in 100 ms" in err, err[-3000:]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_stop_does_not_wait_for_an_event_poll_in_flight(start_agent, agent_double, home, sig):
    agent = start_agent("--vault-name", "Empty", "--refresh-interval", "1")
    agent_double.control.add_fault({"delay": 25}, method="GET", path_re=r"^/kivo/v1/user/sync_event/.+")
    try:
        wait_for(lambda: any(f["hits"] for f in agent_double.control.faults()), what="the delayed poll")
        started = time.monotonic()
        code, _, err = agent.stop(sig)
        took = time.monotonic() - started
    finally:
        agent_double.control.clear_faults()
    assert code == 0, err
    # A stop that waited for the poll would take the 25 s of its answer; the bound, half of that,
    # leaves room for a loaded machine's slow end of a sanitizer build.
    assert took < 12, (took, err)
    assert agent.messages().endswith("Received Ctrl+C, shutting down...\nSSH agent stopped.\n"), err
    assert not os.path.exists(agent.socket)


def test_a_certificate_is_attached_to_its_key(start_agent, home, tmp_path):
    agent = start_agent("--vault-name", "Empty", "--refresh-interval", "0")
    keygen(str(tmp_path / "ca"), ["-t", "ed25519"])
    private, public = keygen(str(tmp_path / "client"), ["-t", "ed25519"])
    subprocess.run(["ssh-keygen", "-q", "-s", str(tmp_path / "ca"), "-I", "cert-id", "-n", "someone",
                    str(tmp_path / "client.pub")], check=True, capture_output=True)
    tool(agent, home, "ssh-add", str(tmp_path / "client"))  # the key, then its certificate
    assert list(listed_keys(agent, home)) == [key_only(public)]
    assert "Certificate cert-id associated with existing key client" in agent.stop()[2]


def askpass(tmp_path, secret):
    script = tmp_path / "askpass"
    script.write_text(f"#!/bin/sh\necho '{secret}'\n")
    script.chmod(0o700)
    return {"SSH_ASKPASS": str(script), "SSH_ASKPASS_REQUIRE": "force", "DISPLAY": ":0"}


def test_ssh_add_locks_and_unlocks_the_agent(start_agent, home, keys, tmp_path):
    agent = start_agent("--vault-name", "Keys", "--refresh-interval", "0")
    tool(agent, home, "ssh-add", "-x", env=askpass(tmp_path, "lock secret"))
    assert listed_keys(agent, home) == {}
    assert tool(agent, home, "ssh-add", "-X", env=askpass(tmp_path, "wrong"), check=False).returncode != 0
    assert listed_keys(agent, home) == {}
    tool(agent, home, "ssh-add", "-X", env=askpass(tmp_path, "lock secret"))
    assert listed_keys(agent, home) == vault_keys(keys)


def test_a_key_added_with_a_lifetime_is_gone_after_it(start_agent, home, tmp_path):
    agent = start_agent("--vault-name", "Empty", "--refresh-interval", "0")
    private, public = keygen(str(tmp_path / "client"), ["-t", "ed25519"])
    tool(agent, home, "ssh-add", "-t", "1", str(tmp_path / "client"))
    assert key_only(public) in listed_keys(agent, home)
    wait_for(lambda: listed_keys(agent, home) == {}, what="the key's lifetime of a second to end")
    # The refused constraint stores nothing.
    assert tool(agent, home, "ssh-add", "-c", str(tmp_path / "client"), check=False).returncode != 0
    assert listed_keys(agent, home) == {}


def test_follows_items_added_while_running_and_stores_client_keys(start_agent, session, agent_double, home,
                                                                  tmp_path):
    agent = start_agent("--vault-name", "Added", "--refresh-interval", "1", "--create-new-identities", "Added")
    assert listed_keys(agent, home) == {}
    private, public = keygen(str(tmp_path / "new"), ["-t", "ed25519"])
    agent_double.control.call("POST", "/data/items", {"vault": "Added", "item": ssh_item("new", private, public)})
    wait_for(lambda: key_only(public) in listed_keys(agent, home), what="the new item's key")
    assert listed_keys(agent, home)[key_only(public)] == "new"
    added = next(v for v in agent_double.control.data()["vaults"] if v["content"]["name"] == "Added")
    new_id = next(i["id"] for i in added["items"] if i["content"]["metadata"]["name"] == "new")
    agent_double.control.call("POST", f"/data/items/{new_id}/trash")
    wait_for(lambda: key_only(public) not in listed_keys(agent, home), what="the trashed item's key to go")

    client_private, client_public = keygen(str(tmp_path / "client"), ["-t", "ed25519"])
    created_before = usage_events(session, "item.creation")
    tool(agent, home, "ssh-add", str(tmp_path / "client"))

    def stored():
        vault = next(v for v in agent_double.control.data()["vaults"] if v["content"]["name"] == "Added")
        return [i for i in vault["items"] if i["content"]["metadata"]["name"] == "SSH Key client"]
    wait_for(lambda: stored(), what="the client's key as an item")
    err = agent.messages()
    assert agent.proc.returncode == 0, err
    assert "Auto-creation of new SSH identities is enabled\n" in err
    item = stored()[0]
    assert f"Created a new item: SSH Key client [{item['id']}]\n" in err
    # Stored by the one creation operation, which records its usage event.
    assert usage_events(session, "item.creation")[len(created_before):] == [{"itemType": "ssh_key"}]
    # ssh-keygen reads the stored private key and derives the client's public key from it.
    saved = tmp_path / "saved"
    saved.write_text(item["content"]["content"]["sshKey"]["privateKey"])
    saved.chmod(0o600)
    derived = subprocess.run(["ssh-keygen", "-y", "-f", str(saved)], capture_output=True, text=True, check=True)
    assert key_only(derived.stdout) == key_only(client_public)
    assert key_only(item["content"]["content"]["sshKey"]["publicKey"]) == key_only(client_public)


def test_a_batch_that_fails_is_logged_and_the_agent_goes_on(start_agent, agent_double, home, tmp_path):
    agent = start_agent("--vault-name", "Events", "--refresh-interval", "1")
    # The item of the first batch cannot be read: the batch fails as a whole.
    agent_double.control.add_fault({"status": 422, "code": 2001}, method="GET",
                                   path_re=r"^/kivo/v1/share/[^/]+/item/[^/]+$")
    try:
        private, public = keygen(str(tmp_path / "lost"), ["-t", "ed25519"])
        agent_double.control.call("POST", "/data/items", {"vault": "Events", "item": ssh_item("lost", private, public)})
        wait_for(lambda: any(f["hits"] for f in agent_double.control.faults()), what="the failed item read")
    finally:
        agent_double.control.clear_faults()
    later_private, later_public = keygen(str(tmp_path / "later"), ["-t", "ed25519"])
    agent_double.control.call("POST", "/data/items",
                              {"vault": "Events", "item": ssh_item("later", later_private, later_public)})
    wait_for(lambda: key_only(later_public) in listed_keys(agent, home), what="the later item's key")
    # The key of the lost batch comes back with the reload at the next poll.
    wait_for(lambda: key_only(public) in listed_keys(agent, home), what="the lost item's key")
    assert listed_keys(agent, home) == {key_only(later_public): "later", key_only(public): "lost"}
    code, _, err = agent.stop()
    assert code == 0, err
    assert "Error processing events: Failed to process events\n" in err
    assert agent.messages().endswith("SSH agent stopped.\n"), err


def item_id_in(double, vault_name, title):
    vault = next(v for v in double.control.data()["vaults"] if v["content"]["name"] == vault_name)
    return next(i["id"] for i in vault["items"] if i["content"]["metadata"]["name"] == title)


def test_after_a_lost_batch_the_vault_keys_are_loaded_again(start_agent, agent_double, home, tmp_path):
    """One batch deletes an item and adds another; the read of the added one is refused, so the batch is
    lost. The next poll loads the vault's keys again: the deleted key goes, the added one comes, and a
    key that a client added stays."""
    control = agent_double.control
    made = {name: keygen(str(tmp_path / name), ["-t", "ed25519"]) for name in ("kept", "deleted", "added", "client")}
    for name in ("kept", "deleted"):
        control.call("POST", "/data/items", {"vault": "Healing", "item": ssh_item(name, *made[name])})
    agent = start_agent("--vault-name", "Healing", "--refresh-interval", "1")
    tool(agent, home, "ssh-add", str(tmp_path / "client"))
    before = {key_only(made[n][1]): n for n in ("kept", "deleted")}
    before[key_only(made["client"][1])] = "client"
    assert listed_keys(agent, home) == before

    # Both changes are made while a poll is held, so that they come in one batch.
    control.clear_faults()
    control.add_fault({"delay": 3}, method="GET", path_re=r"^/kivo/v1/user/sync_event/.+")
    wait_for(lambda: control.faults()[0]["hits"] > 0, what="the held poll")
    # A refusal, not a cut: a read cut on its way is sent again, and the batch would not be lost.
    control.add_fault({"status": 400}, method="GET", path_re=r"^/kivo/v1/share/[^/]+/item/[^/]+$")
    control.call("DELETE", f"/data/items/{item_id_in(agent_double, 'Healing', 'deleted')}")
    control.call("POST", "/data/items", {"vault": "Healing", "item": ssh_item("added", *made["added"])})
    try:
        wait_for(lambda: control.faults()[1]["hits"] > 0, what="the cut item read")
        healed = {key_only(made[n][1]): n for n in ("kept", "added")}
        healed[key_only(made["client"][1])] = "client"
        # At the poll after the lost batch; keys that never came back would reach the wait's bound.
        wait_for(lambda: listed_keys(agent, home) == healed, what="the reloaded keys")
    finally:
        control.clear_faults()
    code, _, err = agent.stop()
    assert code == 0, err
    assert "Error processing events: Failed to process events\n" in err


def test_load_adds_the_vault_keys_to_a_real_ssh_agent(session, home, keys, tmp_path):
    sock = str(tmp_path / "agent.sock")
    real = subprocess.Popen(["ssh-agent", "-D", "-a", sock], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: os.path.exists(sock), what="ssh-agent")
        env = {"HOME": str(home), "SSH_AUTH_SOCK": sock}
        r = session.run("ssh-agent", "load", "--vault-name", "Keys", env=env)
        assert r.returncode == 0, r.stderr
        err = r.stderr.decode()
        assert "  Successfully loaded: 6\n  Total keys: 6\n" in err
        assert err.endswith("\nKeys have been loaded into the system SSH agent.\nYou can verify with: ssh-add -l\n")
        listed = subprocess.run(["ssh-add", "-L"], env={**os.environ, **env}, capture_output=True, text=True)
        assert {key_only(line) for line in listed.stdout.splitlines()} == set(vault_keys(keys))
        again = session.run("ssh-agent", "load", "--vault-name", "Keys", env=env)
        assert again.returncode == 0, again.stderr
        assert "  Already loaded (skipped): 6\n" in again.stderr.decode()
        assert again.stderr.decode().endswith("\nAll keys were already present in the system SSH agent.\n"
                                              "You can verify with: ssh-add -l\n")
    finally:
        real.terminate()
        real.wait(timeout=30)


class FakeAgent:
    """A system agent that misbehaves: `answers` is how many requests it answers with an empty identity list
    before it closes the connection (None: it reads and never answers)."""

    def __init__(self, path, answers):
        import threading
        self.server = socket.socket(socket.AF_UNIX)
        self.server.bind(path)
        self.server.listen()
        self.answers = answers
        self.held = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.server.accept()
        except OSError:
            return
        self.held.append(conn)
        if self.answers is None:
            return  # keeps it open, unanswered
        for _ in range(self.answers):
            if read_answer(conn) is None:
                return
            conn.sendall(struct.pack(">I", 5) + b"\x0c\0\0\0\0")
        conn.close()

    def close(self):
        self.server.close()
        for c in self.held:
            c.close()


@pytest.mark.parametrize("answers,cause", [
    (1, "Failed to load any SSH keys to the agent"),
    (None, "Failed to list existing identities in SSH agent\n\nCaused by:\n"
           "    no answer from the agent within 5 seconds"),
], ids=["ClosesAfterTheList", "NeverAnswers"])
def test_load_fails_cleanly_with_a_misbehaving_agent(session, home, tmp_path, answers, cause):
    sock = str(tmp_path / "agent.sock")
    fake = FakeAgent(sock, answers)
    try:
        started = time.monotonic()
        r = session.run("ssh-agent", "load", "--vault-name", "Keys", env={"HOME": str(home), "SSH_AUTH_SOCK": sock})
        took = time.monotonic() - started
    finally:
        fake.close()
    err = r.stderr.decode()
    assert r.returncode == 1, err
    assert err.endswith(f"Error: {cause}\n"), err
    if answers is not None:
        assert "  Successfully loaded: 0\n  Failed to load: 6\n  Total keys: 6\n" in err
    assert took < 30


def test_load_without_ssh_auth_sock_fails(session, home):
    env = {k: v for k, v in session.env.items() if k != "SSH_AUTH_SOCK"}
    env["HOME"] = str(home)
    r = subprocess.run([os.environ["KIVO_CLI"], "ssh-agent", "load"], env=env, capture_output=True, timeout=60)
    assert r.returncode == 1
    assert r.stderr.decode() == "Error: Failed to connect to SSH agent\n\nCaused by:\n    SSH_AUTH_SOCK not set\n"


def descriptors_of(pid):
    """Each open descriptor of a process: what it names and whether it is closed on exec."""
    out = {}
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
            with open(f"/proc/{pid}/fdinfo/{name}") as f:
                flags = int(next(line for line in f if line.startswith("flags:")).split()[1], 8)
        except FileNotFoundError:  # closed meanwhile
            continue
        out[int(name)] = (target, bool(flags & os.O_CLOEXEC))
    return out


def test_the_daemon_starts_reports_and_stops(session, home, keys):
    env = {"HOME": str(home)}
    pid_file = home / ".ssh" / "ostrel-kivo-agent.pid"
    log_file = home / "agent.log"
    r = session.run("ssh-agent", "daemon", "start", "--vault-name", "Keys", "--refresh-interval", "0",
                    "--log-file", str(log_file), env=env)
    assert r.returncode == 0, r.stderr
    info = json.loads(pid_file.read_text())
    try:
        out = r.stdout.decode()
        assert out.startswith(f"Daemon started (PID: {info['pid']})\nPID file: {pid_file}\n"), out
        assert info["socket_path"] == str(home / ".ssh" / "ostrel-kivo-agent")
        assert os.stat(pid_file).st_mode & 0o777 == 0o600
        # The daemon got its standard streams (the log for both outputs) and nothing else from the
        # program that started it, which had its connection to the service open: any other descriptor
        # it holds is its own, closed on exec.
        descriptors = descriptors_of(info["pid"])
        assert {fd: d for fd, d in descriptors.items() if fd < 3} == {
            0: ("/dev/null", False), 1: (str(log_file), False), 2: (str(log_file), False)}
        assert [(fd, d) for fd, d in descriptors.items() if fd >= 3 and not d[1]] == []
        # Usable as soon as the start returns.
        listed = subprocess.run(["ssh-add", "-L"], env={**os.environ, "SSH_AUTH_SOCK": info["socket_path"]},
                                capture_output=True, text=True)
        assert {key_only(line) for line in listed.stdout.splitlines()} == set(vault_keys(keys))
        again = session.run("ssh-agent", "daemon", "start", env=env)
        assert again.returncode == 1
        assert again.stderr.decode() == (f"Error: Daemon is already running (PID: {info['pid']}).\n"
                                         "Run 'ssh-agent daemon stop' to stop it first.\n")
        status = session.run("ssh-agent", "daemon", "status", env=env)
        assert status.returncode == 0
        assert status.stdout.decode().startswith(f"Daemon status: running\n  PID: {info['pid']}\n")
        stop = session.run("ssh-agent", "daemon", "stop", env=env)
        assert stop.returncode == 0, stop.stderr
        assert stop.stdout.decode() == f"Daemon stopped (PID: {info['pid']})\n"
    finally:
        try:
            os.kill(info["pid"], signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert not pid_file.exists()
    assert "SSH agent stopped.\n" in log_file.read_text()
    status = session.run("ssh-agent", "daemon", "status", env=env)
    assert status.stdout.decode().startswith("Daemon status: stopped\n")
    stop = session.run("ssh-agent", "daemon", "stop", env=env)
    assert stop.returncode == 1
    assert stop.stderr.decode() == f"Error: Daemon is not running (no PID file at {pid_file})\n"


def test_the_daemon_start_reports_a_child_that_failed(session, home, tmp_path):
    env = {"HOME": str(home)}
    taken = tmp_path / "not-a-socket"
    taken.write_text("a regular file\n")
    log_file = home / "agent.log"
    pid_file = home / ".ssh" / "ostrel-kivo-agent.pid"
    r = session.run("ssh-agent", "daemon", "start", "--socket-path", str(taken), "--vault-name", "Empty",
                    "--refresh-interval", "0", "--log-file", str(log_file), env=env)
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert r.stdout == b""
    assert r.stderr.decode() == f"Error: Daemon failed to start\n\nCaused by:\n    {taken} exists and is not a socket\n"
    assert not pid_file.exists()
    assert taken.read_text() == "a regular file\n"


def test_the_daemon_refuses_a_log_file_of_another_user(session, home):
    # Planted in a shared directory, it would receive the agent's log.
    log_file = home / "planted.log"
    log_file.write_text("")
    os.chmod(log_file, 0o666)
    os.chown(log_file, 65534, 65534)
    r = session.run("ssh-agent", "daemon", "start", "--vault-name", "Keys", "--log-file", str(log_file),
                    env={"HOME": str(home)})
    assert (r.returncode, r.stderr.decode()) == (1, f"Error: Failed to open log file: {log_file}\n\nCaused by:\n"
                                                    f"    {log_file} belongs to another user\n")
    assert log_file.read_text() == ""
    assert not (home / ".ssh" / "ostrel-kivo-agent.pid").exists()


def processes_naming(arg):
    """The processes whose command line has `arg` as one of its arguments."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if os.fsencode(arg) in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def agent_answers(sock):
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(str(sock))
        return True
    except OSError:
        return False


# Runs the program with no file allowed to grow: the PID file's record cannot be written, though the
# file itself can be made (what a full disk or a quota does to it).
NO_FILE_GROWTH = ("import os, resource, signal, sys; signal.signal(signal.SIGXFSZ, signal.SIG_IGN); "
                  "resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0)); os.execv(sys.argv[1], sys.argv[1:])")


def test_a_daemon_whose_pid_file_cannot_be_written_does_not_outlive_the_start(session, home, tmp_path):
    import sys
    from conftest import KIVO_CLI
    a_directory = tmp_path / "a-directory"
    a_directory.mkdir()
    cases = [
        # name, PID file, wrapper, the cause told, whether anything is left at the PID file's path
        ("a directory no file can be made in", "/proc/kivo-agent.pid", [], None, False),
        ("a directory where the file should be", str(a_directory), [], f"{a_directory} is not a regular file\n",
         True),
        ("a file that cannot take the record", str(home / "agent.pid"), [sys.executable, "-c", NO_FILE_GROWTH],
         "File too large (os error 27)\n", False),
        # `ulimit -f 0` in a shell leaves SIGXFSZ at its default action, which would end the program as it
        # writes the record.
        ("a file size limit whose signal would end the writer", str(home / "limited.pid"),
         ["sh", "-c", 'ulimit -f 0 && exec "$0" "$@"'], "File too large (os error 27)\n", False),
    ]
    for name, pid_file, wrapper, cause, left in cases:
        sock = home / f"agent-{len(name)}.sock"
        args = ["ssh-agent", "daemon", "start", "--vault-name", "Keys", "--refresh-interval", "0",
                "--socket-path", str(sock), "--pid-file", pid_file]
        env = {**session.env, "HOME": str(home)}
        r = subprocess.run([*wrapper, KIVO_CLI, *args], env=env, capture_output=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        try:
            err = r.stderr.decode()
            assert r.returncode == 1, (name, err)
            assert err.startswith("Error: Failed to write PID file\n\nCaused by:\n    "), (name, err)
            if cause is not None:
                assert err.endswith(cause), (name, err)
            assert processes_naming(str(sock)) == [], name
            assert not agent_answers(sock), name
            assert os.path.lexists(pid_file) == left, name
        finally:
            for pid in processes_naming(str(sock)):
                os.kill(pid, signal.SIGKILL)


def test_a_fifo_as_the_pid_file_is_refused_at_once(session, home):
    fifo = home / "agent.pid"
    os.mkfifo(fifo, 0o600)
    env = {"HOME": str(home)}
    sock = home / "agent.sock"
    cases = [
        ("start", ["ssh-agent", "daemon", "start", "--vault-name", "Keys", "--socket-path", str(sock),
                   "--pid-file", str(fifo)],
         f"Error: Failed to write PID file\n\nCaused by:\n    {fifo} is not a regular file\n"),
        ("status", ["ssh-agent", "daemon", "status", "--pid-file", str(fifo)],
         f"Error: Failed to read PID file\n\nCaused by:\n    0: Failed to read {fifo}\n"
         f"    1: {fifo} is not a regular file\n"),
        ("stop", ["ssh-agent", "daemon", "stop", "--pid-file", str(fifo)],
         f"Error: Failed to read PID file\n\nCaused by:\n    0: Failed to read {fifo}\n"
         f"    1: {fifo} is not a regular file\n"),
    ]
    for name, args, want in cases:
        # Nobody writes to the FIFO: a command that opened it to read would wait for good.
        r = session.run(*args, env=env, timeout=20)
        assert (r.returncode, r.stderr.decode()) == (1, want), name
        assert r.stdout == b"", name
        assert stat.S_ISFIFO(os.lstat(fifo).st_mode), name
    assert processes_naming(str(sock)) == []


def daemon_start(session, home, sock, pid_file, vault="Keys"):
    return session.run("ssh-agent", "daemon", "start", "--vault-name", vault, "--refresh-interval", "0",
                       "--socket-path", str(sock), "--pid-file", str(pid_file), env={"HOME": str(home)})


def daemon_run(session, home, what, pid_file):
    return session.run("ssh-agent", "daemon", what, "--pid-file", str(pid_file), env={"HOME": str(home)})


def served_keys(sock):
    listed = subprocess.run(["ssh-add", "-L"], env={**os.environ, "SSH_AUTH_SOCK": str(sock)}, capture_output=True,
                            text=True, timeout=60)
    return {key_only(line) for line in listed.stdout.splitlines()}


def kill_all_naming(*socks):
    for sock in socks:
        for pid in processes_naming(str(sock)):
            os.kill(pid, signal.SIGKILL)


def test_a_start_on_a_socket_where_an_agent_answers_starts_nothing(session, home, keys):
    sock = home / "agent.sock"
    first_pid_file, second_pid_file = home / "first.pid", home / "second.pid"
    try:
        first = daemon_start(session, home, sock, first_pid_file)
        assert first.returncode == 0, first.stderr
        first_pid = json.loads(first_pid_file.read_text())["pid"]
        second = daemon_start(session, home, sock, second_pid_file, vault="Empty")
        assert (second.returncode, second.stdout) == (1, b""), second.stderr
        assert second.stderr.decode() == ("Error: Daemon failed to start\n\nCaused by:\n"
                                          f"    an agent is already listening on {sock}\n")
        assert not second_pid_file.exists()
        # The first agent is the only one, untouched, and serves its vault still.
        assert processes_naming(str(sock)) == [first_pid]
        assert served_keys(sock) == set(vault_keys(keys))
        stop = daemon_run(session, home, "stop", first_pid_file)
        assert stop.returncode == 0, stop.stderr
    finally:
        kill_all_naming(sock)


def test_two_starts_at_once_with_one_pid_file_leave_no_agent_after_the_stop(session, home):
    from conftest import KIVO_CLI
    pid_file = home / "agent.pid"
    env = {**session.env, "HOME": str(home)}
    for shared_socket in (True, False):
        for attempt in range(3):
            socks = [home / "agent.sock"] * 2 if shared_socket else [home / "agent-1.sock", home / "agent-2.sock"]
            starts = [subprocess.Popen([KIVO_CLI, "ssh-agent", "daemon", "start", "--vault-name", "Keys",
                                        "--refresh-interval", "0", "--socket-path", str(sock), "--pid-file",
                                        str(pid_file)], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE) for sock in socks]
            try:
                ended = [(p.wait(timeout=60), *(s.decode() for s in p.communicate())) for p in starts]
                case = (shared_socket, attempt, ended)
                # One start wins; the other one sees it under way or running and starts nothing.
                assert sorted(code for code, _, _ in ended) == [0, 1], case
                pid = json.loads(pid_file.read_text())["pid"]
                refused = next(err for code, _, err in ended if code == 1)
                assert refused in (f"Error: Daemon is already being started (PID file: {pid_file})\n",
                                   f"Error: Daemon is already running (PID: {pid}).\n"
                                   "Run 'ssh-agent daemon stop' to stop it first.\n"), case
                stop = daemon_run(session, home, "stop", pid_file)
                assert (stop.returncode, stop.stdout.decode()) == (0, f"Daemon stopped (PID: {pid})\n"), case
                # No agent is left that no command would see.
                assert [processes_naming(str(sock)) for sock in set(socks)] == [[] for _ in set(socks)], case
                assert not any(agent_answers(sock) for sock in socks), case
                assert not pid_file.exists(), case
            finally:
                for p in starts:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                kill_all_naming(*set(socks))


def test_an_empty_pid_file_is_a_start_under_way_only_while_its_lock_is_held(session, home):
    import fcntl
    pid_file = home / "agent.pid"
    sock = home / "agent.sock"
    for locked in (False, True):
        pid_file.write_bytes(b"")
        holder = open(pid_file, "rb")
        if locked:
            # What a start under way holds from its opening of the PID file until its record is written.
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        try:
            status = daemon_run(session, home, "status", pid_file)
            state = "starting" if locked else "stopped (empty PID file)"
            assert (status.returncode, status.stdout.decode()) == (
                0, f"Daemon status: {state}\n  PID file: {pid_file}\n"), (locked, status.stderr)
            stop = daemon_run(session, home, "stop", pid_file)
            want = (f"Error: Daemon is starting (PID file: {pid_file})\n" if locked
                    else f"Error: Daemon is not running (empty PID file at {pid_file})\n")
            assert (stop.returncode, stop.stdout, stop.stderr.decode()) == (1, b"", want), locked
            start = daemon_start(session, home, sock, pid_file)
            if locked:
                assert (start.returncode, start.stdout, start.stderr.decode()) == (
                    1, b"", f"Error: Daemon is already being started (PID file: {pid_file})\n")
                assert processes_naming(str(sock)) == []
                assert pid_file.read_bytes() == b""
            else:
                # A stale empty file: the start goes on over it, and lets go of its lock when done.
                assert start.returncode == 0, start.stderr
                pid = json.loads(pid_file.read_text())["pid"]
                with open(pid_file, "rb") as f:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                assert processes_naming(str(sock)) == [pid]
                stop = daemon_run(session, home, "stop", pid_file)
                assert stop.returncode == 0, stop.stderr
        finally:
            holder.close()
            kill_all_naming(sock)


def test_a_pid_file_whose_lock_is_held_is_a_start_under_way_whatever_it_holds(session, home):
    import fcntl
    pid_file = home / "agent.pid"
    # A record half written, and a whole one whose process is not (yet) the daemon.
    for content in (b'{"pid": 12', json.dumps({"pid": 1, "socket_path": str(home / "s"), "log_file": None}).encode()):
        pid_file.write_bytes(content)
        with open(pid_file, "rb") as holder:
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            status = daemon_run(session, home, "status", pid_file)
            assert (status.returncode, status.stdout.decode(), status.stderr) == (
                0, f"Daemon status: starting\n  PID file: {pid_file}\n", b""), content
            stop = daemon_run(session, home, "stop", pid_file)
            assert (stop.returncode, stop.stdout, stop.stderr.decode()) == (
                1, b"", f"Error: Daemon is starting (PID file: {pid_file})\n"), content
        assert pid_file.read_bytes() == content


def traced_start(session, home, sock, pid_file, *strace_options):
    """`daemon start` under strace, whose `strace_options` act on the start's calls on the PID file alone (its
    trace, one line a call, in the returned file); the daemon it forks is let go of as it execs."""
    from conftest import KIVO_CLI
    trace = home / "trace"
    trace.unlink(missing_ok=True)
    start = subprocess.Popen(["strace", "-f", "-b", "execve", "-qq", "-o", str(trace),
                              "-P", os.path.realpath(pid_file), "-e", "signal=none", *strace_options,
                              KIVO_CLI, "ssh-agent", "daemon", "start", "--vault-name", "Keys", "--refresh-interval",
                              "0", "--socket-path", str(sock), "--pid-file", str(pid_file)],
                             env={**session.env, "HOME": str(home)}, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    return start, trace


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGINT, signal.SIGHUP], ids=lambda s: s.name)
def test_a_start_ended_while_it_writes_its_record_leaves_no_agent_unseen(session, home, sig):
    pid_file = home / "agent.pid"
    sock = home / "agent.sock"
    # Where the signal ends the start: as it empties the PID file for its record (after the fork), and as it
    # syncs the record written (before the daemon is told to go on).
    for call in ("ftruncate", "fsync"):
        start, _ = traced_start(session, home, sock, pid_file, "-e", f"trace={call}",
                                "-e", f"inject={call}:signal={sig.name}")
        try:
            out, err = start.communicate(timeout=60)
            assert (start.returncode, out) in ((-sig, b""), (128 + sig, b"")), (call, start.returncode, err)
            # The daemon forked ends with the start, without running anything of its own.
            wait_for(lambda: processes_naming(str(sock)) == [], what=f"the daemon forked before the {call} to end")
            assert not agent_answers(sock), call
            status = daemon_run(session, home, "status", pid_file)
            stop = daemon_run(session, home, "stop", pid_file)
            if call == "ftruncate":
                assert status.stdout.decode() == f"Daemon status: stopped (empty PID file)\n  PID file: {pid_file}\n"
                assert stop.stderr.decode() == f"Error: Daemon is not running (empty PID file at {pid_file})\n"
            else:
                pid = json.loads(pid_file.read_text())["pid"]
                assert status.stdout.decode().startswith(f"Daemon status: stopped\n  PID: {pid}\n"), status.stdout
                assert stop.stderr.decode() == f"Error: Daemon is not running (stale PID: {pid})\n"
        finally:
            if start.poll() is None:
                start.kill()
                start.wait()
            kill_all_naming(sock)
            pid_file.unlink(missing_ok=True)


def test_status_and_stop_see_a_start_under_way_once_its_record_is_written(session, home):
    pid_file = home / "agent.pid"
    sock = home / "agent.sock"
    # The start is stopped as it has synced its record, the lock taken, the daemon forked and not yet told to
    # go on.
    start, trace = traced_start(session, home, sock, pid_file, "-e", "trace=fsync", "-e", "inject=fsync:signal=SIGSTOP")
    try:
        wait_for(lambda: trace.exists() and "fsync(" in trace.read_text(), what="the start to sync its record")
        record = json.loads(pid_file.read_text())
        assert record["socket_path"] == str(sock)
        status = daemon_run(session, home, "status", pid_file)
        assert (status.returncode, status.stdout.decode()) == (0, f"Daemon status: starting\n  PID file: {pid_file}\n")
        stop = daemon_run(session, home, "stop", pid_file)
        assert (stop.returncode, stop.stderr.decode()) == (1, f"Error: Daemon is starting (PID file: {pid_file})\n")
        # Nothing of the daemon runs yet: it waits for the start, which is ended here.
        assert not agent_answers(sock)
        line = next(line for line in trace.read_text().splitlines() if "fsync(" in line)
        os.kill(int(line.split()[0]), signal.SIGKILL)
        start.communicate(timeout=60)
        wait_for(lambda: processes_naming(str(sock)) == [], what="the daemon forked to end with its start")
        status = daemon_run(session, home, "status", pid_file)
        assert status.stdout.decode().startswith(f"Daemon status: stopped\n  PID: {record['pid']}\n"), status.stdout
    finally:
        if start.poll() is None:
            start.kill()
            start.wait()
        kill_all_naming(sock)


def frozen_listener(path):
    """A listening socket at `path` that never accepts, its queue full: what a frozen agent leaves."""
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    server.listen(0)
    queued = []
    while True:
        client = socket.socket(socket.AF_UNIX)
        client.setblocking(False)
        try:
            client.connect(str(path))
        except BlockingIOError:
            client.close()
            break
        queued.append(client)
    assert queued
    return server, queued


def test_a_start_on_a_listener_that_never_accepts_ends_within_the_bound(session, home):
    sock = home / "frozen.sock"
    pid_file = home / "agent.pid"
    server, queued = frozen_listener(sock)
    cases = [
        ("daemon start", ["ssh-agent", "daemon", "start", "--vault-name", "Keys", "--refresh-interval", "0",
                          "--socket-path", str(sock), "--pid-file", str(pid_file)],
         "Error: Daemon failed to start\n\nCaused by:\n"),
        ("start", ["ssh-agent", "start", "--vault-name", "Empty", "--refresh-interval", "0",
                   "--socket-path", str(sock)],
         "Error: Failed to bind socket\n\nCaused by:\n"),
    ]
    try:
        for name, args, head in cases:
            started = time.monotonic()
            r = session.run(*args, env={"HOME": str(home)}, timeout=60)
            took = time.monotonic() - started
            # The check waits 2 s for room in the queue; the rest of the bound is for a loaded machine.
            assert took < 20, (name, took)
            assert r.returncode == 1, (name, r.stderr)
            assert r.stderr.decode().endswith(f"{head}    an agent is already listening on {sock}\n"), (name, r.stderr)
            assert processes_naming(str(sock)) == [], name
        assert not pid_file.exists()
    finally:
        for client in queued:
            client.close()
        server.close()
        kill_all_naming(sock)


def test_a_start_on_a_socket_of_another_user_connects_to_nothing(session, home):
    from helpers import unused_uid
    uid = unused_uid()
    sock = home / "theirs.sock"
    pid_file = home / "agent.pid"
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(sock))
    server.listen(8)
    os.chown(sock, uid, uid)
    try:
        r = daemon_start(session, home, sock, pid_file)
        assert (r.returncode, r.stdout, r.stderr.decode()) == (
            1, b"", f"Error: Daemon failed to start\n\nCaused by:\n    {sock} belongs to another user\n")
        # Nothing came to the listener: its queue is empty.
        server.setblocking(False)
        with pytest.raises(BlockingIOError):
            server.accept()
        assert not pid_file.exists()
        assert processes_naming(str(sock)) == []
    finally:
        server.close()
        kill_all_naming(sock)


# Her process: opens the file it is given, says so, and takes the file's lock (flock, without waiting) when
# told; it holds both until its input ends.
HOLD_LOCK = ("import fcntl, sys\n"
             "f = open(sys.argv[1], 'rb')\n"
             "print('open', flush=True)\n"
             "for line in sys.stdin:\n"
             "    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
             "    print('locked', flush=True)\n")


class TheirDescriptor:
    """A process of another user that holds `path` open from now on (she opens it herself, as its mode lets
    her) and its lock once `lock` is called; it ends with the `with` block."""

    def __init__(self, uid, path):
        import sys
        self.proc = subprocess.Popen(as_uid_argv(uid, sys.executable, "-c", HOLD_LOCK, str(path)), cwd="/",
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.said("open")

    def said(self, word):
        line = self.proc.stdout.readline()
        if line != word + "\n":
            self.__exit__()
            raise AssertionError(f"her process did not say {word!r}: {line!r}")

    def lock(self):
        self.proc.stdin.write("lock\n")
        self.proc.stdin.flush()
        self.said("locked")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()


@pytest.fixture
def readable_dir():
    """A directory of the user's that every user can read and pass through (0755), as ~/.ssh often is: the
    tests' own root is closed to other users."""
    d = tempfile.mkdtemp(prefix="kivo-readable-", dir="/tmp")
    os.chmod(d, 0o755)
    yield pathlib.Path(d)
    shutil.rmtree(d)


def test_another_users_lock_on_the_pid_file_leaves_the_running_daemon_to_status_and_stop(
        session, home, other_uid, readable_dir):
    uid, _ = other_uid
    pid_file = readable_dir / "agent.pid"
    sock = home / "agent.sock"
    # A PID file of an earlier run, readable by all: she opens it before the start, and locks it once the start
    # has let go of it.
    pid_file.write_bytes(b"")
    os.chmod(pid_file, 0o644)
    try:
        with TheirDescriptor(uid, pid_file) as hers:
            start = daemon_start(session, home, sock, pid_file)
            assert start.returncode == 0, start.stderr
            pid = json.loads(pid_file.read_text())["pid"]
            assert os.stat(pid_file).st_mode & 0o777 == 0o600
            hers.lock()
            status = daemon_run(session, home, "status", pid_file)
            assert (status.returncode, status.stderr) == (0, b"")
            assert status.stdout.decode().startswith(f"Daemon status: running\n  PID: {pid}\n  Socket: {sock}\n")
            stop = daemon_run(session, home, "stop", pid_file)
            assert (stop.returncode, stop.stdout.decode(), stop.stderr) == (0, f"Daemon stopped (PID: {pid})\n", b"")
            assert processes_naming(str(sock)) == []
            assert not agent_answers(sock)
    finally:
        kill_all_naming(sock)


def test_another_users_lock_is_a_start_under_way_unless_the_record_names_the_daemon_answering(
        session, home, other_uid, readable_dir):
    uid, _ = other_uid
    sock = home / "agent.sock"
    elsewhere = home / "elsewhere.sock"
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(elsewhere))
    listener.listen(8)
    pid_file = readable_dir / "agent.pid"
    try:
        running = daemon_start(session, home, sock, home / "running.pid")
        assert running.returncode == 0, running.stderr
        pid = json.loads((home / "running.pid").read_text())["pid"]
        cases = [
            ("an empty file", b"", None),
            # The daemon's pid, but what answers on the socket named is another process of the user's.
            ("a record whose socket answers as another process",
             json.dumps({"pid": pid, "socket_path": str(elsewhere), "log_file": None}).encode(), None),
            ("the record of the daemon answering", json.dumps({"pid": pid, "socket_path": str(sock),
                                                               "log_file": None}).encode(), pid),
        ]
        for name, content, serving in cases:
            pid_file.write_bytes(content)
            os.chmod(pid_file, 0o644)
            with TheirDescriptor(uid, pid_file) as hers:
                hers.lock()
                status = daemon_run(session, home, "status", pid_file)
                if serving is None:
                    assert (status.returncode, status.stdout.decode(), status.stderr) == (
                        0, f"Daemon status: starting\n  PID file: {pid_file}\n", b""), name
                    stop = daemon_run(session, home, "stop", pid_file)
                    assert (stop.returncode, stop.stdout, stop.stderr.decode()) == (
                        1, b"", f"Error: Daemon is starting (PID file: {pid_file})\n"), name
                else:
                    assert status.stdout.decode().startswith(f"Daemon status: running\n  PID: {serving}\n"), name
            assert pid_file.read_bytes() == content, name
        assert processes_naming(str(sock)) == [pid]
        stop = daemon_run(session, home, "stop", home / "running.pid")
        assert stop.returncode == 0, stop.stderr
    finally:
        listener.close()
        kill_all_naming(sock)


def test_the_daemon_keeps_no_descriptor_its_caller_left_open(session, home):
    from conftest import KIVO_CLI
    template, notes = home / "template", home / "notes"
    template.write_text("{{ kivo://vault/item/password }}\n")
    sock, pid_file = home / "agent.sock", home / "agent.pid"
    # A shell that holds a template open for reading and appends to notes, as a script does around the start.
    shell = 'exec 7<"$1" 8>>"$2"; shift 2; exec "$@"'
    r = subprocess.run(["sh", "-c", shell, "sh", str(template), str(notes), KIVO_CLI, "ssh-agent", "daemon", "start",
                        "--vault-name", "Keys", "--refresh-interval", "0", "--socket-path", str(sock),
                        "--pid-file", str(pid_file)],
                       env={**session.env, "HOME": str(home)}, capture_output=True, timeout=60,
                       stdin=subprocess.DEVNULL)
    try:
        assert r.returncode == 0, r.stderr
        pid = json.loads(pid_file.read_text())["pid"]
        held = {fd: target for fd, (target, _) in descriptors_of(pid).items()}
        assert [fd for fd, target in held.items() if target in (str(template), str(notes))] == [], held
        stop = daemon_run(session, home, "stop", pid_file)
        assert stop.returncode == 0, stop.stderr
    finally:
        kill_all_naming(sock)


@pytest.mark.parametrize("whose", ["hers", "an agent of the user's"])
def test_the_foreground_agent_announces_no_socket_it_refuses(session, home, other_uid, whose):
    uid, theirs = other_uid
    sock = os.path.join(theirs, "agent.sock") if whose == "hers" else str(home / "agent.sock")
    server = socket.socket(socket.AF_UNIX)
    server.bind(sock)
    server.listen(8)
    if whose == "hers":
        os.chown(sock, uid, uid)
    cause = f"{sock} belongs to another user" if whose == "hers" else f"an agent is already listening on {sock}"
    try:
        r = session.run("ssh-agent", "start", "--socket-path", sock, "--vault-name", "Empty", "--refresh-interval",
                        "0", env={"HOME": str(home)})
        assert (r.returncode, r.stdout, r.stderr.decode()) == (
            1, b"", "Retrieving SSH keys from Ostrel Kivo...\nNo SSH keys found in the specified vault(s)\n"
                    f"Error: Failed to bind socket\n\nCaused by:\n    {cause}\n")
    finally:
        server.close()


def test_nothing_changes_the_mode_of_the_socket_or_its_directory_by_path(session, home):
    from conftest import KIVO_CLI
    ssh_dir = home / ".ssh"
    ssh_dir.mkdir(mode=0o755)
    ssh_dir.chmod(0o755)
    sock = ssh_dir / "ostrel-kivo-agent"
    trace = home / "trace"
    agent = subprocess.Popen(["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=/chmod", "-e",
                              "signal=none", KIVO_CLI, "ssh-agent", "start", "--socket-path", str(sock),
                              "--vault-name", "Empty", "--refresh-interval", "0"],
                             # The leak check of the test build cannot run under a tracer.
                             env={**session.env, "HOME": str(home), "ASAN_OPTIONS": "detect_leaks=0"},
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_for(lambda: agent_answers(sock) or agent.poll() is not None, what="the agent to listen")
        assert agent.poll() is None, agent.stderr.read()
        assert (os.stat(sock).st_mode & 0o777, ssh_dir.stat().st_mode & 0o777) == (0o600, 0o700)
        # The agent, not the tracer, is told to stop.
        for pid in processes_naming(str(sock)):
            if pid != agent.pid:
                os.kill(pid, signal.SIGTERM)
        assert agent.wait(timeout=30) == 0, agent.stderr.read()
    finally:
        if agent.poll() is None:
            agent.kill()
            agent.wait()
        agent.stderr.close()
    assert [line for line in trace.read_text().splitlines() if str(ssh_dir) in line] == []


def dotfiles_link(home, target="absolute"):
    """`~/.ssh` as a dotfiles set-up makes it: a link of the user's, by an absolute or a relative target, to a
    directory of the user's left 0755."""
    real = home / "dotfiles" / "ssh"
    real.mkdir(parents=True)
    real.chmod(0o755)
    os.symlink(real if target == "absolute" else "dotfiles/ssh", home / ".ssh")
    return real


@pytest.mark.parametrize("target", ["absolute", "relative"])
def test_the_agent_takes_its_default_socket_in_the_directory_the_users_link_names(start_agent, home, keys, target):
    real = dotfiles_link(home, target)
    # A socket left there by an agent that did not end cleanly is replaced.
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(str(real / "ostrel-kivo-agent"))
    stale.close()
    agent = start_agent("--vault-name", "Keys", "--refresh-interval", "0")
    assert agent.socket == str(home / ".ssh" / "ostrel-kivo-agent")
    wait_for(lambda: agent_answers(agent.socket) or agent.proc.poll() is not None, what="the agent to listen")
    assert agent.proc.poll() is None, agent.stop()[2]
    assert listed_keys(agent, home) == vault_keys(keys)
    assert (os.path.islink(home / ".ssh"), real.stat().st_mode & 0o777,
            os.stat(real / "ostrel-kivo-agent").st_mode & 0o777) == (True, 0o700, 0o600)
    err = agent.messages()
    assert agent.proc.returncode == 0, err
    assert f"  export SSH_AUTH_SOCK={agent.socket}\n" in err
    assert os.listdir(real) == []


def test_the_daemon_starts_and_stops_on_its_default_socket_through_the_users_link(session, home, keys):
    real = dotfiles_link(home)
    env = {"HOME": str(home)}
    sock = home / ".ssh" / "ostrel-kivo-agent"
    r = session.run("ssh-agent", "daemon", "start", "--vault-name", "Keys", "--refresh-interval", "0", env=env)
    assert r.returncode == 0, r.stderr
    info = json.loads((real / "ostrel-kivo-agent.pid").read_text())
    try:
        assert info["socket_path"] == str(sock)
        assert r.stdout.decode().endswith(f"  export SSH_AUTH_SOCK={sock}\n")
        assert served_keys(sock) == set(vault_keys(keys))
        assert real.stat().st_mode & 0o777 == 0o700
        status = session.run("ssh-agent", "daemon", "status", env=env)
        assert status.stdout.decode().startswith(f"Daemon status: running\n  PID: {info['pid']}\n"), status.stderr
        stop = session.run("ssh-agent", "daemon", "stop", env=env)
        assert (stop.returncode, stop.stdout.decode()) == (0, f"Daemon stopped (PID: {info['pid']})\n"), stop.stderr
    finally:
        try:
            os.kill(info["pid"], signal.SIGKILL)
        except ProcessLookupError:
            pass
    # The daemon removes its socket as it ends, in the directory it was made in.
    wait_for(lambda: os.listdir(real) == [], what="the daemon's socket to go")


@pytest.mark.parametrize("command, context", [
    (["start", "--vault-name", "Empty", "--refresh-interval", "0"], "Failed to bind socket"),
    (["daemon", "start", "--vault-name", "Empty", "--refresh-interval", "0"], "Daemon failed to start"),
    (["daemon", "status"], "Failed to read PID file"),
    (["daemon", "stop"], "Failed to read PID file"),
], ids=["agent", "daemon start", "daemon status", "daemon stop"])
def test_a_link_at_ssh_to_a_directory_that_others_can_replace_is_refused(session, home, command, context):
    """`~/.ssh` the user's link to a directory of the user's whose parent anyone can write (0777, not
    sticky): another user could put a directory of hers at its name after the start, to take the socket,
    the PID file and the log. Every command of the agent refuses it, naming that parent, and makes, binds
    and narrows nothing."""
    open_dir = home / "open"
    open_dir.mkdir()
    open_dir.chmod(0o777)
    real = open_dir / "ssh"
    real.mkdir()
    real.chmod(0o755)
    os.symlink(real, home / ".ssh")
    r = session.run("ssh-agent", *command, env={"HOME": str(home)})
    err = r.stderr.decode()
    assert (r.returncode, r.stdout) == (1, b""), err
    assert err.endswith(f"Error: {context}\n\nCaused by:\n    {open_dir} can be written by other users; make it "
                        f"writable only by you (chmod go-w {open_dir})\n"), err
    assert (real.stat().st_mode & 0o777, os.listdir(real), open_dir.stat().st_mode & 0o777) == (0o755, [], 0o777)
    assert processes_naming(str(home / ".ssh" / "ostrel-kivo-agent")) == []


@pytest.mark.parametrize("case", ["a link of another user's", "a link to a directory of another user's",
                                  "a link to a link"])
def test_a_link_at_ssh_that_is_not_the_users_own_to_a_directory_of_the_users_is_refused(
        session, home, other_uid, case):
    uid, theirs = other_uid
    os.chmod(theirs, 0o755)
    mine = home / "dotfiles"
    mine.mkdir()
    mine.chmod(0o755)
    link = home / ".ssh"
    if case == "a link of another user's":
        os.symlink(mine, link)
        os.lchown(link, uid, uid)
    elif case == "a link to a directory of another user's":
        os.symlink(theirs, link)
    else:
        os.symlink(mine, home / "hop")
        os.symlink(home / "hop", link)
    r = session.run("ssh-agent", "start", "--vault-name", "Empty", "--refresh-interval", "0",
                    env={"HOME": str(home)})
    assert (r.returncode, r.stdout, r.stderr.decode()) == (
        1, b"", "Retrieving SSH keys from Ostrel Kivo...\nNo SSH keys found in the specified vault(s)\n"
                f"Error: Failed to bind socket\n\nCaused by:\n    {link} is not a directory\n")
    # Neither directory was narrowed nor given a socket.
    assert [(os.stat(d).st_mode & 0o777, os.listdir(d)) for d in (mine, theirs)] == [(0o755, [])] * 2


def test_without_proc_the_users_link_is_refused_before_anything_is_done(session, home, tmp_path):
    """The directory held is reached through /proc to make the socket in it: where /proc names none of the
    program's descriptors the link is refused, saying why, and the directory is left as it was."""
    empty = tmp_path / "empty"
    empty.mkdir()
    hidden = without_proc_fds(empty)
    real = dotfiles_link(home)
    r = subprocess.run([*hidden, os.environ["KIVO_CLI"], "ssh-agent", "start", "--vault-name", "Empty",
                        "--refresh-interval", "0"], env={**session.env, "HOME": str(home)}, capture_output=True,
                       timeout=60, stdin=subprocess.DEVNULL)
    assert (r.returncode, r.stderr.decode()) == (
        1, "Retrieving SSH keys from Ostrel Kivo...\nNo SSH keys found in the specified vault(s)\n"
           f"Error: Failed to bind socket\n\nCaused by:\n    {home / '.ssh'} cannot be followed safely without /proc\n")
    assert (real.stat().st_mode & 0o777, os.listdir(real)) == (0o755, [])


def test_without_proc_status_and_stop_read_the_pid_file(session, home, tmp_path):
    """In a mount namespace where /proc does not give the program its descriptors (an empty directory over its
    /proc/PID/fd), the PID file is read all the same; the log, reached through links, is not, and says why."""
    empty = tmp_path / "empty"
    empty.mkdir()
    hidden = without_proc_fds(empty)
    pid_file = home / "agent.pid"
    log_file = home / "agent.log"
    log_file.write_text("a line\n")
    gone = home / "gone.sock"
    pid_file.write_text(json.dumps({"pid": 0, "socket_path": str(gone), "log_file": str(log_file)}))

    def without_proc(what):
        return subprocess.run(
            [*hidden, os.environ["KIVO_CLI"], "ssh-agent", "daemon", what, "--pid-file", str(pid_file)],
            env={**session.env, "HOME": str(home)}, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)

    status = without_proc("status")
    assert (status.returncode, status.stdout.decode(), status.stderr) == (
        0, f"Daemon status: stopped\n  PID: 0\n  Socket: {gone}\n  PID file: {pid_file}\n  Log file: {log_file}\n"
           f"  Recent log:\n    {log_file} cannot be read without /proc\n", b"")
    stop = without_proc("stop")
    assert (stop.returncode, stop.stderr.decode()) == (1, "Error: Daemon is not running (stale PID: 0)\n")
    assert pid_file.exists()


def status_log_block(session, home, pid_file, log_file):
    """The part of `daemon status` under "Log file:" for a stopped daemon whose record names `log_file`."""
    pid_file.write_text(json.dumps({"pid": 0, "socket_path": str(home / "gone.sock"), "log_file": str(log_file)}))
    r = daemon_run(session, home, "status", pid_file)
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    head = (f"Daemon status: stopped\n  PID: 0\n  Socket: {home / 'gone.sock'}\n  PID file: {pid_file}\n"
            f"  Log file: {log_file}\n")
    assert out.startswith(head), out
    return out[len(head):]


def test_daemon_status_shows_the_end_of_the_log_escaped(session, home):
    pid_file = home / "agent.pid"
    log_file = home / "agent.log"
    hostile = [b"\x1b]0;a title\x07 set the title", b"\x1b]52;c;aGVsbG8=\x07 set the clipboard",
               b"\x1b[2J\x1b[H cleared the screen", b"C1 \xc2\x9b31m and a raw \x9b31m", b"\xe2\x80\xae reversed"]
    lines = [f"line {i}".encode() for i in range(8)] + hostile
    log_file.write_bytes(b"\n".join(lines) + b"\n")
    block = status_log_block(session, home, pid_file, log_file)
    # Only the last ten lines, each escaped: nothing that drives the terminal comes out raw.
    assert block == ("  Recent log:\n    line 3\n    line 4\n    line 5\n    line 6\n    line 7\n"
                     "    \\u{1b}]0;a title\\u{7} set the title\n    \\u{1b}]52;c;aGVsbG8=\\u{7} set the clipboard\n"
                     "    \\u{1b}[2J\\u{1b}[H cleared the screen\n    C1 \\u{9b}31m and a raw \ufffd31m\n"
                     "    \\u{202e} reversed\n"), block
    assert not any(ord(c) < 0x20 and c != "\n" or 0x7f <= ord(c) <= 0x9f for c in block), block


def test_daemon_status_tells_why_a_log_is_not_shown(session, home):
    pid_file = home / "agent.pid"
    fifo = home / "fifo.log"
    os.mkfifo(fifo, 0o600)
    theirs = home / "theirs.log"
    theirs.write_text("\x1b]0;theirs\x07\n")
    os.chown(theirs, 65534, 65534)
    their_link = home / "their-link.log"
    mine = home / "mine.log"
    mine.write_text("my line\n")
    os.symlink(mine, their_link)
    os.lchown(their_link, 65534, 65534)
    my_link = home / "my-link.log"
    os.symlink(mine, my_link)
    cases = [
        (fifo, f"{fifo} is not a regular file"),
        (theirs, f"{theirs} belongs to another user"),
        (their_link, f"{their_link} belongs to another user"),
        (home / "missing.log", f"cannot read {home / 'missing.log'}: No such file or directory (os error 2)"),
    ]
    for log_file, why in cases:
        # A FIFO with no writer would hold a reader that waits for one.
        assert status_log_block(session, home, pid_file, log_file) == f"  Recent log:\n    {why}\n", log_file
    # A link of the user's own is followed, as the log's writer follows it.
    assert status_log_block(session, home, pid_file, my_link) == "  Recent log:\n    my line\n"


def test_daemon_status_reads_only_the_end_of_a_large_log(session, home):
    import sys
    from conftest import KIVO_CLI
    pid_file = home / "agent.pid"
    # The status runs under a process of its own, whose children's peak memory is the status's alone.
    measure = ("import resource, subprocess, sys; r = subprocess.run(sys.argv[1:], capture_output=True); "
               "sys.stdout.write(r.stdout.decode() + '%d' % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")

    def status_with_log(hole):
        log_file = home / f"agent-{hole}.log"
        with open(log_file, "wb") as f:
            f.seek(hole)
            f.write(b"cut\nnext to last\nthe last line\n")
        pid_file.write_text(json.dumps({"pid": 0, "socket_path": str(home / "gone.sock"), "log_file": str(log_file)}))
        r = subprocess.run([sys.executable, "-c", measure, KIVO_CLI, "ssh-agent", "daemon", "status", "--pid-file",
                            str(pid_file)], env={**session.env, "HOME": str(home)}, capture_output=True, timeout=120)
        out, _, kib = r.stdout.decode().rpartition("\n")
        # With the hole, the first line began long before the end that is read, and is left out.
        shown = "    next to last\n    the last line" if hole else "    cut\n    next to last\n    the last line"
        assert out.endswith("  Recent log:\n" + shown), (hole, out[-2000:])
        return int(kib)

    small = status_with_log(0)
    # 1 GiB of a hole before the lines: the status's memory is what it is with a small log.
    large = status_with_log(1 << 30)
    assert large - small < 64 * 1024, f"{large} KiB with the large log, {small} KiB with a small one"


def test_debug_reports_valid_and_invalid_key_items(session, agent_double, home, keys):
    r = session.run("ssh-agent", "debug", "--vault-name", "Keys", "--output", "json", env={"HOME": str(home)})
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout)
    vault = next(v for v in agent_double.control.data()["vaults"] if v["content"]["name"] == "Keys")
    assert report["vault_name"] == "Keys" and report["share_id"] == vault["shares"][0]["id"]
    assert sorted(k["name"] for k in report["valid_keys"]) == sorted([n for n, _ in KEY_TYPES] + ["locked"])
    invalid = {i["name"]: i["reason"] for i in report["invalid_items"]}
    assert invalid["trashed"] == "Item is not active"
    assert invalid["broken"].startswith("Failed to parse SSH private key for item 'broken': ")
    assert report["summary"] == {"total": 8, "valid": 6, "invalid": 2}
    text = session.run("ssh-agent", "debug", "--vault-name", "Keys", "--item-title", "rsa", env={"HOME": str(home)})
    assert text.returncode == 0, text.stderr
    assert text.stdout.decode().startswith("SSH Agent Debug Report\n")
    assert "Summary: 1 SSH key item(s), 1 valid, 0 invalid\n" in text.stdout.decode()
    missing = session.run("ssh-agent", "debug", "--vault-name", "Keys", "--item-title", "nosuch",
                          env={"HOME": str(home)})
    assert (missing.returncode, missing.stderr) == (1, b"Error: No item found with title: nosuch\n")
    both = session.run("ssh-agent", "debug", "--share-id", "S", "--vault-name", "Keys", env={"HOME": str(home)})
    assert both.stderr.decode() == "Error: Please provide either --share-id or --vault-name, not both\n"


def test_a_named_socket_path_leaves_its_directory_alone(session, home, tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o755)
    sock = shared / "agent.sock"
    agent = Agent(session, home, "--socket-path", str(sock), "--vault-name", "Empty", "--refresh-interval", "0",
                  socket=str(sock))
    try:
        assert os.stat(sock).st_mode & 0o777 == 0o600
        assert os.stat(shared).st_mode & 0o777 == 0o755
        # A second agent on the same path finds the first one there.
        second = session.run("ssh-agent", "start", "--socket-path", str(sock), "--vault-name", "Empty",
                             "--refresh-interval", "0", env={"HOME": str(home)})
        assert second.returncode == 1
        assert f"Error: Failed to bind socket\n\nCaused by:\n    an agent is already listening on {sock}\n" \
            in second.stderr.decode()
    finally:
        code, _, err = agent.stop()
    assert code == 0, err


def test_a_relative_socket_path_is_shown_absolute(session, home, tmp_path):
    agent = Agent(session, home, "--socket-path", "rel.sock", "--vault-name", "Empty", "--refresh-interval", "0",
                  socket=str(tmp_path / "rel.sock"), cwd=str(tmp_path))
    code, _, err = agent.stop()
    assert code == 0, err
    assert f"  export SSH_AUTH_SOCK={tmp_path / 'rel.sock'}\n" in err
    assert f"SSH agent listening on: {tmp_path / 'rel.sock'}\n" in err


def test_peers_of_another_user_are_refused(session, home):
    if os.geteuid() != 0:
        pytest.skip("needs root to connect as another user")
    shared = tempfile.mkdtemp(dir="/var/tmp")  # a directory every user can pass through
    try:
        os.chmod(shared, 0o755)
        sock = os.path.join(shared, "agent.sock")
        agent = Agent(session, home, "--socket-path", sock, "--vault-name", "Keys", "--refresh-interval", "0",
                      socket=sock)
        try:
            os.chmod(sock, 0o666)  # only the peer check is left to keep other users out
            env = {"SSH_AUTH_SOCK": sock, "PATH": os.environ["PATH"]}
            other = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "ssh-add", "-L"],
                                   env=env, capture_output=True, timeout=60)
            assert other.returncode != 0 and other.stdout == b"", other
            mine = subprocess.run(["ssh-add", "-L"], env=env, capture_output=True, timeout=60)
            assert mine.returncode == 0 and mine.stdout, mine
        finally:
            code, _, err = agent.stop()
        assert code == 0, err
        assert "Refusing a connection from another user" in err
    finally:
        shutil.rmtree(shared, ignore_errors=True)


def with_rounds(private, rounds):
    """The OpenSSH key text with the bcrypt rounds of its clear header replaced."""
    import base64
    import struct
    lines = private.strip().splitlines()
    body = bytearray(base64.b64decode("".join(lines[1:-1])))
    pos = len(b"openssh-key-v1\0")
    for _ in range(2):  # cipher and key derivation names
        pos += 4 + struct.unpack(">I", body[pos:pos + 4])[0]
    salt_at = pos + 4
    salt_length = struct.unpack(">I", body[salt_at:salt_at + 4])[0]
    rounds_at = salt_at + 4 + salt_length
    body[rounds_at:rounds_at + 4] = struct.pack(">I", rounds)
    text = base64.b64encode(bytes(body)).decode()
    return "\n".join([lines[0], *(text[i:i + 70] for i in range(0, len(text), 70)), lines[-1]]) + "\n"


def test_a_key_claiming_too_many_rounds_is_skipped_at_once(keys, home):
    """A co-member can write any rounds into a key's clear header: over the bound the item is
    skipped without deriving anything, and the other keys are served."""
    with open(os.path.join(SCENARIO_DIR, "data.json")) as f:
        sc = json.load(f)
    sc["name"] = "costlykey"
    passphrase = [{"fieldName": "Passphrase", "hidden": {"content": PASSPHRASE}}]
    items = [ssh_item("ed25519", keys["ed25519"][1], keys["ed25519"][2]),
             ssh_item("costly", with_rounds(keys["locked"][1], 0xFFFFFFFF), keys["locked"][2],
                      extra_fields=passphrase),
             ssh_item("over", with_rounds(keys["locked"][1], 1025), keys["locked"][2], extra_fields=passphrase)]
    alice = next(u for u in sc["users"] if u["name"] == "alice")
    alice["vaults"] = [{"name": "Keys", "rotations": 1, "items": items}]
    d = start_double(sc)
    try:
        from conftest import Cli
        with tempfile.TemporaryDirectory() as session_dir:
            cli = Cli(session_dir)
            user_login(cli, d, "alice")
            r = cli.run("ssh-agent", "debug", "--vault-name", "Keys", "--output", "json", env={"HOME": str(home)},
                        timeout=20)
            assert r.returncode == 0, r.stderr
            invalid = {i["name"]: i["reason"] for i in json.loads(r.stdout)["invalid_items"]}
            failed = "Failed to decrypt SSH private key for item '{}': "
            assert invalid == {
                "costly": failed.format("costly") + "bcrypt_pbkdf rounds 4294967295 over the limit of 1024",
                "over": failed.format("over") + "bcrypt_pbkdf rounds 1025 over the limit of 1024"}
            started = time.monotonic()
            agent = Agent(cli, home, "--vault-name", "Keys", "--refresh-interval", "0")
            try:
                assert time.monotonic() - started < 10
                assert listed_keys(agent, home) == {key_only(keys["ed25519"][2]): "ed25519"}
            finally:
                agent.stop()
    finally:
        assert d.stop() == 0
