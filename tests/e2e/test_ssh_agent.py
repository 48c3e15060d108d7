"""`kivo-cli ssh-agent` checked with OpenSSH's own tools: the built-in agent serves the SSH-key items
of a vault to `ssh-add`, `ssh-keygen -Y sign` and a real `ssh` login to a local `sshd`; it locks and
unlocks, honours key lifetimes, follows items added while it runs and stores keys that clients add;
`load` fills a real `ssh-agent`; the daemon starts, reports and stops.

Keys are made by `ssh-keygen` for each run; every test runs with HOME in a temporary directory, and
every process a test starts is stopped by it."""
import copy
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from kivo_double.harness import start_double
from test_item_list import SCENARIO_DIR
from test_shares import user_login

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
                       {"name": "Empty", "rotations": 1, "items": []}]
    d = start_double(sc)
    yield d
    assert d.stop() == 0, "the service double did not stop cleanly"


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


def wait_for(predicate, timeout=30, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


class Agent:
    """`ssh-agent start` in the foreground, stopped with SIGTERM at the end."""

    def __init__(self, cli, home, *args, socket=None):
        self.socket = socket or str(home / ".ssh" / "ostrel-kivo-agent")
        # Output to files: the log lines could fill a pipe that nobody reads while the test runs.
        self.out = open(home / "agent.out", "w+b")
        self.err = open(home / "agent.err", "w+b")
        env = {**cli.env, "HOME": str(home), "KIVO_LOG_LEVEL": "info", "NO_COLOR": "1"}
        self.proc = subprocess.Popen([os.environ["KIVO_CLI"], "ssh-agent", "start", *args], env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err)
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


def test_ssh_logs_in_to_sshd_with_a_vault_key(start_agent, home, keys, tmp_path):
    if not os.path.exists("/usr/sbin/sshd"):
        pytest.skip("openssh-server is not installed")
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's privilege-separation directory
    agent = start_agent("--vault-name", "Keys", "--refresh-interval", "0")
    host_key = tmp_path / "host_key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(host_key)], check=True)
    authorized = tmp_path / "authorized_keys"
    authorized.write_text(keys["rsa"][2] + "\n")
    port = free_port()
    config = tmp_path / "sshd_config"
    config.write_text(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {host_key}\nAuthorizedKeysFile {authorized}\n"
                      "UsePAM no\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                      "PidFile none\nPermitRootLogin prohibit-password\n")
    sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(config)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    try:
        def listening():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", port)) == 0
        wait_for(listening, what="sshd")
        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        r = tool(agent, home, "ssh", "-F", "/dev/null", "-p", str(port), "-o", "BatchMode=yes",
                 "-o", "StrictHostKeyChecking=no", "-o", f"UserKnownHostsFile={tmp_path / 'known_hosts'}",
                 "-o", f"IdentityAgent={agent.socket}", f"{user}@127.0.0.1", "echo logged-in", check=False)
        assert r.returncode == 0 and r.stdout == b"logged-in\n", r.stderr
    finally:
        sshd.terminate()
        sshd.wait(timeout=30)
    # ssh bound the agent to the session with a host-key signature, which the agent checked.
    assert "Session binding verified successfully" in agent.stop()[2]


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
    time.sleep(2)
    assert listed_keys(agent, home) == {}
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
    # ssh-keygen reads the stored private key and derives the client's public key from it.
    saved = tmp_path / "saved"
    saved.write_text(item["content"]["content"]["sshKey"]["privateKey"])
    saved.chmod(0o600)
    derived = subprocess.run(["ssh-keygen", "-y", "-f", str(saved)], capture_output=True, text=True, check=True)
    assert key_only(derived.stdout) == key_only(client_public)
    assert key_only(item["content"]["content"]["sshKey"]["publicKey"]) == key_only(client_public)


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


def test_load_without_ssh_auth_sock_fails(session, home):
    env = {k: v for k, v in session.env.items() if k != "SSH_AUTH_SOCK"}
    env["HOME"] = str(home)
    r = subprocess.run([os.environ["KIVO_CLI"], "ssh-agent", "load"], env=env, capture_output=True, timeout=60)
    assert r.returncode == 1
    assert r.stderr.decode() == "Error: Failed to connect to SSH agent\n\nCaused by:\n    SSH_AUTH_SOCK not set\n"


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


def test_the_daemon_refuses_a_log_file_of_another_user(session, home):
    # Planted in a shared directory, it would receive the agent's log.
    log_file = home / "planted.log"
    log_file.write_text("")
    os.chmod(log_file, 0o666)
    os.chown(log_file, 65534, 65534)
    r = session.run("ssh-agent", "daemon", "start", "--vault-name", "Keys", "--log-file", str(log_file),
                    env={"HOME": str(home)})
    assert (r.returncode, r.stderr.decode()) == (1, f"Error: Failed to open log file: {log_file}\n\nCaused by:\n"
                                                    "    the file belongs to another user or is not a regular file\n")
    assert log_file.read_text() == ""
    assert not (home / ".ssh" / "ostrel-kivo-agent.pid").exists()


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
