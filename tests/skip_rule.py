"""When a skipped test is no failure: only when it names a condition of the machine itself.

A test may skip only for one of CONDITIONS below, with a reason that starts with its text; a skip
for anything else (a tool that scripts/install-deps installs, a set-up that failed) hides a fault
and fails the run. One rule for both kinds of test:

- scripts/run-tests checks the gtest cases that ctest reports skipped, from ctest's JUnit report:
      skip_rule.py JUNIT_FILE
- tests/run_pytest loads this module as a pytest plugin (-p skip_rule).
"""
import sys
import xml.etree.ElementTree as ET

CONDITIONS = (
    "this machine has no IPv6 loopback address (::1)",
    "needs root",
)


def allowed(reason):
    return reason.strip().startswith(CONDITIONS)


def gtest_skip_reasons(output):
    """The reasons of a gtest case's output that says "Skipped", or None when the output also
    reports a failure (a suite set-up that failed marks its tests skipped) or no reason at all."""
    lines = output.splitlines()
    reasons = []
    for i, line in enumerate(lines):
        if line.endswith(": Failure"):
            return None
        if line.endswith(": Skipped"):
            reasons.append(lines[i + 1] if i + 1 < len(lines) else "")
    return reasons or None


def unexplained_skips(junit_path):
    """(test name, why) of every skipped test of a ctest JUnit report that the rule refuses."""
    out = []
    for case in ET.parse(junit_path).getroot().iter("testcase"):
        skipped = case.find("skipped")
        if skipped is None:
            continue
        output = case.findtext("system-out") or ""
        reasons = gtest_skip_reasons(output)
        if reasons is None:
            out.append((case.get("name"), "skipped without a reason of its own (did a set-up fail?)\n" + output))
        else:
            refused = [r for r in reasons if not allowed(r)]
            if refused:
                out.append((case.get("name"), "skipped: " + "; ".join(refused)))
    return out


def main(argv):
    refused = unexplained_skips(argv[1])
    for name, why in refused:
        print(f"Skipped, which is a failure here: {name}: {why}", file=sys.stderr)
    return 1 if refused else 0


# -- pytest plugin ----------------------------------------------------------------------------

_refused = []


def _check_skip(report):
    if not report.skipped or hasattr(report, "wasxfail"):
        return
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    reason = reason.removeprefix("Skipped: ")
    if not allowed(reason):
        _refused.append((report.nodeid, reason))


def pytest_runtest_logreport(report):
    _check_skip(report)


def pytest_collectreport(report):
    """A module that skips while it is collected (a module-level skip or importorskip) never
    reaches pytest_runtest_logreport."""
    _check_skip(report)


def pytest_terminal_summary(terminalreporter):
    for nodeid, reason in _refused:
        terminalreporter.write_line(f"Skipped, which is a failure here: {nodeid}: {reason}")


def pytest_sessionfinish(session, exitstatus):
    if _refused and exitstatus == 0:
        session.exitstatus = 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
