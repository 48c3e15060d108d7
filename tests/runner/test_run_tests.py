"""scripts/run-tests and tests/run_pytest fail a run whose tests skipped for anything but a condition
of the machine, or left files behind; each case is a one-test build directory of its own."""
import os
import subprocess
import textwrap

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN_TESTS = os.path.join(REPO, "scripts", "run-tests")
RUN_PYTEST = os.path.join(REPO, "tests", "run_pytest")

# What a gtest case prints when its suite's set-up failed: the failure, then the case as skipped.
SUITE_SET_UP_FAILED = """\
Running main() from gmock_main.cc
Note: Google Test filter = Shares.Open
[==========] Running 1 test from 1 test suite.
[----------] 1 test from Shares
shares_test.cc:122: Failure
Expected equality of these values:
  std::system(cmd.c_str())
    Which is: 256
  0
[ RUN      ] Shares.Open
[  SKIPPED ] Shares.Open (0 ms)
[----------] 1 test from Shares (0 ms total)
[  PASSED  ] 0 tests.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] Shares.Open
"""


def skipped_with(reason):
    return f"[ RUN      ] Net.Send\nsend_test.cc:99: Skipped\n{reason}\n\n[  SKIPPED ] Net.Send (0 ms)\n"


CASES = [
    # name, what the test prints, its exit status, shell run after it, whether the run passes
    ("passed", "[  PASSED  ] 1 test.\n", 0, "", True),
    ("failed", "x.cc:1: Failure\n", 1, "", False),
    ("suite_set_up_failed", SUITE_SET_UP_FAILED, 1, "", False),
    ("skipped_for_a_missing_tool", skipped_with("nginx is not installed"), 0, "", False),
    ("skipped_without_ipv6_loopback", skipped_with("this machine has no IPv6 loopback address (::1)"), 0, "",
     True),
    ("skipped_without_root", skipped_with("needs root to change a file's owner"), 0, "", True),
    ("left_a_file_deep_down", "[  PASSED  ] 1 test.\n", 0, 'mkdir -p "$TMPDIR/a/b/c" && : > "$TMPDIR/a/b/c/d"',
     False),
    ("left_a_process", "[  PASSED  ] 1 test.\n", 0, "(sleep 300 </dev/null >/dev/null 2>&1 &)", False),
    # a build directory that holds no test at all
    ("no_tests", None, 0, "", False),
]


@pytest.mark.parametrize("name,output,status,after,passes", CASES, ids=[c[0] for c in CASES])
def test_run_tests(tmp_path, name, output, status, after, passes):
    if output is None:
        (tmp_path / "CTestTestfile.cmake").write_text("# no test here\n")
    else:
        (tmp_path / "output.txt").write_text(output)
        script = f'cat "{tmp_path}/output.txt"; {after or ":"}; exit {status}'
        (tmp_path / "CTestTestfile.cmake").write_text(textwrap.dedent(f"""\
            add_test({name} "/bin/sh" "-c" [[{script}]])
            set_tests_properties({name} PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
            """))
    r = subprocess.run([RUN_TESTS, str(tmp_path), "1"], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert (r.returncode == 0) == passes, r.stdout + r.stderr
    if name == "suite_set_up_failed":
        assert "Skipped, which is a failure here: suite_set_up_failed" in r.stderr
    if name == "skipped_for_a_missing_tool":
        assert "Skipped, which is a failure here: skipped_for_a_missing_tool: skipped: nginx is not installed" \
            in r.stderr
    if name == "left_a_file_deep_down":
        assert "/a/b/c/d\n" in r.stderr
    if name == "left_a_process":
        assert "Left running by the tests: pid " in r.stderr and "sleep 300" in r.stderr


def skipped_module(reason):
    return f"import pytest\n\npytest.skip({reason!r}, allow_module_level=True)\n"


PASSING_MODULE = "def test_it():\n    pass\n"

PYTEST_CASES = [
    # name, the modules of the run, whether the run passes
    ("passed", {"test_case.py": PASSING_MODULE}, True),
    ("skipped_for_a_missing_tool",
     {"test_case.py": "import pytest\n\n\ndef test_it():\n    pytest.skip('faketime is not installed')\n"}, False),
    ("skipped_without_ipv6_loopback",
     {"test_case.py":
      "import pytest\n\n\ndef test_it():\n    pytest.skip('this machine has no IPv6 loopback address (::1)')\n"},
     True),
    # a module skipped while it is collected, beside another module that runs
    ("module_skipped_for_a_missing_tool",
     {"test_a.py": PASSING_MODULE, "test_b.py": skipped_module("faketime is not installed")}, False),
    ("module_skipped_without_ipv6_loopback",
     {"test_a.py": PASSING_MODULE, "test_b.py": skipped_module("this machine has no IPv6 loopback address (::1)")},
     True),
]


@pytest.mark.parametrize("name,modules,passes", PYTEST_CASES, ids=[c[0] for c in PYTEST_CASES])
def test_run_pytest(tmp_path, name, modules, passes):
    for file, text in modules.items():
        (tmp_path / file).write_text(text)
    r = subprocess.run([RUN_PYTEST, *(str(tmp_path / f) for f in modules)], capture_output=True, text=True,
                       cwd=tmp_path)
    assert (r.returncode == 0) == passes, r.stdout + r.stderr
    assert "SKIPPED" in r.stdout or name == "passed"  # every skip is named
    if not passes:
        assert "Skipped, which is a failure here: " in r.stdout
