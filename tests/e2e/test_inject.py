"""`kivo-cli inject` against the service double: templates with references by names and by
identifiers rendered to standard output and to files (mode and atomic replacement checked), one
fetch per distinct reference, and the errors of bad templates and of references to nothing."""
import os
import signal
import stat
import subprocess

import pytest

from conftest import KIVO_CLI
from helpers import report, wait_until
from secrets_fixture import one_cause, API_TOKEN, PASSWORD, TOTP_URI, session, secrets_double, totp_codes, vault  # noqa: F401


def inject(cli, *args, template=None):
    return cli.run("inject", *args, input=template.encode() if template is not None else None)


def test_every_form_to_standard_output(session, vault):
    by_id = vault.by_id("Deploy keys", "password")
    template = ("user={{ kivo://CI/Deploy keys/username }}\n"
                "password={{kivo://CI/Deploy keys/password}}\r\n"
                f"again={{{{ {by_id} }}}}\n"
                "token={{ kivo://CI/Deploy keys/api token\n}}\n"
                "region={{ kivo://CI/Deploy%20keys/region }}\n"
                "uri={{ kivo://CI/Deploy keys/totp?totp=uri }}\n"
                "code={{ kivo://CI/Deploy keys/totp }}\n"
                "{{ not a reference }} and {single}")
    r = inject(session, template=template)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    out = r.stdout.decode()
    lines = out.split("\n")
    assert lines[:7] == ["user=deploy", f"password={PASSWORD}\r", f"again={PASSWORD}", f"token={API_TOKEN}",
                         "region=eu-west", f"uri={TOTP_URI}", lines[6]]
    assert lines[6].removeprefix("code=") in totp_codes()
    assert out.endswith("{{ not a reference }} and {single}")  # nothing added at the end


def test_each_distinct_reference_is_fetched_once(session, vault):
    password = vault.by_id("Deploy keys", "password")
    username = vault.by_id("Deploy keys", "username")
    template = f"{{{{{password}}}}} {{{{ {password} }}}} {{{{{username}}}}} {{{{{password}?totp=code}}}}\n"
    r = inject(session, template=template)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == f"{PASSWORD} {PASSWORD} deploy {PASSWORD}\n"
    # Three distinct references (the TOTP form makes a third one) into one item: it is fetched once.
    assert len(vault.item_fetches()) == 1


def test_output_file_with_its_mode_and_force(session, vault, tmp_path):
    target = tmp_path / "out.env"
    template = tmp_path / "t.tpl"
    template.write_text("PASSWORD={{ kivo://CI/Deploy keys/password }}\n")
    old = os.umask(0o077)
    try:
        r = inject(session, "-i", str(template), "-o", str(target), "--file-mode", "0o644")
    finally:
        os.umask(old)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    assert r.stderr.decode() == f"Secrets injected successfully to: {target}\n"
    assert target.read_text() == f"PASSWORD={PASSWORD}\n"
    assert stat.S_IMODE(target.stat().st_mode) == 0o644

    # An existing file needs --force; the default mode is 0600.
    target.write_text("old")
    r = inject(session, "-i", str(template), "-o", str(target))
    assert r.returncode == 1
    assert r.stderr.decode() == (f"File '{target}' already exists. Use --force to overwrite.\n"
                                 + report("Output file already exists"))
    assert target.read_text() == "old"
    r = inject(session, "-i", str(template), "-o", str(target), "-f")
    assert r.returncode == 0, r.stderr
    assert target.read_text() == f"PASSWORD={PASSWORD}\n"
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.env", "t.tpl"]

    r = inject(session, "-i", str(template), "-o", str(tmp_path / "new"), "--file-mode", "800")
    assert r.returncode == 1
    assert r.stderr.decode() == report("Invalid file mode: 800",
                                       "Invalid file mode '800': expected octal digits (e.g. 600)")
    # Without --out-file the mode is not looked at.
    r = inject(session, "-i", str(template), "--file-mode", "800")
    assert r.returncode == 0, r.stderr


def test_output_names_and_targets_that_are_not_regular_files(session, vault, tmp_path):
    template = tmp_path / "t.tpl"
    template.write_text("PASSWORD={{ kivo://CI/Deploy keys/password }}\n")
    out = tmp_path / "out"
    out.mkdir()
    # The temporary file's name owes nothing to the target's: a 250-byte name works.
    long_name = out / ("n" * 250)
    r = inject(session, "-i", str(template), "-o", str(long_name))
    assert r.returncode == 0, r.stderr
    assert long_name.read_text() == f"PASSWORD={PASSWORD}\n"
    assert os.listdir(out) == [long_name.name]
    long_name.unlink()

    # A FIFO or a device is written to, never replaced by a regular file.
    fifo = out / "pipe"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
    r = inject(session, "-i", str(template), "-o", str(fifo), "-f")
    assert r.returncode == 0, r.stderr
    assert reader.communicate(timeout=30)[0].decode() == f"PASSWORD={PASSWORD}\n"
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    null = out / "null"
    os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    r = inject(session, "-i", str(template), "-o", str(null), "-f")
    assert r.returncode == 0, r.stderr
    assert stat.S_ISCHR(os.lstat(null).st_mode) and os.lstat(null).st_rdev == os.makedev(1, 3)
    assert sorted(os.listdir(out)) == ["null", "pipe"]


def test_killed_before_the_rename_leaves_no_secret_behind(session, vault, tmp_path):
    # The content is written, then the file's mode set: the program is killed while it sets it
    # (held there by strace), before anything is renamed.
    template = tmp_path / "t.tpl"
    template.write_text("PASSWORD={{ kivo://CI/Deploy keys/password }}\n")
    out = tmp_path / "out"
    out.mkdir()
    trace = tmp_path / "trace"
    proc = subprocess.Popen(["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=fchmod", "-e", "signal=none",
                             "-e", "inject=fchmod:delay_enter=20s", KIVO_CLI, "inject", "-i", str(template),
                             "-o", str(out / "app.env")], env=session.env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    def held_in_fchmod():
        if trace.exists() and "fchmod(" in trace.read_text():
            return True
        assert proc.poll() is None, proc.stderr.read()
        return False
    wait_until(held_in_fchmod, timeout=60, what="the program held in fchmod")
    line = next(line for line in trace.read_text().splitlines() if "fchmod(" in line)
    os.kill(int(line.split()[0]), signal.SIGKILL)  # a thread's id: the whole process is killed
    proc.communicate(timeout=30)
    leftovers = {name: (out / name).read_bytes() for name in os.listdir(out)}
    assert not any(PASSWORD.encode() in content for content in leftovers.values()), leftovers
    assert leftovers == {}


def test_bad_templates_are_reported_whole_before_any_fetch(session, vault):
    template = ("ok={{ kivo://CI/Deploy keys/password }}\n"
                "Token: {{ kivo://CI/Deploy keys/token\n"
                "{{ kivo://CI/Deploy keys }\n"
                "{{ kivo://CI/ }}\n")
    r = inject(session, template=template)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == report(
        "Failed to process template",
        one_cause("Invalid secret references found in template:\n"
                  "  line 4: Invalid reference format: trailing slash not allowed. Expected: "
                  "kivo://SHARE_ID/ITEM_ID[/FIELD], got: [kivo://CI/]\n"
                  "  line 2: Unterminated template expression, expected a closing '}}': {{ kivo://CI/Deploy keys/token\n"
                  "  line 3: Unterminated template expression, expected a closing '}}': {{ kivo://CI/Deploy keys }"))
    assert vault.item_fetches() == []

    r = session.run("inject", input=b"bad \xff")
    assert r.returncode == 1
    assert r.stderr.decode() == report("Failed to read from stdin", "stream did not contain valid UTF-8")
    r = session.run("inject", "-i", "-")
    assert r.stderr.decode() == report("Failed to read input file: -", "No such file or directory (os error 2)")


@pytest.mark.parametrize("sigpipe", ["default", "ignored"])
def test_a_pipe_without_reader_ends_it_as_every_command(session, vault, sigpipe):
    template = "".join(f"line {n}: {{{{ kivo://CI/Deploy keys/username }}}}\n" for n in range(3000)).encode()
    reader, writer = os.pipe()
    os.close(reader)
    try:
        # Python ignores SIGPIPE itself; without restoring, the program starts with it ignored too.
        r = subprocess.run([KIVO_CLI, "inject"], env=session.env, input=template, stdout=writer,
                           stderr=subprocess.PIPE, timeout=60, restore_signals=sigpipe == "default")
    finally:
        os.close(writer)
    assert (r.returncode, r.stderr) == (141, b"")


def test_a_standard_input_closed_at_start_cannot_be_read(session, vault):
    r = subprocess.run(["/bin/sh", "-c", 'exec "$0" "$@" <&-', KIVO_CLI, "inject"], env=session.env,
                       capture_output=True, timeout=60)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode() == report("Failed to read from stdin", "Bad file descriptor (os error 9)")


def test_many_unterminated_openings_on_one_line_give_a_small_report(session, vault):
    # 2,000 openings on one 200 KB line: each quotes at most 80 characters of what follows it.
    template = "".join("{{ kivo://CI/x " + "y" * 85 for _ in range(2000)).encode()
    assert len(template) == 200_000
    r = session.run("inject", input=template)
    assert r.returncode == 1
    lines = r.stderr.decode().splitlines()
    excerpt = "      line 1: Unterminated template expression, expected a closing '}}': {{ kivo://CI/x " + "y" * 65 + "..."
    assert lines.count(excerpt) == 2000
    assert len(r.stderr) < 2000 * 200  # each line about 160 bytes, not the rest of a 200 KB line
    assert vault.item_fetches() == []


def test_a_missing_field_or_vault_writes_nothing(session, vault, tmp_path):
    target = tmp_path / "never"
    r = inject(session, "-o", str(target),
               template="a={{ kivo://CI/Deploy keys/password }} b={{ kivo://CI/Deploy keys/nope }}")
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == report("Failed to process template",
                                       "Failed to fetch secret for kivo://CI/Deploy keys/nope",
                                       "Field 'nope' not found in item 'Deploy keys'")
    assert not target.exists()

    r = inject(session, template="{{ kivo://Nowhere/Deploy keys/password }}")
    assert r.returncode == 1
    assert r.stderr.decode() == report("Failed to process template",
                                       "Failed to fetch secret for kivo://Nowhere/Deploy keys/password",
                                       "Failed to retrieve item Deploy keys from share Nowhere",
                                       "Error finding item by name", "Error finding vault by name",
                                       "Could not find vault Nowhere")

    r = inject(session, template="{{ kivo://CI/deploy keys/password }}")
    assert r.returncode == 1
    assert r.stderr.decode() == report("Failed to process template",
                                       "Failed to fetch secret for kivo://CI/deploy keys/password",
                                       "Failed to retrieve item deploy keys from share CI",
                                       "Error finding item by name", "Could not find item with name deploy keys")
