"""What `inject` and `run` tests share: the `data` double with a vault "CI" of alice's holding a few
items of these tests, read through the "reader" token (a viewer of that vault), and the texts the
program prints for them."""
import subprocess

import pytest

from conftest import serve


TOTP_SECRET = "JBSWY3DPEHPK3PXP"
TOTP_URI = f"otpauth://totp/deploy?secret={TOTP_SECRET}"
PASSWORD = "s3cr3t-pa55"
API_TOKEN = "tok-9f8e7d6c5b"
HIDDEN = "<concealed by Ostrel Kivo>"

ITEMS = [
    {"name": "Deploy keys", "type": "login", "note": "for the pipeline",
     "login": {"itemUsername": "deploy", "password": PASSWORD, "totpUri": TOTP_URI},
     "extra_fields": [{"fieldName": "api token", "hidden": {"content": API_TOKEN}},
                      {"fieldName": "region", "text": {"content": "eu-west"}}]},
    {"name": "Short", "type": "login", "login": {"itemUsername": "s", "password": "abcd"}},
]


class SecretsDouble:
    def __init__(self, double):
        self.double = double
        vault = double.control.add_vault("alice", name="CI", rotations=1,
                                         tokens=[{"token": "reader", "role": "3"}], items=ITEMS)
        self.items = {i["content"]["metadata"]["name"]: i for i in vault["items"]}
        self.token_share = next(s["id"] for s in vault["shares"] if s["kind"] == "token")
        self.token = double.user("alice")["tokens"][0]["text"]

    def by_id(self, name, field):
        """A reference by identifiers, as a token session sees the item (through its own share)."""
        return f"kivo://{self.token_share}/{self.items[name]['id']}/{field}"

    def item_fetches(self):
        return [e for e in self.double.control.requests(method="GET")
                if e["path"].startswith("/kivo/v1/share/") and "/item/" in e["path"]
                and e["path"].count("/") == 6]


@pytest.fixture(scope="module")
def secrets_double():
    for d in serve("data"):
        yield SecretsDouble(d)


@pytest.fixture
def vault(secrets_double):
    secrets_double.double.control.clear_faults()
    secrets_double.double.control.clear_log()
    return secrets_double


@pytest.fixture
def session(cli, vault):
    """A token session of the double's reader token."""
    cli.using(vault.double)
    r = cli.run("login", "--pat", vault.token)
    assert r.returncode == 0, r.stderr
    vault.double.control.clear_log()
    return cli


def totp_codes():
    """The codes of the item's TOTP secret around now (a run may cross a 30-second step)."""
    out = subprocess.run(["oathtool", "--totp", "-b", "-w", "1", TOTP_SECRET], capture_output=True, check=True,
                         text=True).stdout.split()
    earlier = subprocess.run(["oathtool", "--totp", "-b", "--now", "now - 30 seconds", TOTP_SECRET],
                             capture_output=True, check=True, text=True).stdout.split()
    return set(out + earlier)


def one_cause(text):
    """A report indents the further lines of its one cause like the first."""
    return text.replace("\n", "\n    ")
