"""Every OpenPGP operation of the double, done by GnuPG in a private home directory.

The double never implements OpenPGP itself: keys are made, locked, exported, and messages
encrypted, signed and checked by `gpg`, so the client's own OpenPGP code is checked against an
independent implementation.
"""
import os
from urllib.parse import unquote
import shutil
import subprocess
import tempfile
import threading


# What gpg says when a secret key's file does not read back. The agent is told to write key files
# in the canonical form (see Gpg.__init__), but a GnuPG that ignores that option can still write
# a damaged file in its extended format: it squeezes whitespace out of quoted strings (a salt or
# nonce that prints as a string with a space in it loses a byte) and cuts the text at a NUL byte.
DAMAGED_KEY = ("Corrupted protection", "S-expression")


class GpgError(Exception):
    def __init__(self, message, stderr=""):
        super().__init__(message)
        self.damaged_key = is_damaged_key(stderr)


def is_damaged_key(stderr):
    return any(text in stderr for text in DAMAGED_KEY)


class Gpg:
    """One private GnuPG home. Operations are serialised: gpg-agent does not like a crowd."""

    def __init__(self, home=None):
        # gpg-agent's socket lives in the home directory when no runtime directory fits, and a
        # Unix socket path is limited to about 100 bytes: keep the home short.
        self._own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="kd-gpg-")
        os.chmod(self.home, 0o700)
        # GnuPG 2.2's extended key format can damage a key file while writing it (see
        # DAMAGED_KEY); the canonical format is written byte for byte.
        with open(os.path.join(self.home, "gpg-agent.conf"), "w") as f:
            f.write("allow-loopback-pinentry\ndisable-extended-key-format\n")
        self._lock = threading.RLock()
        # fingerprint -> (armored secret key, passphrase) of the keys imported with
        # import_secret, imported again when gpg has damaged their file
        self._secrets = {}

    def close(self):
        subprocess.run(["gpgconf", "--homedir", self.home, "--kill", "all"],
                       capture_output=True, check=False)
        if self._own_home:
            shutil.rmtree(self.home, ignore_errors=True)

    # -- plumbing -------------------------------------------------------------------------

    def run(self, args, input=None, passphrase=None, check=True):
        data = input.encode() if isinstance(input, str) else input
        with self._lock:
            p = self._run_once(args, data, passphrase)
            if (p.returncode != 0 and self._secrets
                    and is_damaged_key(p.stderr.decode(errors="replace"))):
                self._restore_secrets()
                p = self._run_once(args, data, passphrase)
        if check and p.returncode != 0:
            stderr = p.stderr.decode(errors="replace")
            raise GpgError(f"gpg {' '.join(args)} failed ({p.returncode}): {stderr}", stderr)
        return p

    def _run_once(self, args, data, passphrase):
        cmd = ["gpg", "--homedir", self.home, "--batch", "--yes", "--no-tty", "--quiet",
               "--no-auto-key-locate", "--trust-model", "always", "--no-options"]
        pass_fd = None
        if passphrase is not None:
            r, w = os.pipe()
            os.write(w, passphrase if isinstance(passphrase, bytes) else passphrase.encode())
            os.close(w)
            pass_fd = r
            cmd += ["--pinentry-mode", "loopback", "--passphrase-fd", str(r)]
        try:
            return subprocess.run(cmd + args, input=data, capture_output=True,
                                  pass_fds=(pass_fd,) if pass_fd is not None else ())
        finally:
            if pass_fd is not None:
                os.close(pass_fd)

    def _restore_secrets(self):
        """Deletes every secret key imported with import_secret and imports it again from its
        text, which writes its files anew: a damaged file cannot be mended, only replaced."""
        for fpr, (text, passphrase) in self._secrets.items():
            for args, data, pw in ((["--delete-secret-keys", fpr], None, None),
                                   (["--import"], text.encode(), passphrase)):
                p = self._run_once(args, data, pw)
                if p.returncode != 0:
                    stderr = p.stderr.decode(errors="replace")
                    raise GpgError(f"gpg {args[0]} {fpr} failed ({p.returncode}): {stderr}", stderr)

    # -- keys -----------------------------------------------------------------------------

    _ALGOS = {
        # name: (primary parameters, encryption sub-key parameters)
        "ed25519": ("Key-Type: eddsa\nKey-Curve: ed25519\n",
                    "Subkey-Type: ecdh\nSubkey-Curve: cv25519\n"),
        "nistp256": ("Key-Type: ecdsa\nKey-Curve: nistp256\n",
                     "Subkey-Type: ecdh\nSubkey-Curve: nistp256\n"),
        "rsa2048": ("Key-Type: rsa\nKey-Length: 2048\n", "Subkey-Type: rsa\nSubkey-Length: 2048\n"),
        "rsa3072": ("Key-Type: rsa\nKey-Length: 3072\n", "Subkey-Type: rsa\nSubkey-Length: 3072\n"),
    }

    def generate_key(self, email, passphrase, algo="ed25519", sign_only=False):
        """Makes a key locked with `passphrase`; returns its fingerprint."""
        if algo not in self._ALGOS:
            raise GpgError(f"unknown key algorithm {algo}")
        primary, sub = self._ALGOS[algo]
        params = primary + "Key-Usage: sign,cert\n"
        if not sign_only:
            params += sub + "Subkey-Usage: encrypt\n"
        params += f"Name-Email: {email}\nExpire-Date: 0\n"
        if passphrase:
            params += f"Passphrase: {passphrase}\n"
        else:
            params += "%no-protection\n"
        params += "%commit\n"
        # The passphrase goes on the passphrase descriptor too: the sub-key's binding signature
        # unlocks the new primary key, and when gpg-agent no longer holds the passphrase it was
        # given with the key it asks again, which a batch run can answer only from there.
        # A key whose file was damaged as it was written fails that signature: it is made again,
        # once (what the failed run left in the home has no fingerprint that is used).
        args = ["--status-fd", "1", "--pinentry-mode", "loopback", "--gen-key"]
        try:
            p = self.run(args, input=params, passphrase=passphrase or None)
        except GpgError as e:
            if not e.damaged_key:
                raise
            p = self.run(args, input=params, passphrase=passphrase or None)
        for line in p.stdout.decode().splitlines():
            if line.startswith("[GNUPG:] KEY_CREATED"):
                return line.split()[-1]
        raise GpgError("gpg made no key")

    def new_key(self, email, passphrase, algo="ed25519", tries=3):
        """Makes a key as generate_key does and exports it; returns (fingerprint, armored secret
        key). A key whose file gpg damaged while writing it is deleted and made again."""
        for attempt in range(tries):
            fpr = self.generate_key(email, passphrase, algo)
            try:
                return fpr, self.export_secret(fpr, passphrase)
            except GpgError as e:
                if not e.damaged_key or attempt == tries - 1:
                    raise
                self.run(["--delete-secret-and-public-key", fpr])

    def import_secret(self, public, private, passphrase):
        """Imports a key pair whose secret half is locked with `passphrase`, and keeps both texts
        so that the key can be imported again if gpg damages its file later."""
        fpr = self.import_keys(public)[0]
        self.run(["--import"], input=private, passphrase=passphrase)
        self._secrets[fpr] = (private, passphrase)
        return fpr

    def export_secret(self, fpr, passphrase):
        return self.run(["--armor", "--export-secret-keys", fpr], passphrase=passphrase).stdout.decode()

    def export_public(self, fpr, armor=True):
        out = self.run((["--armor"] if armor else []) + ["--export", fpr]).stdout
        return out.decode() if armor else out

    def import_keys(self, data):
        """Imports armored or binary keys; returns the fingerprints of the primary keys."""
        p = self.run(["--status-fd", "1", "--import"], input=data)
        fprs = []
        for line in p.stdout.decode().splitlines():
            if line.startswith("[GNUPG:] IMPORT_OK"):
                fpr = line.split()[-1]
                if fpr not in fprs:
                    fprs.append(fpr)
        return fprs

    def fingerprint_of(self, key_text):
        p = self.run(["--with-colons", "--import-options", "show-only", "--import"], input=key_text)
        for line in p.stdout.decode().splitlines():
            if line.startswith("fpr:"):
                return line.split(":")[9]
        raise GpgError("no fingerprint in key")

    # -- messages -------------------------------------------------------------------------

    def encrypt(self, data, recipients, signer=None, signer_passphrase=None, armor=True, notations=None):
        """`notations` ({name: value}) go into the signature as critical notations."""
        args = ["--encrypt", "--no-throw-keyids"]
        for r in recipients:
            args += ["--recipient", r]
        if signer:
            args += ["--sign", "--local-user", signer, "--digest-algo", "SHA512"]
            for name, value in (notations or {}).items():
                args += ["--sig-notation", f"!{name}={value}"]
        if armor:
            args.insert(0, "--armor")
        out = self.run(args, input=data, passphrase=signer_passphrase if signer else None).stdout
        return out.decode() if armor else out

    def detach_sign(self, data, signer, passphrase, armor=True, notations=None):
        args = ["--detach-sign", "--local-user", signer, "--digest-algo", "SHA512"]
        for name, value in (notations or {}).items():
            args += ["--sig-notation", f"!{name}={value}"]
        if armor:
            args.insert(0, "--armor")
        out = self.run(args, input=data, passphrase=passphrase).stdout
        return out.decode() if armor else out

    def clearsign(self, text, signer, passphrase):
        return self.run(["--clearsign", "--local-user", signer, "--digest-algo", "SHA512"],
                        input=text, passphrase=passphrase).stdout.decode()

    def decrypt(self, data, passphrase=None):
        """Decrypts with whatever secret key of this home fits; returns (plaintext, signer fpr or None)."""
        p = self.run(["--status-fd", "2", "--decrypt"], input=data, passphrase=passphrase)
        signer = None
        for line in p.stderr.decode(errors="replace").splitlines():
            if line.startswith("[GNUPG:] VALIDSIG"):
                signer = line.split()[-1]  # primary key fingerprint
        return p.stdout, signer

    def decrypt_with_notations(self, data, passphrase=None, known_notations=()):
        """As `decrypt`, with the signature's notations as {name: value}; `known_notations` names
        the critical notations that the signature may carry."""
        args = ["--status-fd", "2"]
        for n in known_notations:
            args += ["--known-notation", n]
        p = self.run(args + ["--decrypt"], input=data, passphrase=passphrase)
        signer, notations, name = None, {}, None
        for line in p.stderr.decode(errors="replace").splitlines():
            if line.startswith("[GNUPG:] VALIDSIG"):
                signer = line.split()[-1]
            elif line.startswith("[GNUPG:] NOTATION_NAME "):
                name = line.split(" ", 2)[2]
            elif line.startswith("[GNUPG:] NOTATION_DATA ") and name is not None:
                notations[name] = notations.get(name, "") + unquote(line.split(" ", 2)[2])
        return p.stdout, signer, notations

    def verify_detached(self, data, signature):
        """Returns the primary fingerprint of a good signature, or None."""
        with tempfile.NamedTemporaryFile(dir=self.home, delete=False) as sig:
            sig.write(signature.encode() if isinstance(signature, str) else signature)
        try:
            p = self.run(["--status-fd", "2", "--verify", sig.name, "-"], input=data, check=False)
        finally:
            os.unlink(sig.name)
        for line in p.stderr.decode(errors="replace").splitlines():
            if line.startswith("[GNUPG:] VALIDSIG"):
                return line.split()[-1]
        return None
