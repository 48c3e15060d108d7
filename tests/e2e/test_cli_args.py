"""The command line seen from outside: help, version, usage errors, and the
completion scripts checked by their own shells."""
import os
import pty
import re
import select
import shutil
import subprocess
import time

import pytest

USAGE_TAIL = "\nFor more information, try '--help'.\n"


def test_no_arguments_prints_help_on_stderr_with_status_2(cli):
    r = cli.run()
    assert r.returncode == 2
    assert r.stdout == b""
    err = r.stderr.decode()
    assert err.startswith("A CLI tool for Ostrel Kivo\n\nUsage: kivo-cli <COMMAND>\n")
    assert "  ssh-agent              SSH agent operations\n" in err
    assert "completions" not in err


@pytest.mark.parametrize("flag", ["--version", "-V"])
def test_version(cli, flag):
    r = cli.run(flag)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"Ostrel Kivo CLI 2.8.1 (9dde098)\n", b"")


def test_help_goes_to_stdout_with_status_0(cli):
    r = cli.run("help", "vault")
    assert r.returncode == 0
    assert r.stderr == b""
    assert r.stdout.decode().startswith("Vault operations\n\nUsage: kivo-cli vault <COMMAND>\n")


@pytest.mark.parametrize("args,first_line", [
    (["valt"], "error: unrecognized subcommand 'valt'"),
    (["vault", "--version"], "error: unexpected argument '--version' found"),
    (["info", "--output", "JSON"], "error: invalid value 'JSON' for '--output <OUTPUT>'"),
    (["password", "generate", "random", "--numbers"],
     "error: a value is required for '--numbers <NUMBERS>' but none was supplied"),
    (["run", "env"], "error: unexpected argument 'env' found"),
])
def test_usage_errors_exit_2_on_stderr(cli, args, first_line):
    r = cli.run(*args)
    assert r.returncode == 2
    assert r.stdout == b""
    err = r.stderr.decode()
    assert err.splitlines()[0] == first_line
    assert err.endswith(USAGE_TAIL)


def test_mistyped_command_gets_a_suggestion(cli):
    err = cli.run("valt").stderr.decode()
    assert "\n  tip: a similar subcommand exists: 'vault'\n" in err
    assert "\nUsage: kivo-cli <COMMAND>\n" in err


def test_grouping_command_alone_prints_its_help_on_stderr(cli):
    r = cli.run("ssh-agent", "daemon")
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.decode().startswith("Manage the SSH agent as a background daemon\n")


def test_usage_lines_name_the_program_as_started(cli, tmp_path):
    link = tmp_path / "kv"
    link.symlink_to(os.environ["KIVO_CLI"])
    r = subprocess.run([str(link), "vault", "create"], env=cli.env, capture_output=True)
    assert r.returncode == 2
    assert "\nUsage: kv vault create --name <NAME>\n" in r.stderr.decode()


def test_experimental_command_listed_only_when_on(cli):
    hidden = cli.run("invite", "--help", env={"OSTREL_KIVO_EXPERIMENTAL_FEATURES": "ON"})
    shown = cli.run("invite", "--help", env={"OSTREL_KIVO_EXPERIMENTAL_FEATURES": "on"})
    assert "\n  group " not in hidden.stdout.decode()
    assert "\n  group   Operations to perform on group invites\n" in shown.stdout.decode()


def test_parsed_command_reaches_the_session_gate(cli):
    r = cli.run("vault", "list")
    assert r.returncode == 1
    assert r.stderr.decode().endswith("Error: This operation requires an authenticated client\n")


def test_completions_leave_no_trace(cli):
    r = cli.run("completions", "bash")
    assert r.returncode == 0
    assert os.listdir(cli.session_dir) == []


def script(cli, shell, tmp_path, suffix):
    r = cli.run("completions", shell)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    path = tmp_path / f"kivo-cli.{suffix}"
    path.write_bytes(r.stdout)
    return path, r.stdout.decode()


def test_bash_script_loads_and_completes(cli, tmp_path):
    path, _ = script(cli, "bash", tmp_path, "bash")
    assert subprocess.run(["bash", "-n", str(path)]).returncode == 0
    probe = (
        f"source {path}\n"
        "COMP_WORDS=(kivo-cli va); COMP_CWORD=1; _kivo_cli; echo \"${COMPREPLY[*]}\"\n"
        "COMP_WORDS=(kivo-cli vault share --role ''); COMP_CWORD=4; _kivo_cli; echo \"${COMPREPLY[*]}\"\n"
        "COMP_WORDS=(kivo-cli co); COMP_CWORD=1; _kivo_cli; echo \"${COMPREPLY[*]}\"\n"
    )
    r = subprocess.run(["bash", "-c", probe], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["vault", "viewer editor manager", ""]


def test_zsh_script_parses(cli, tmp_path):
    path, text = script(cli, "zsh", tmp_path, "zsh")
    assert text.startswith("#compdef kivo-cli\n")
    r = subprocess.run(["zsh", "-n", str(path)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr


def test_fish_script_parses_and_completes(cli, tmp_path):
    path, _ = script(cli, "fish", tmp_path, "fish")
    r = subprocess.run(["fish", "--no-execute", str(path)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    r = subprocess.run(["fish", "--no-config", "-c", f"source {path}; complete -C 'kivo-cli vault share --role '"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert sorted(r.stdout.split()) == ["editor", "manager", "viewer"]
    r = subprocess.run(["fish", "--no-config", "-c", f"source {path}; complete -C 'kivo-cli '"],
                       capture_output=True, text=True)
    words = [line.split("\t")[0] for line in r.stdout.splitlines()]
    assert "vault" in words and "personal-access-token" in words
    assert "completions" not in words and "pat" not in words


def test_powershell_script_text(cli, tmp_path):
    _, text = script(cli, "powershell", tmp_path, "ps1")
    assert "Register-ArgumentCompleter -Native -CommandName 'kivo-cli' -ScriptBlock {" in text
    assert "'kivo-cli;vault;share' = @(" in text
    assert "[CompletionResult]::new('--role', '--role', [CompletionResultType]::ParameterName, '--role')" in text
    assert "'completions'" not in text
    # Braces and parentheses balance (single-quoted texts carry none unbalanced).
    assert text.count("{") == text.count("}")
    assert text.count("(") == text.count(")")


def test_elvish_script_loads_and_completes(cli, tmp_path):
    assert shutil.which("elvish") is not None, "elvish is not installed (scripts/install-deps installs it)"
    path, _ = script(cli, "elvish", tmp_path, "elv")
    # The completer table lives in the editor, which only an interactive shell
    # has: load the script in one on a pseudo-terminal and ask the completer.
    master, slave = pty.openpty()
    # Its storage daemon keeps its socket and log under the runtime directory.
    env = dict(cli.env, TERM="dumb", HOME=str(tmp_path), TMPDIR=str(tmp_path), XDG_RUNTIME_DIR=str(tmp_path))
    proc = subprocess.Popen(["elvish", "-norc"], stdin=slave, stdout=slave, stderr=slave, env=env,
                            cwd=str(tmp_path))
    os.close(slave)
    try:
        os.write(master, (f"eval (slurp < {path}); "
                          "for c [($edit:completion:arg-completer[kivo-cli] kivo-cli vault '')] "
                          "{ echo CA''ND:(to-string $c[stem]) }; echo END''MARK\n").encode())
        out = b""
        deadline = time.time() + 30
        while b"ENDMARK" not in out and time.time() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                try:
                    out += os.read(master, 65536)
                except OSError:
                    break
        os.write(master, b"exit\n")
    finally:
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
        os.close(master)
    text = out.decode(errors="replace")
    assert "ENDMARK" in text, text[-2000:]
    assert "Compilation error" not in text and "Exception" not in text, text[-2000:]
    # The markers are quoted apart in the line typed, so its echo (whole or redrawn in pieces by the
    # editor, as it comes before or after the editor starts) holds neither.
    cands = re.findall(r"CAND:([a-z-]+)", text)
    assert cands[:7] == ["list", "create", "update", "member", "delete", "share", "transfer"]


@pytest.mark.parametrize("args", [["--help"], ["--version"], ["completions", "fish"], ["vault", "--bogus"]])
def test_a_pipe_without_reader_ends_the_program(cli, args):
    """Help, version and completions end as a program ended by SIGPIPE shows; a usage error, written to
    standard error, keeps its status."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        r = subprocess.run([os.environ["KIVO_CLI"], *args], stdout=write_end, stderr=subprocess.PIPE, env=cli.env)
    finally:
        os.close(write_end)
    if args[-1] == "--bogus":
        assert r.returncode == 2 and r.stderr.startswith(b"error: "), r
    else:
        assert (r.returncode, r.stderr) == (141, b"")
