"""`kivo-cli run` against the service double: secrets in the child's environment from the process
environment and env files, the child's output masked (or not), exit statuses passed through,
Ctrl+C, a closed standard output, and the errors of bad references and programs that do not
exist."""
import os
import signal
import subprocess

from conftest import KIVO_CLI
from helpers import report, wait_until
from secrets_fixture import one_cause, HIDDEN, PASSWORD, session, secrets_double, vault  # noqa: F401

REF = "kivo://CI/Deploy keys/password"
def run(cli, *command, env=None, input=None, options=()):
    return cli.run("run", *options, "--", *command, env=env, input=input)


def test_output_masked_on_both_streams_and_unmasked_on_request(session, vault):
    env = {"SECRET": REF}
    script = 'echo "out $SECRET"; echo "err x${SECRET}y" >&2; echo plain'
    r = run(session, "sh", "-c", script, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == f"out {HIDDEN}\nplain\n"
    assert r.stderr.decode() == f"err x{HIDDEN}y\n"

    r = run(session, "sh", "-c", script, env=env, options=["--no-masking"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == f"out {PASSWORD}\nplain\n"
    assert r.stderr.decode() == f"err x{PASSWORD}y\n"


def test_lines_are_copied_as_lines(session, vault):
    env = {"SECRET": REF}
    # A secret split across two lines is not masked; CRLF becomes LF; a last line gets its line break;
    # bytes that are not UTF-8 are written as they are, masked.
    script = r'printf "s3cr3t\n-pa55\r\n\377\376 $SECRET\nlast"'
    r = run(session, "sh", "-c", script, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"s3cr3t\n-pa55\n\xff\xfe " + HIDDEN.encode() + b"\nlast\n"
    assert r.stderr == b""
    # Values of at most four bytes are not masked.
    r = run(session, "sh", "-c", 'echo "$SHORT"', env={"SHORT": "kivo://CI/Short/password"})
    assert r.stdout == b"abcd\n"


def test_environment_from_the_process_and_env_files(session, vault, tmp_path):
    first = tmp_path / "a.env"
    first.write_text("# settings\nFROM_FILE='kivo://CI/Deploy keys/username'\nA=1\nA=2\n"
                     "export X=1\nJUST TEXT\nOVERRIDDEN=from file\n")
    second = tmp_path / "b.env"
    second.write_text("B=second\r\n")
    script = 'echo "$FROM_FILE $A $B $OVERRIDDEN $FROM_PROCESS $PLAIN"'
    env = {"OVERRIDDEN": "kivo://Nowhere/x/y", "FROM_PROCESS": REF, "PLAIN": "plain kivo://x"}
    r = run(session, "sh", "-c", script, env=env, options=["--env-file", str(first), "--env-file", str(second),
                                                            "--no-masking"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == f"deploy 2 second from file {PASSWORD} plain kivo://x\n"
    assert r.stderr.decode() == (f"Warning: Invalid variable name 'export X' on line 5 in {first}. Skipping.\n"
                                 f"Warning: Invalid line 6 in {first}: JUST TEXT\n")

    r = run(session, "true", options=["--env-file", str(tmp_path / "missing.env")])
    assert r.returncode == 1
    assert r.stderr.decode() == report("Failed to load environment variables",
                                       f"Failed to read env file: {tmp_path / 'missing.env'}",
                                       "No such file or directory (os error 2)")


def test_env_file_warnings_show_no_control_character_raw(session, vault, tmp_path):
    env_file = tmp_path / "hostile.env"
    # A title-setting sequence (ESC ] ... BEL) in a name, a C1 CSI and a screen clear in a line.
    env_file.write_bytes(b"\x1b]0;TITLE\x07X=1\n\x1b[2J\xc2\x9b31m TEXT\x07\n")
    r = run(session, "true", options=["--env-file", str(env_file)])
    assert r.returncode == 0, r.stderr
    assert r.stderr.decode() == (
        f"Warning: Invalid variable name '\\u{{1b}}]0;TITLE\\u{{7}}X' on line 1 in {env_file}. Skipping.\n"
        f"Warning: Invalid line 2 in {env_file}: \\u{{1b}}[2J\\u{{9b}}31m TEXT\\u{{7}}\n")
    assert not any(byte in r.stderr for byte in (b"\x1b", b"\x07", b"\xc2\x9b"))


def test_standard_input_reaches_the_child(session, vault):
    r = run(session, "cat", input=b"line one\nline two")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"line one\nline two\n"
    # A child that closes its input early, with more input waiting.
    r = run(session, "sh", "-c", "exec 0<&-; echo done", input=b"x" * 200000)
    assert r.returncode == 0
    assert r.stdout == b"done\n"
    # A child that never reads its input does not keep the run going.
    proc = subprocess.Popen([KIVO_CLI, "run", "--", "true"], env=session.env, stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert proc.wait(timeout=30) == 0
    finally:
        proc.stdin.close()


def test_exit_statuses_pass_through(session, vault):
    assert run(session, "sh", "-c", "exit 3").returncode == 3
    assert run(session, "sh", "-c", "exit 255").returncode == 255
    assert run(session, "sh", "-c", "kill -TERM $$").returncode == 128 + signal.SIGTERM


def test_a_closed_standard_output(session, vault):
    # `run ... | head -1`: the copier's write fails once head has gone, the child's next write too.
    env = {**session.env, "SECRET": REF}
    pipeline = '"$0" run -- sh -c \'echo "$SECRET"; exec seq 1 10000000\' | head -1; exit "${PIPESTATUS[0]}"'
    r = subprocess.run(["bash", "-c", pipeline, KIVO_CLI], env=env, capture_output=True, timeout=120)
    assert r.stdout.decode() == HIDDEN + "\n"
    assert r.stderr.decode() == report("Failed to execute command with secrets", "Failed to join stdout thread")
    assert r.returncode == 1


def wait_for_line(proc):
    line = proc.stdout.readline()
    assert line, proc.stderr.read()
    return line.decode().strip()


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split()[2] != "Z"
    except FileNotFoundError:
        return False


def catches(pid, sig):
    """Whether process `pid` has a handler of its own for `sig` (SigCgt of /proc/PID/status)."""
    with open(f"/proc/{pid}/status") as f:
        caught = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
    return bool(caught >> (sig - 1) & 1)


def runs(pid, program):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip() == program


def test_ctrl_c_stops_the_child(session, vault):
    proc = subprocess.Popen([KIVO_CLI, "run", "--", "sh", "-c", "echo $$; exec sleep 60"], env=session.env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    child = int(wait_for_line(proc))
    assert alive(child)
    # Only the program gets the signal (a terminal would send it to the child too): it stops the child.
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 130
    assert err.decode() == "\nReceived Ctrl+C, terminating child process...\n"
    wait_until(lambda: not alive(child), timeout=10, what="the child's end")

    # After the child ended, while a process it started holds its output open: 130 without a word.
    proc = subprocess.Popen([KIVO_CLI, "run", "--", "sh", "-c", "sleep 60 & echo $! $$"], env=session.env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    grandchild, child = map(int, wait_for_line(proc).split())
    # The program has reaped the child: it is draining the streams the grandchild holds.
    wait_until(lambda: not os.path.exists(f"/proc/{child}"), what="the child reaped")
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    os.kill(grandchild, signal.SIGKILL)
    assert proc.returncode == 130
    assert err == b""


def test_sigterm_and_sighup_reach_the_child(session, vault):
    # The child holds the secret in its environment: the signal is passed on, the program waits for
    # the child and ends with its status, without a word. The signal is sent once the program has its
    # handler in place and the child is what the case names: `sleep` itself, or a shell whose trap is
    # set.
    handles = 'trap "echo got; exit 7" {sig}; echo $$; while :; do sleep 0.05; done'

    def plain(child, sig):
        return runs(child, "sleep")
    cases = [("TERM ends a plain child", signal.SIGTERM, "echo $$; exec sleep 60", plain, 143, ""),
             ("HUP ends a plain child", signal.SIGHUP, "echo $$; exec sleep 60", plain, 129, ""),
             ("a child that handles TERM", signal.SIGTERM, handles.format(sig="TERM"), catches, 7, "got\n"),
             ("a child that handles HUP", signal.SIGHUP, handles.format(sig="HUP"), catches, 7, "got\n")]
    for name, sig, script, ready, status, rest in cases:
        proc = subprocess.Popen([KIVO_CLI, "run", "--", "sh", "-c", script], env={**session.env, "SECRET": REF},
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        child = int(wait_for_line(proc))
        wait_until(lambda: catches(proc.pid, sig), what=f"the program's handler of {sig.name}: {name}")
        wait_until(lambda: ready(child, sig), what=f"the child ready for {sig.name}: {name}")
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=30)
        assert (proc.returncode, out.decode(), err) == (status, rest, b""), name
        assert not alive(child), name


def test_sigquit_leaves_no_core(session, vault, tmp_path):
    # The program holds the share key and the item's password: with cores allowed and written to the
    # working directory, SIGQUIT still leaves none. (The sanitizer runtime's own refusal of cores is
    # turned off so that the program's is the one tested.) Nor can another process of the same user
    # read its memory: a process that is not dumpable keeps even its environment from a reader of the
    # same uid without the capability to trace, while the child it started (dumpable again after its
    # exec) is readable. Root's capabilities would let the reader through, so both sides run without
    # them.
    import resource

    def allow_cores():
        resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    without_capabilities = ["setpriv", "--inh-caps=-all", "--bounding-set=-all", "--"] if os.geteuid() == 0 else []

    def readable_by_the_same_user(pid):
        r = subprocess.run([*without_capabilities, "head", "-c", "1", f"/proc/{pid}/environ"], capture_output=True)
        return r.returncode == 0
    env = {**session.env, "SECRET": REF, "ASAN_OPTIONS": "detect_leaks=0:disable_coredump=0"}
    proc = subprocess.Popen([*without_capabilities, KIVO_CLI, "run", "--", "sh", "-c", "echo $$; exec sleep 60"],
                            env=env, cwd=tmp_path, preexec_fn=allow_cores, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    child = int(wait_for_line(proc))
    with open(f"/proc/{proc.pid}/limits") as f:
        core_limit = next(line for line in f if line.startswith("Max core file size")).split()[4:6]
    readable = {"program": readable_by_the_same_user(proc.pid), "child": readable_by_the_same_user(child)}
    os.kill(proc.pid, signal.SIGQUIT)
    _, status = os.waitpid(proc.pid, 0)
    proc.returncode = -1
    proc.stdout.close()
    proc.stderr.close()
    os.kill(child, signal.SIGKILL)
    assert core_limit == ["0", "0"]
    assert readable == {"program": False, "child": True}
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGQUIT
    assert not os.WCOREDUMP(status)
    assert list(tmp_path.iterdir()) == []


def test_the_child_inherits_only_its_standard_streams(session, vault):
    # The program had its connection to the service open, and its database: the child (the shell,
    # whose descriptors `ls` lists) holds 0 to 2 only.
    r = run(session, "sh", "-c", "ls /proc/$$/fd", env={"SECRET": REF})
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().split() == ["0", "1", "2"]


def test_bad_references_missing_items_and_programs(session, vault):
    r = run(session, "true", env={"B_REF": "kivo://CI/", "A_REF": "kivo://CI/Deploy keys",
                                  "FINE": REF})
    assert r.returncode == 1
    assert r.stderr.decode() == report(
        "Failed to find secret references",
        one_cause("Invalid secret references found in the following variables:\n"
                  "  A_REF: Secret reference requires a field name. Expected: kivo://SHARE_ID/ITEM_ID/FIELD_NAME, "
                  "got: kivo://CI/Deploy keys\n"
                  "  B_REF: Invalid reference format: trailing slash not allowed. Expected: "
                  "kivo://SHARE_ID/ITEM_ID[/FIELD], got: [kivo://CI/]"))
    assert vault.item_fetches() == []

    r = run(session, "true", env={"MISSING": "kivo://CI/Deploy keys/nope"})
    assert r.returncode == 1
    assert r.stderr.decode() == report("Failed to resolve secrets",
                                       "Failed to resolve secret kivo://CI/Deploy keys/nope in variable MISSING",
                                       "Failed to fetch secret for CI:Deploy keys:nope:",
                                       "Field 'nope' not found in item 'Deploy keys'")

    r = run(session, "true", env={"GONE": "kivo://Nowhere/x/password"})
    assert r.returncode == 1
    assert r.stderr.decode() == report("Failed to resolve secrets",
                                       "Failed to resolve secret kivo://Nowhere/x/password in variable GONE",
                                       "Failed to fetch secret for Nowhere:x:password:",
                                       "Failed to retrieve item x from share Nowhere", "Error finding item by name",
                                       "Error finding vault by name", "Could not find vault Nowhere")

    r = run(session, "no-such-program-for-kivo")
    assert r.returncode == 1
    assert r.stderr.decode() == report("Failed to execute command with secrets",
                                       "Failed to execute command: no-such-program-for-kivo",
                                       "No such file or directory (os error 2)")
