"""The program reads no standard input that a test did not give it, whatever the runner's holds."""
import os

from secrets_fixture import session, secrets_double, vault  # noqa: F401


def test_a_run_without_input_gets_none_of_the_runners_input(session, vault):
    r, w = os.pipe()
    os.write(w, b"the runner's own input\n")
    os.close(w)
    saved = os.dup(0)
    os.dup2(r, 0)
    os.close(r)
    try:
        out = session.run("run", "--", "sh", "-c", "cat; echo done")
    finally:
        os.dup2(saved, 0)
        os.close(saved)
    assert out.returncode == 0, out.stderr
    assert out.stdout == b"done\n"

    given = session.run("run", "--", "sh", "-c", "cat; echo done", input=b"given\n")
    assert given.returncode == 0, given.stderr
    assert given.stdout == b"given\ndone\n"
