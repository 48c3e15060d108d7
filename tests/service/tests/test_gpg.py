"""The double's secret-key files: written in the canonical form, and outlived when gpg wrote one
damaged (a salt a byte short, or the text cut short)."""
import glob
import os
import re

import pytest

from kivo_double import scenario as scenario_module
from kivo_double.pgp import Gpg, GpgError

SALT = re.compile(rb"\(4:sha18:(.{7}).", re.S)
SHORT_SALT = b"(4:sha17:"


def key_files(gpg):
    return sorted(glob.glob(os.path.join(gpg.home, "private-keys-v1.d", "*.key")))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def short_salt(text):
    """Gives the key's protection a 7-byte salt, as gpg's whitespace squeezing does."""
    damaged, n = SALT.subn(lambda m: SHORT_SALT + m.group(1), text, count=1)
    assert n == 1, text
    return damaged


def cut_in_salt(text):
    """Ends the key's text inside its salt, as gpg's cut at a NUL byte does."""
    return text[:text.index(b"(4:sha18:") + 12]


def damage(path, shape=short_salt):
    damaged = shape(read(path))
    with open(path, "wb") as f:
        f.write(damaged)


def damaged(gpg):
    return [SHORT_SALT in read(path) for path in key_files(gpg)]


def use_both_keys(gpg, fpr):
    """Signs and decrypts once: gpg-agent writes an imported key in its own form on first use."""
    gpg.detach_sign("before", fpr, "pass")
    gpg.decrypt(gpg.encrypt("before", [fpr]), passphrase="pass")


@pytest.fixture
def made_key():
    """A locked key pair made in a home of its own: (fingerprint, public text, secret text)."""
    g = Gpg()
    try:
        fpr = g.generate_key("damaged@kivo.test", "pass")
        yield fpr, g.export_public(fpr), g.export_secret(fpr, "pass")
    finally:
        g.close()


@pytest.fixture
def home():
    g = Gpg()
    yield g
    g.close()


def test_a_damaged_key_file_is_imported_again_and_the_operation_retried(made_key, home):
    fpr, public, private = made_key
    home.import_secret(public, private, "pass")
    use_both_keys(home, fpr)
    files = key_files(home)
    assert len(files) == 2  # the primary key and its encryption sub-key
    for path in files:
        damage(path)
    assert damaged(home) == [True, True]

    signature = home.detach_sign("after", fpr, "pass")
    assert home.verify_detached("after", signature) == fpr
    message = home.encrypt("secret", [fpr])
    assert home.decrypt(message, passphrase="pass")[0] == b"secret"
    assert damaged(home) == [False, False]


def test_a_damaged_key_file_of_a_key_imported_without_its_text_is_an_error(made_key, home):
    fpr, public, private = made_key
    home.import_keys(public)
    home.run(["--import"], input=private, passphrase="pass")
    use_both_keys(home, fpr)
    for path in key_files(home):
        damage(path)
    with pytest.raises(GpgError) as e:
        home.detach_sign("after", fpr, "pass")
    assert e.value.damaged_key


def assert_the_first_key_was_made_again(gpg, made):
    """Starts a double of one user; `made` gathers the fingerprints its generations give: the first
    user key is damaged, and the key the double keeps is the second one made, which signs."""
    sc = scenario_module.normalize({"name": "damaged", "users": [{"name": "carol"}]})
    material = scenario_module.build_material(sc)

    # one user key and one address key, the first of them made twice
    assert len(made) == 3
    key = material["users"][0]["keys"][0]
    assert key["fingerprint"] == made[1]
    assert gpg.run("--import", input=key["private"]).returncode == 0
    signed = gpg.run("--pinentry-mode", "loopback", "--passphrase", key["passphrase"], "--sign",
                     "-o", "-", input=b"probe")
    assert signed.returncode == 0, signed.stderr


def test_making_the_scenario_keys_makes_a_damaged_key_again(monkeypatch, gpg):
    made = []
    generate = Gpg.generate_key

    def generate_and_damage_the_first(self, email, passphrase, algo="ed25519", sign_only=False):
        fpr = generate(self, email, passphrase, algo, sign_only)
        made.append(fpr)
        if len(made) == 1:
            for path in key_files(self):
                damage(path)
        return fpr

    monkeypatch.setattr(Gpg, "generate_key", generate_and_damage_the_first)
    assert_the_first_key_was_made_again(gpg, made)


def test_a_generated_key_file_is_in_the_canonical_form(home):
    home.generate_key("canonical@kivo.test", "pass")
    files = key_files(home)
    assert len(files) == 2  # the primary key and its encryption sub-key
    for path in files:
        assert read(path).startswith(b"(21:protected-private-key"), read(path)[:80]


@pytest.mark.parametrize("shape", [short_salt, cut_in_salt], ids=["short salt", "cut in salt"])
def test_a_key_damaged_while_it_is_made_is_made_again(monkeypatch, gpg, shape):
    """gpg signs the user ID with the new primary key inside --gen-key: a key file damaged as it
    was written fails the generation itself, and the double's start makes the key again."""
    made = []
    run_once = Gpg._run_once

    def damage_the_first_key_before_its_first_use(self, args, data, passphrase):
        if "--gen-key" not in args:
            return run_once(self, args, data, passphrase)
        before = set(key_files(self))
        p = run_once(self, args, data, passphrase)
        made.append(next(line.split()[-1] for line in p.stdout.decode().splitlines()
                         if line.startswith("[GNUPG:] KEY_CREATED")))
        if len(made) > 1:
            return p
        for path in set(key_files(self)) - before:
            damage(path, shape)
        # the user ID's signature, made once the file is damaged, as --gen-key makes it
        return run_once(self, ["--local-user", made[0], "--detach-sign"], b"user id", passphrase)

    monkeypatch.setattr(Gpg, "_run_once", damage_the_first_key_before_its_first_use)
    assert_the_first_key_was_made_again(gpg, made)
