"""`update` and the start-up update check against the download site of the service double, reached
through its CONNECT proxy: a signed manifest, a good release installed over a copy of the program,
tampered manifests, signatures and programs refused with the copy left whole and runnable, the
release track, and the notice of the start-up check under a pseudo-terminal."""
import hashlib
import os
import pty
import shutil
import stat
import subprocess

import pytest

from helpers import read_terminal, report

KIVO_CLI = os.environ.get("KIVO_CLI", "")

# What the test release installs: a stand-in for a newer build that says who it is.
NEW_PROGRAM = b"#!/bin/sh\necho 'kivo-cli 2.9.0 (test release)'\n"
MANIFEST = "/download/kivo-cli/versions.json"
PROGRAM = "/download/kivo-cli/2.9.0/kivo-cli-linux-x86_64"
NOTICE = "New update available: v2.8.1 -> v2.9.0 (run \"kivo-cli update\")"
UNCHANGED = "Update failed, the installed program is unchanged"


@pytest.fixture
def site(cli, double):
    """The download site of the double, and a private copy of the program to update."""
    cli.env.update({"HTTPS_PROXY": double.proxy_url, "SSL_CERT_FILE": double.ca_file})
    bin_dir = os.path.join(cli.session_dir, "bin")
    os.makedirs(bin_dir)
    copy = os.path.join(bin_dir, "kivo-cli")
    shutil.copy2(KIVO_CLI, copy)
    os.chmod(copy, 0o750)
    cli.copy = copy
    return double


def run_copy(cli, *args, env=None):
    full = dict(cli.env)
    full.update(env or {})
    return subprocess.run([cli.copy, *args], env=full, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def download_paths(double):
    return [e["path"] for e in double.control.requests() if e["path"].startswith("/download/")]


def test_update_installs_a_verified_release(cli, site):
    site.control.publish_release("2.9.0", NEW_PROGRAM)
    r = run_copy(cli, "update", "--yes")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == "New update available: v2.8.1 -> v2.9.0\nUpdated kivo-cli to v2.9.0\n"
    with open(cli.copy, "rb") as f:
        assert f.read() == NEW_PROGRAM
    assert stat.S_IMODE(os.stat(cli.copy).st_mode) == 0o750
    assert os.listdir(os.path.dirname(cli.copy)) == ["kivo-cli"]
    assert subprocess.run([cli.copy], capture_output=True).stdout == b"kivo-cli 2.9.0 (test release)\n"
    assert download_paths(site) == [MANIFEST, MANIFEST + ".sig", PROGRAM]
    # Every download went through the proxy's tunnel to the download host.
    assert {e["via"] for e in site.control.requests() if e["path"].startswith("/download/")} == {"proxy"}


@pytest.mark.parametrize("tamper,format_version,error,fetches_program", [
    ("program", 1, UNCHANGED + ": Checksum mismatch: expected ", True),
    ("padded", 1, "Failed to download the update: Response body too large (69 bytes, max 47)", True),
    ("truncate", 1, UNCHANGED + ": Download truncated: got 46 of 47 bytes", True),
    ("manifest", 1, "Invalid manifest signature: ", False),
    ("signature", 1, "Invalid manifest signature: ", False),
    ("unsigned", 1, "Failed to fetch manifest signature: HTTP status 404", False),
    (None, 2, "Unsupported manifest format version 2. Please upgrade kivo-cli manually.", False),
], ids=["program", "padded", "truncated", "manifest", "signature", "unsigned", "format"])
def test_tampered_releases_are_refused(cli, site, tamper, format_version, error, fetches_program):
    before = digest(cli.copy)
    site.control.publish_release("2.9.0", NEW_PROGRAM, tamper=tamper, format_version=format_version)
    r = run_copy(cli, "update", "--yes")
    assert r.returncode == 1
    assert r.stderr.decode().startswith("Error: "), r.stderr
    assert error in r.stderr.decode().replace("\n\nCaused by:\n    ", ": "), r.stderr
    assert digest(cli.copy) == before
    assert os.listdir(os.path.dirname(cli.copy)) == ["kivo-cli"]
    assert (PROGRAM in download_paths(site)) == fetches_program
    # The old program still runs.
    v = run_copy(cli, "--version")
    assert v.returncode == 0 and v.stdout.startswith(b"Ostrel Kivo CLI 2.8.1"), v


def test_up_to_date_and_confirmation(cli, site):
    site.control.publish_release("2.8.1", NEW_PROGRAM)
    r = run_copy(cli, "update")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == "kivo-cli v2.8.1 is up to date (release track stable)\n"

    site.control.publish_release("2.9.0", NEW_PROGRAM)
    site.control.clear_log()
    r = run_copy(cli, "update")
    assert r.returncode == 1
    assert r.stderr.decode() == report(
        "Refusing to update without confirmation: run `kivo-cli update --yes` when there is no terminal")
    assert download_paths(site) == [MANIFEST, MANIFEST + ".sig"]
    assert digest(cli.copy) == digest(KIVO_CLI)


def test_release_track(cli, site):
    track_file = os.path.join(cli.session_dir, ".session", "update_track")
    r = run_copy(cli, "update", "--set-track", "Beta/../x")
    assert r.returncode == 1
    assert r.stderr.decode() == report('Invalid release track "Beta/../x"')
    assert not os.path.exists(track_file)
    assert download_paths(site) == []

    site.control.publish_release("2.9.0", NEW_PROGRAM, track="beta")
    r = run_copy(cli, "update", "--yes", "--set-track", "beta")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().startswith("Release track set to beta\nNew update available: v2.8.1 -> v2.9.0\n")
    with open(track_file) as f:
        assert f.read() == "beta"
    assert stat.S_IMODE(os.stat(track_file).st_mode) == 0o600
    assert download_paths(site)[0] == "/download/kivo-cli/versions.beta.json"


def run_on_terminal(cli, *args, faketime=None):
    """Runs the program with standard error on a pseudo-terminal; returns what it wrote there."""
    env = dict(cli.env)
    env.pop("OSTREL_KIVO_NO_UPDATE_CHECK", None)
    command = [KIVO_CLI, *args]
    if faketime:
        command = ["faketime", "-f", faketime, *command]
        # libfaketime is preloaded ahead of the sanitizer runtime.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    master, slave = pty.openpty()
    try:
        p = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        written = read_terminal(master)
        out, _ = p.communicate(timeout=60)
    finally:
        os.close(master)
    assert p.returncode == 0, written
    return out, written.decode().replace("\r\n", "\n")


def test_start_up_notice_once_in_three_days(cli, site):
    assert shutil.which("faketime") is not None, "faketime is not installed (scripts/install-deps installs it)"
    site.control.publish_release("2.9.0", NEW_PROGRAM)
    last_check = os.path.join(cli.session_dir, ".session", ".last_update_check")

    out, err = run_on_terminal(cli, "password", "generate", "random")
    assert err == f"\n{NOTICE}\n\n"
    assert len(out.strip()) == 16
    assert os.path.exists(last_check)
    assert download_paths(site) == [MANIFEST, MANIFEST + ".sig"]

    # Within three days: no notice, no request, the file untouched.
    with open(last_check) as f:
        recorded = f.read()
    site.control.clear_log()
    out, err = run_on_terminal(cli, "password", "generate", "random", faketime="+2d")
    assert err == ""
    assert download_paths(site) == []
    with open(last_check) as f:
        assert f.read() == recorded

    # Three days later the check runs again.
    out, err = run_on_terminal(cli, "password", "generate", "random", faketime="+4d")
    assert err == f"\n{NOTICE}\n\n"
    assert download_paths(site) == [MANIFEST, MANIFEST + ".sig"]


def test_start_up_check_ignores_an_unsigned_manifest(cli, site):
    site.control.publish_release("2.9.0", NEW_PROGRAM, tamper="manifest")
    out, err = run_on_terminal(cli, "password", "generate", "random")
    assert err == ""
    assert download_paths(site) == [MANIFEST, MANIFEST + ".sig"]
    assert os.path.exists(os.path.join(cli.session_dir, ".session", ".last_update_check"))
