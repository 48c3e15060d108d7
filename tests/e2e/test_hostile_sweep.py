"""Every command of the tree, as `--help` shows it (experimental commands on), run against a world in
which every text the service serves carries terminal controls and a forged line (hostile_world.py):
no command writes ESC, BEL, CR, DEL or a C1 control to standard output or standard error, and none
prints a line that begins with "FORGED"; the JSON form of a command, where it has one, carries the
texts exactly as stored.

The commands come from walking the help, so a command added to the program joins the sweep through
CASES, or is named in NOT_RUN with the reason; one the table does not know fails with its name.
The runs go side by side on a few user sessions (commands that change the world work on objects of
their own), once for the module; each command is its own test case."""
import json
import os
import queue
import re
import signal
import subprocess
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Callable, Optional

import pytest

from conftest import KIVO_CLI, NO_DESKTOP, Cli, serve, start_login, read_url
from helpers import wait_until
from hostile_world import (AGENT, ALICE_ADDRESS, ATTACHMENT, BOB_ADDRESS, BROKEN_KEY, BROKEN_TOTP_FIELD,
                           ERROR_TEXT, ERROR_VAULT, ESCAPED_TAIL, FIELD, FOLDER, GROUP, INVITED_VAULT, KEY,
                           KEY_COMMENT, KEYS_VAULT, LOGIN, MEMBER_ADDRESS, MIME, NOTE, REASON, SHARED_VAULT,
                           STORED, TOKEN, TOTP_FIELD, TOTP_URI, VAULT, altered, hostile, offences)

ENV = {"NO_COLOR": "1", "KIVO_LOG_LEVEL": "info", "OSTREL_KIVO_EXPERIMENTAL_FEATURES": "on"}
WORKERS = 4


# --- The command tree, as the help shows it -------------------------------------------------------

def _help_commands(path):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OSTREL_KIVO_", "KIVO_LOG"))}
    env.update({"OSTREL_KIVO_EXPERIMENTAL_FEATURES": "on", "NO_COLOR": "1", "ASAN_OPTIONS": "detect_leaks=0"})
    with tempfile.TemporaryDirectory() as d:
        env["OSTREL_KIVO_SESSION_DIR"] = d
        r = subprocess.run([KIVO_CLI, *path, "--help"], env=env, capture_output=True, timeout=60)
    assert r.returncode == 0, (path, r.stderr)
    lines = r.stdout.decode().splitlines()
    if "Commands:" not in lines:
        return []
    names = []
    for line in lines[lines.index("Commands:") + 1:]:
        if not line.strip():
            break
        name = line.split()[0]
        if name != "help":
            names.append(name)
    return names


def walk():
    """Every runnable command: the leaves of the tree, each a space-joined path (the help of one
    level asked side by side)."""
    leaves, level = [], [()]
    with ThreadPoolExecutor(WORKERS) as pool:
        while level:
            below = []
            for path, subs in zip(level, pool.map(lambda p: _help_commands(list(p)), level)):
                if subs:
                    below += [(*path, s) for s in subs]
                else:
                    leaves.append(" ".join(path))
            level = below
    return sorted(leaves)


TREE = walk() if KIVO_CLI and os.path.exists(KIVO_CLI) else []


# --- The world ------------------------------------------------------------------------------------

def keygen(directory, name, *args):
    path = os.path.join(directory, name)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", KEY_COMMENT, "-f", path, *args],
                   check=True, capture_output=True)
    with open(path) as f, open(path + ".pub") as g:
        return path, f.read(), g.read().strip()


def login_item():
    return {"name": LOGIN, "type": "login", "note": NOTE,
            "login": {"itemUsername": hostile("user"), "password": "plain-password", "totpUri": TOTP_URI,
                      "urls": [hostile("https://example.test/path")]},
            "extra_fields": [{"fieldName": FIELD, "text": {"content": hostile("Field value")}},
                             {"fieldName": TOTP_FIELD, "totp": {"totpUri": TOTP_URI}},
                             {"fieldName": BROKEN_TOTP_FIELD, "totp": {"totpUri": "otpauth://totp/x?secret="}}],
            "files": [{"name": ATTACHMENT, "mime_type": MIME, "text": "attachment bytes"}]}


def note(label, **extra):
    return {"name": hostile(label), "type": "note", "note": hostile(label + " note"), **extra}


# Tokens of alice: (name, agent); the first two hold grants on the main vault. The agents that a
# command names on its command line have plain names: what the program repeats of its own
# arguments is the user's text, not the world's.
TOKENS = [(TOKEN, False), (AGENT, True), (hostile("Token to delete"), False), (hostile("Token to renew"), False),
          (hostile("Token to grant"), False), (hostile("Token to revoke"), False),
          ("agent to delete", True), ("agent to renew", True), ("agent to grant", True),
          ("agent to revoke", True)]
T = {name: i for i, (name, _) in enumerate(TOKENS)}
OWN_VAULT = hostile("Scratch vault")
CREATE_VAULT = hostile("Vault for new items")
VAULTS_OF_THEIR_OWN = {label: hostile(label) for label in (
    "Vault to update", "Vault to delete", "Vault to transfer", "Vault members to update", "Vault members to remove",
    "Vault to share", "Vault to grant", "Vault to set as default")}
ITEMS_OF_THEIR_OWN = ["Item to delete", "Item to trash", "Item to update", "Item to move", "Item to upload to",
                      "Item to share", "Item member to update", "Item member to remove"]
FOLDERS_OF_THEIR_OWN = ["Folder to update", "Folder to delete", "Folder to move", "Folder parent"]
INVITES = {label: hostile(label) for label in ("Invite to accept", "Invite to reject")}
GROUP_INVITES = {label: hostile(label) for label in ("Group invite", "Group invite to accept")}


def scenario(keys):
    private, public = keys["good"][1:]
    broken_public = "ssh-ed25519 AAAA " + KEY_COMMENT
    STORED.update((public, broken_public))
    own_items = [note(label) for label in ITEMS_OF_THEIR_OWN] + [note("Item to untrash", state="trashed")]
    own_vaults = [{"name": name, "rotations": 1, "members": [{"user": "bob", "role": "2"}],
                   "items": [note(label + " item")]} for label, name in VAULTS_OF_THEIR_OWN.items()]
    return {
        "name": "hostile-sweep",
        "groups": [{"name": GROUP, "email": "crew@kivo.test", "members": ["alice", "bob"],
                    "description": hostile("Group description")}],
        "organization_report": {"members": [{
            "PrimaryEmail": MEMBER_ADDRESS,
            "CustomEmailBreachCount": {"BreachEmailCount": 1, "TotalBreachCount": 2},
            "AddressBreachCount": {"BreachEmailCount": 1, "TotalBreachCount": 2},
            "ItemsReport": {"OwnedVaultCount": 1, "OwnedItemCount": 2, "AccessibleVaultCount": 3,
                            "AccessibleItemCount": 4},
            "MonitorReport": None, "LastActivityTime": 1700000000}]},
        "users": [
            {"name": "alice", "email": "alice@kivo.test", "served_email": ALICE_ADDRESS,
             "password": "alice hostile password", "plan": {"Type": "business"}, "organization": {"can_update": True},
             "personal_access_tokens": [{"name": n, "agent": a} for n, a in TOKENS],
             "vaults": [
                 {"name": VAULT, "description": hostile("Vault description"), "rotations": 1,
                  "members": [{"user": "bob", "role": "3"}],
                  "tokens": [{"token": TOKEN, "role": "3"}, {"token": AGENT, "role": "3"}],
                  "folders": [{"name": FOLDER}],
                  "items": [login_item(), note("Note", folder=FOLDER), note("Shared note")],
                  "item_shares": [{"item": hostile("Shared note"), "user": "bob", "role": "3"}]},
                 {"name": KEYS_VAULT, "rotations": 1, "items": [
                     {"name": KEY, "type": "sshKey", "sshKey": {"privateKey": private, "publicKey": public}},
                     {"name": BROKEN_KEY, "type": "sshKey",
                      "sshKey": {"privateKey": "not a key", "publicKey": broken_public}}]},
                 {"name": ERROR_VAULT, "rotations": 1, "items": [note("Unreachable")]},
                 {"name": OWN_VAULT, "rotations": 1, "members": [{"user": "bob", "role": "3"}],
                  "folders": [{"name": hostile(label)} for label in FOLDERS_OF_THEIR_OWN],
                  "items": own_items,
                  "item_shares": [{"item": hostile(label), "user": "bob", "role": "3"}
                                  for label in ("Item member to update", "Item member to remove")],
                  "tokens": [{"token": hostile("Token to revoke"), "role": "3"},
                             {"token": "agent to revoke", "role": "3"}]},
                 {"name": CREATE_VAULT, "rotations": 1},
                 *own_vaults]},
            {"name": "bob", "email": "bob@kivo.test", "served_email": BOB_ADDRESS, "password": "bob hostile password",
             "plan": {"Type": "business"}, "organization": {"can_update": False},
             "vaults": [
                 {"name": SHARED_VAULT, "rotations": 1, "members": [{"user": "alice", "role": "2"}],
                  "items": [note("Shared item")]},
                 *({"name": name, "rotations": 1} for name in [INVITED_VAULT, *INVITES.values(),
                                                              *GROUP_INVITES.values()])]},
        ],
    }


class World:
    """The double with the hostile world, and the identifiers the cases name."""

    def __init__(self, double, keys, tmp):
        self.double, self.keys, self.tmp = double, keys, tmp
        data = double.control.data()
        self.vaults = {v["content"]["name"]: v for v in data["vaults"] if v["content"]}
        self.groups = {g["name"]: g for g in data["groups"]}
        self.tokens = {t["name"]: t for t in double.user("alice")["tokens"]}
        self.invites = {}
        for name in [INVITED_VAULT, *INVITES.values()]:
            self.invites[name] = double.control.add_pending_invite(name, "bob", to="alice")["token"]
        for name in GROUP_INVITES.values():
            self.invites[name] = double.control.add_pending_invite(name, "bob", group=GROUP)["token"]

    def vault(self, name):
        return self.vaults[name]

    def share(self, vault, user="alice", kind="user"):
        """The share of `vault` that `user` (or the token named so) holds."""
        key = "token" if kind == "token" else "user"
        return next(s["id"] for s in self.vault(vault)["shares"] if s[key] == user and s["kind"] == kind)

    def member(self, vault, user="bob"):
        return self.share(vault, user)

    def item(self, vault, title):
        return next(i["id"] for i in self.vault(vault)["items"] if i["content"]["metadata"]["name"] == title)

    def item_share(self, vault, title, user="bob"):
        item = self.item(vault, title)
        return next(s["id"] for s in self.vault(vault)["shares"]
                    if s["target_id"] == item and s["user"] == user and s["target_type"] == 2)

    def folder(self, vault, name):
        return next(f["id"] for f in self.vault(vault)["folders"] if f["name"] == name)

    def attachment(self):
        return next(i["files"][0]["id"] for i in self.vault(VAULT)["items"] if i["files"])

    def token(self, name):
        return self.tokens[name]

    def path(self, name, text=None):
        p = os.path.join(self.tmp, name)
        if text is not None:
            with open(p, "w") as f:
                f.write(text)
        return p


# --- Sessions -------------------------------------------------------------------------------------

# Session directories and homes of the runs, removed with the module.
SCRATCH = tempfile.TemporaryDirectory(prefix="kivo-sweep-")


def scratch(prefix):
    return tempfile.mkdtemp(prefix=prefix, dir=SCRATCH.name)


def new_cli():
    d = scratch("session-")
    cli = Cli(d)
    cli.env.update(ENV)
    return cli


def user_session(double):
    """A new user session of alice, by web login through the double's proxy."""
    cli = new_cli().using(double, proxy=True)
    proc = start_login(cli, NO_DESKTOP)
    try:
        url, head = read_url(proc)
        double.control.approve_fork(url=url, user="alice")
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return cli, proc.returncode, head + out, err


def token_session(double, name):
    cli = new_cli().using(double, proxy=True)
    token = next(t for t in double.user("alice")["tokens"] if t["name"] == name)
    r = cli.run("login", "--pat", token["text"])
    return cli, r


# --- Cases ----------------------------------------------------------------------------------------

@dataclass
class Run:
    """One run of a command: what it printed, and how it ended."""
    label: str
    code: int
    stdout: bytes
    stderr: bytes


@dataclass
class Case:
    """A command's arguments (from the world), with `--output human` and `--output json` added when
    `output` is set; `session` "own" gives the command a session of its own (it changes or ends
    the session, or its local settings); `code` is the result the command ends with; `custom`
    runs the command its own way and gives its runs; `keeps_line_breaks` lets a line of its human
    form begin with the escaped rest of a multi-line text."""
    args: Callable = None
    output: bool = False
    session: str = "shared"
    code: int = 0
    input: Optional[Callable] = None
    env: Optional[Callable] = None
    custom: Optional[Callable] = None
    json_form: bool = field(default=None)
    keeps_line_breaks: bool = False

    def __post_init__(self):
        if self.json_form is None:
            self.json_form = self.output


def c(*args, **kw):
    """A case whose arguments are `args`, each a text or a function of the world."""
    return Case(args=lambda w: [a(w) if callable(a) else a for a in args], **kw)


MAIN = lambda w: w.share(VAULT)  # noqa: E731
OWN = lambda w: w.share(OWN_VAULT)  # noqa: E731
LOGIN_ID = lambda w: w.item(VAULT, LOGIN)  # noqa: E731


def own(label):
    return lambda w: w.share(VAULTS_OF_THEIR_OWN[label])


def own_item(label):
    return lambda w: w.item(OWN_VAULT, hostile(label))


def own_folder(label):
    return lambda w: w.folder(OWN_VAULT, hostile(label))


def token_id(name):
    return lambda w: w.token(name)["id"]


def run_login(w, cli):
    """Both logins: the web login names the account's address, the token login the token."""
    runs = []
    user, code, out, err = user_session(w.double)
    runs.append(Run("web login", code, out, err))
    _, r = token_session(w.double, TOKEN)
    runs.append(Run("token login", r.returncode, r.stdout, r.stderr))
    return runs


def run_logout(w, cli):
    r = cli.run("logout")
    return [Run("logout", r.returncode, r.stdout, r.stderr)]


def run_agent_start(w, cli):
    """The agent in the foreground with a client listing its keys, stopped with SIGTERM."""
    home = scratch("home-")
    sock = os.path.join(home, "agent.sock")
    out, err = open(os.path.join(home, "out"), "w+b"), open(os.path.join(home, "err"), "w+b")
    proc = subprocess.Popen([KIVO_CLI, "ssh-agent", "start", "--socket-path", sock, "--share-id",
                             w.share(KEYS_VAULT), "--refresh-interval", "0"], env={**cli.env, "HOME": home},
                            stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    runs = []
    try:
        wait_until(lambda: os.path.exists(sock) or proc.poll() is not None, timeout=60, what="the agent's socket")
        client_env = {k: v for k, v in os.environ.items() if k not in ("SSH_AUTH_SOCK", "SSH_AGENT_PID")}
        client_env.update({"HOME": home, "SSH_AUTH_SOCK": sock})
        for flag in ("-l", "-L"):
            r = subprocess.run(["ssh-add", flag], env=client_env, capture_output=True, timeout=60)
            runs.append(Run(f"ssh-add {flag}", r.returncode, b"", b""))
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
        out.seek(0)
        err.seek(0)
        runs.insert(0, Run("agent", 0 if proc.returncode in (0, -signal.SIGTERM) else proc.returncode,
                           out.read(), err.read()))
        out.close()
        err.close()
    return runs


def ended(pid):
    """Whether process `pid` has ended (gone, or a zombie not yet reaped)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def run_daemon(w, cli):
    """The daemon started with a log file, its status asked, stopped; the log file is read too."""
    home = scratch("home-")
    sock, pid, log = (os.path.join(home, n) for n in ("agent.sock", "agent.pid", "agent.log"))
    env = {"HOME": home}
    runs = []
    r = cli.run("ssh-agent", "daemon", "start", "--socket-path", sock, "--share-id", w.share(KEYS_VAULT),
                "--refresh-interval", "0", "--pid-file", pid, "--log-file", log, env=env)
    runs.append(Run("daemon start", r.returncode, r.stdout, r.stderr))
    wait_until(lambda: os.path.exists(sock), timeout=60, what="the daemon's socket")
    with open(pid, encoding="utf-8") as f:
        daemon = json.load(f)["pid"]
    for sub in ("status", "stop"):
        r = cli.run("ssh-agent", "daemon", sub, "--pid-file", pid, env=env)
        runs.append(Run(f"daemon {sub}", r.returncode, r.stdout, r.stderr))
    # The log holds all the daemon wrote once the daemon has ended, whatever `stop` said.
    wait_until(lambda: ended(daemon), timeout=60, what="the daemon's end")
    with open(log, "rb") as f:
        runs.append(Run("daemon log file", 0, f.read(), b""))
    return runs


def run_load(w, cli):
    """`load` into a system agent of OpenSSH's own."""
    home = scratch("home-")
    sock = os.path.join(home, "system.sock")
    system = subprocess.Popen(["ssh-agent", "-D", "-a", sock], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: os.path.exists(sock), what="ssh-agent's socket")
        r = cli.run("ssh-agent", "load", "--share-id", w.share(KEYS_VAULT),
                    env={"HOME": home, "SSH_AUTH_SOCK": sock})
        return [Run("load", r.returncode, r.stdout, r.stderr)]
    finally:
        system.terminate()
        system.wait(timeout=30)


def run_session_lock(w, cli):
    r = cli.run("session", "lock")
    return [Run("lock", r.returncode, r.stdout, r.stderr)]


CASES = {
    "agent create": c("agent", "create", hostile("New agent"), "--expiration", "1d", "--vault", VAULT),
    "agent list": c("agent", "list", output=True),
    "agent delete": c("agent", "delete", "agent to delete"),
    "agent monitor": c("agent", "monitor", AGENT, output=True),
    "agent access grant": c("agent", "access", "grant", "agent to grant", "--share-id", own("Vault to grant")),
    "agent access revoke": c("agent", "access", "revoke", "agent to revoke", "--share-id",
                             lambda w: w.share(OWN_VAULT, "agent to revoke", "token")),
    "agent renew": c("agent", "renew", "agent to renew", "--expiration", "1d", output=True, json_form=False),
    "agent instructions": c("agent", "instructions"),
    "login": Case(custom=run_login),
    "logout": Case(custom=run_logout, session="own"),
    "info": c("info", output=True),
    "inject": c("inject", "-i", lambda w: w.path("template", f"pw={{{{ kivo://{MAIN(w)}/{LOGIN_ID(w)}/password }}}}\n")),
    "run": c("run", "--", "sh", "-c", "test -n \"$SECRET\"",
             env=lambda w: {"SECRET": f"kivo://{MAIN(w)}/{LOGIN_ID(w)}/password"}),
    "vault list": c("vault", "list", output=True),
    "vault create": c("vault", "create", "--name", hostile("Created vault")),
    "vault update": c("vault", "update", "--share-id", own("Vault to update"), "--name", hostile("Renamed vault")),
    "vault member list": c("vault", "member", "list", "--share-id", lambda w: w.share(SHARED_VAULT), output=True),
    "vault member update": c("vault", "member", "update", "--share-id", own("Vault members to update"),
                             "--member-share-id", lambda w: w.member(VAULTS_OF_THEIR_OWN["Vault members to update"]),
                             "--role", "editor"),
    "vault member remove": c("vault", "member", "remove", "--share-id", own("Vault members to remove"),
                             "--member-share-id", lambda w: w.member(VAULTS_OF_THEIR_OWN["Vault members to remove"])),
    "vault delete": c("vault", "delete", "--share-id", own("Vault to delete")),
    "vault share": c("vault", "share", "--share-id", own("Vault to share"), "--group-id",
                     lambda w: w.groups[GROUP]["id"]),
    "vault transfer": c("vault", "transfer", "--share-id", own("Vault to transfer"),
                        lambda w: w.member(VAULTS_OF_THEIR_OWN["Vault to transfer"])),
    "item list": c("item", "list", "--share-id", MAIN, output=True),
    "item create login": c("item", "create", "login", "--share-id", lambda w: w.share(CREATE_VAULT),
                           "--title", hostile("New login"), "--username", "u", "--password", "p"),
    "item create note": c("item", "create", "note", "--share-id", lambda w: w.share(CREATE_VAULT),
                          "--title", hostile("New note"), "--note", "n"),
    "item create credit-card": c("item", "create", "credit-card", "--share-id", lambda w: w.share(CREATE_VAULT),
                                 "--title", hostile("New card"), "--number", "4111111111111111"),
    "item create wifi": c("item", "create", "wifi", "--share-id", lambda w: w.share(CREATE_VAULT),
                          "--title", hostile("New network"), "--ssid", "net", "--security", "wpa2"),
    "item create custom": c("item", "create", "custom", "--share-id", lambda w: w.share(CREATE_VAULT),
                            "--from-template", "-", input=lambda w: json.dumps({"title": hostile("New custom")})),
    "item create identity": c("item", "create", "identity", "--share-id", lambda w: w.share(CREATE_VAULT),
                              "--from-template", "-", input=lambda w: json.dumps({"title": hostile("New identity")})),
    "item create ssh-key import": c("item", "create", "ssh-key", "import", "--share-id",
                                    lambda w: w.share(CREATE_VAULT), "--title", hostile("Imported key"),
                                    "--from-private-key", lambda w: w.keys["good"][0]),
    "item create ssh-key generate": c("item", "create", "ssh-key", "generate", "--share-id",
                                      lambda w: w.share(CREATE_VAULT), "--title", hostile("Generated key"),
                                      "--comment", hostile("New comment")),
    "item delete": c("item", "delete", "--share-id", OWN, "--item-id", own_item("Item to delete")),
    "item share": c("item", "share", "--share-id", OWN, "--item-id", own_item("Item to share"), "--group-id",
                    lambda w: w.groups[GROUP]["id"]),
    "item view": c("item", "view", "--share-id", MAIN, "--item-id", LOGIN_ID, output=True, keeps_line_breaks=True),
    "item move": c("item", "move", "--from-share-id", OWN, "--item-id", own_item("Item to move"), "--to-share-id",
                   lambda w: w.share(CREATE_VAULT)),
    "item attachment download": c("item", "attachment", "download", "--share-id", MAIN, "--item-id", LOGIN_ID,
                                  "--attachment-id", lambda w: w.attachment(), "--output",
                                  lambda w: w.path(f"download-{time.monotonic_ns()}")),
    "item attachment upload": c("item", "attachment", "upload", "--share-id", OWN, "--item-id",
                                own_item("Item to upload to"), "--file", lambda w: w.path("upload", "bytes\n")),
    "item attachment list": c("item", "attachment", "list", "--share-id", MAIN, "--item-id", LOGIN_ID, output=True),
    "item alias create": c("item", "alias", "create", "--share-id", lambda w: w.share(CREATE_VAULT), "--prefix",
                           "sweep"),
    "item member list": c("item", "member", "list", "--share-id", OWN, "--item-id", own_item("Item member to update"),
                          output=True),
    "item member update": c("item", "member", "update", "--share-id", OWN, "--member-share-id",
                            lambda w: w.item_share(OWN_VAULT, hostile("Item member to update")), "--role", "editor"),
    "item member remove": c("item", "member", "remove", "--share-id", OWN, "--member-share-id",
                            lambda w: w.item_share(OWN_VAULT, hostile("Item member to remove"))),
    "item totp": c("item", "totp", "--share-id", MAIN, "--item-id", LOGIN_ID, output=True),
    "item trash": c("item", "trash", "--share-id", OWN, "--item-id", own_item("Item to trash")),
    "item untrash": c("item", "untrash", "--share-id", OWN, "--item-id", own_item("Item to untrash")),
    "item update": c("item", "update", "--share-id", OWN, "--item-id", own_item("Item to update"),
                     "--field", "note=changed"),
    "folder list": c("folder", "list", "--share-id", MAIN, output=True),
    "folder create": c("folder", "create", "--share-id", OWN, "--name", hostile("New folder")),
    "folder update": c("folder", "update", "--share-id", OWN, "--folder-id", own_folder("Folder to update"),
                       "--name", hostile("Renamed folder")),
    "folder delete": c("folder", "delete", "--share-id", OWN, "--folder-id", own_folder("Folder to delete")),
    "folder move": c("folder", "move", "--share-id", OWN, "--folder-id", own_folder("Folder to move"),
                     "--parent-folder-id", own_folder("Folder parent")),
    "export archive": c("export", "archive", "--include-attachments", "--output",
                        lambda w: w.path(f"archive-{time.monotonic_ns()}.html")),
    "organization group list": c("organization", "group", "list", output=True),
    "organization generate-user-report": c("organization", "generate-user-report", output=True),
    "invite list": c("invite", "list", output=True),
    "invite accept": c("invite", "accept", lambda w: w.invites[INVITES["Invite to accept"]]),
    "invite reject": c("invite", "reject", lambda w: w.invites[INVITES["Invite to reject"]]),
    "invite group list": c("invite", "group", "list", output=True),
    "invite group accept": c("invite", "group", "accept",
                             lambda w: w.invites[GROUP_INVITES["Group invite to accept"]]),
    "password generate random": c("password", "generate", "random", output=True, json_form=False),
    "password generate passphrase": c("password", "generate", "passphrase", output=True, json_form=False),
    "password score": c("password", "score", "hunter2", output=True, json_form=False),
    "personal-access-token create": c("personal-access-token", "create", "--name", hostile("New token"),
                                      "--expiration", "1d", output=True, json_form=False),
    "personal-access-token list": c("personal-access-token", "list", output=True),
    "personal-access-token delete": c("personal-access-token", "delete", "--pat-id",
                                      token_id(hostile("Token to delete"))),
    "personal-access-token renew": c("personal-access-token", "renew", "--pat-id", token_id(hostile("Token to renew")),
                                     "--expiration", "1d", output=True, json_form=False),
    "personal-access-token access grant": c("personal-access-token", "access", "grant", "--pat-id",
                                            token_id(hostile("Token to grant")), "--share-id", own("Vault to grant")),
    "personal-access-token access revoke": c("personal-access-token", "access", "revoke", "--pat-id",
                                             token_id(hostile("Token to revoke")), "--share-id",
                                             lambda w: w.share(OWN_VAULT, hostile("Token to revoke"), "token")),
    "personal-access-token access list-access": c("personal-access-token", "access", "list-access", "--pat-id",
                                                  token_id(TOKEN), output=True),
    "totp generate": c("totp", "generate", TOTP_URI, output=True, json_form=False),
    "share list": c("share", "list", output=True),
    # The account's addresses, which its keys belong to, are plain: no text of the world in JSON.
    "user info": c("user", "info", output=True, json_form=False),
    "user generate-report": c("user", "generate-report", output=True),
    # Without a lock the session cannot be locked: the refusal is checked.
    "session lock": Case(custom=run_session_lock, session="own", code=1),
    "ssh-agent start": Case(custom=run_agent_start),
    "ssh-agent load": Case(custom=run_load),
    "ssh-agent debug": c("ssh-agent", "debug", "--share-id", lambda w: w.share(KEYS_VAULT), output=True),
    "ssh-agent daemon start": Case(custom=run_daemon),
    "settings view": c("settings", "view", session="own"),
    "settings set default-vault": c("settings", "set", "default-vault", "--share-id",
                                    own("Vault to set as default"), session="own"),
    "settings set default-format": c("settings", "set", "default-format", "human", session="own"),
    "settings unset default-vault": c("settings", "unset", "default-vault", session="own"),
    "settings unset default-format": c("settings", "unset", "default-format", session="own"),
    # The download site has no release: the refusal of its manifest is checked.
    "update": c("update", code=1),
    "support": c("support"),
}

NOT_RUN = {
    "session create-lock": "reads the lock code at the terminal (/dev/tty); shows no text of the service",
    "session unlock": "reads the lock code at the terminal (/dev/tty); shows no text of the service",
    "session remove-lock": "reads the lock code at the terminal (/dev/tty); shows no text of the service",
    "ssh-agent daemon status": "run with `ssh-agent daemon start`, against the daemon it starts",
    "ssh-agent daemon stop": "run with `ssh-agent daemon start`, against the daemon it starts",
}


# --- The sweep ------------------------------------------------------------------------------------

def human(args):
    return [*args, "--output", "human"]


def run_case(w, case, sessions):
    """The runs of one case: (human runs, JSON run or None)."""
    cli = None
    if case.session == "own":
        cli, code, out, err = user_session(w.double)
        assert code == 0, err
    else:
        cli = sessions.get()
    try:
        if case.custom:
            return case.custom(w, cli), None
        args = case.args(w)
        env = case.env(w) if case.env else None
        data = case.input(w).encode() if case.input else None
        r = cli.run(*(human(args) if case.output else args), env=env, input=data)
        runs = [Run("human" if case.output else "run", r.returncode, r.stdout, r.stderr)]
        json_run = None
        if case.json_form:
            j = cli.run(*args, "--output", "json", env=env, input=data)
            json_run = Run("json", j.returncode, j.stdout, j.stderr)
        return runs, json_run
    finally:
        if case.session != "own":
            sessions.put(cli)


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("keys"))
    return {"good": keygen(d, "good")}


@pytest.fixture(scope="module")
def world(keys, tmp_path_factory):
    for double in serve(scenario(keys)):
        w = World(double, keys, str(tmp_path_factory.mktemp("files")))
        # The agent reads an item with a reason; `agent monitor` shows it to alice.
        agent, r = token_session(double, AGENT)
        assert r.returncode == 0, r.stderr
        r = agent.run("item", "view", "--share-id", w.share(VAULT, AGENT, "token"), "--item-id", LOGIN_ID(w),
                      env={"OSTREL_KIVO_AGENT_REASON": REASON})
        assert r.returncode == 0, r.stderr
        yield w


@pytest.fixture(scope="module")
def results(world):
    """Every case of the tree, run once, side by side on WORKERS sessions of alice."""
    sessions = queue.Queue()
    for _ in range(WORKERS):
        cli, code, _, err = user_session(world.double)
        assert code == 0, err
        sessions.put(cli)
    out = {}
    lock = threading.Lock()

    def one(path):
        try:
            value = run_case(world, CASES[path], sessions)
        except BaseException as e:  # noqa: B902 (reported by the case's own test)
            value = e
        with lock:
            out[path] = value

    started = time.monotonic()
    with ThreadPoolExecutor(WORKERS) as pool:
        list(pool.map(one, [p for p in TREE if p in CASES]))
    print(f"sweep of {len(out)} commands: {time.monotonic() - started:.1f} s")
    return out


def check(path, case, runs, json_run):
    problems = []
    for run in runs + ([json_run] if json_run else []):
        if run.label != "json":
            allowed = (ESCAPED_TAIL,) if case.keeps_line_breaks else ()
            for stream, data in (("stdout", run.stdout), ("stderr", run.stderr)):
                problems += [f"{path} ({run.label}) {p}" for p in offences(stream, data, allowed)]
        if run.code != case.code:
            problems.append(f"{path} ({run.label}) ended with {run.code}, not {case.code}: {run.stderr[-2000:]!r}")
    if json_run and json_run.code == 0:
        changed, kept = altered(json.loads(json_run.stdout))
        problems += [f"{path} (json) holds {s!r}, which is not a stored text" for s in changed]
        if not kept:
            problems.append(f"{path} (json) holds no text of the hostile world: {json_run.stdout[:500]!r}")
    return problems


@pytest.mark.parametrize("path", [p for p in TREE if p not in NOT_RUN])
def test_no_command_lets_service_text_drive_the_terminal(path, results):
    assert path in CASES, f"`{path}` is in the command tree but the sweep does not run it: add it to CASES " \
                          "or name it in NOT_RUN with the reason"
    value = results[path]
    if isinstance(value, BaseException):
        raise value
    runs, json_run = value
    problems = check(path, CASES[path], runs, json_run)
    assert not problems, "\n".join(problems)


def test_the_table_names_only_commands_of_the_tree():
    assert TREE, "KIVO_CLI does not name the built program"
    stale = sorted((set(CASES) | set(NOT_RUN)) - set(TREE))
    assert not stale, f"commands the tree no longer has: {stale}"


@pytest.mark.parametrize("args", [["item", "list", "--share-id"], ["folder", "list", "--share-id"],
                                  ["vault", "member", "list", "--share-id"], ["ssh-agent", "debug", "--share-id"]],
                         ids=" ".join)
def test_the_services_error_text_never_drives_the_terminal(world, results, args):
    """The service refuses every request about one vault with a hostile text; the error report
    shows it escaped. (After the sweep: no other command meets the fault.)"""
    share = world.share(ERROR_VAULT)
    rule = world.double.control.add_fault({"status": 422, "code": 2001, "error": ERROR_TEXT},
                                          path_re=re.escape(f"/kivo/v1/share/{share}") + "(/.*)?", times=None)
    try:
        cli, code, _, err = user_session(world.double)
        assert code == 0, err
        r = cli.run(*args, share, "--output", "human")
    finally:
        world.double.control.call("DELETE", f"/faults/{rule['id']}")
    assert r.returncode == 1, r.stderr
    problems = offences("stdout", r.stdout) + offences("stderr", r.stderr)
    assert not problems, "\n".join(problems)
