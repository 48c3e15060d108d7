"""What a web login sets up after the session exists: a first vault, "Personal", for an account that has
none, and nothing for an account that has vaults already. A token login never creates one."""

from conftest import web_login
from kivo_double.harness import start_double

VAULT = "/kivo/v1/vault"
LOGS = {"KIVO_LOG_LEVEL": "info", "NO_COLOR": "1"}
NONE_FOUND = "Could not find any vault. Creating a default one"
CREATED = "Created vault with id: "


def owned_vaults(double, user):
    return [v for v in double.control.data()["vaults"] if v["owner"] == user]


def vault_posts(double):
    return [e for e in double.control.requests(method="POST", path=VAULT)]


def login(cli, double, user):
    code, out, err, _ = web_login(cli, double, user, env=LOGS)
    assert code == 0, err
    assert out.endswith(f"Successfully logged in as {user}@kivo.test\n")
    return err


def test_account_without_vaults_gets_one_personal_vault(cli, double):
    cli.using(double, proxy=True)
    assert owned_vaults(double, "alice") == []
    err = login(cli, double, "alice")

    [post] = vault_posts(double)
    assert post["status"] == 200
    [vault] = owned_vaults(double, "alice")
    assert vault["content"]["name"] == "Personal"
    assert vault["content"]["description"] == "Vault created from Kivo CLI"
    assert NONE_FOUND in err
    assert f"{CREATED}{vault['id']}\n" in err

    # The new vault is the account's vault from now on: a later login creates nothing more.
    assert cli.run("logout").returncode == 0
    double.control.clear_log()
    err = login(cli, double, "alice")
    assert vault_posts(double) == []
    assert len(owned_vaults(double, "alice")) == 1
    assert NONE_FOUND not in err and CREATED not in err


def test_account_with_vaults_gets_none(cli):
    with start_double("data") as double:
        cli.using(double, proxy=True)
        before = [v["id"] for v in double.control.data()["vaults"]]
        err = login(cli, double, "carol")
        assert vault_posts(double) == []
        assert [v["id"] for v in double.control.data()["vaults"]] == before
        assert NONE_FOUND not in err and CREATED not in err


def test_token_login_creates_no_vault(cli, double):
    cli.using(double)
    r = cli.run("login", "--pat", double.user("alice")["tokens"][0]["text"], env=LOGS)
    assert r.returncode == 0, r.stderr
    assert vault_posts(double) == []
    assert owned_vaults(double, "alice") == []
