"""Several processes sharing one session directory: a token refresh made by one of them is seen by the
others, and no refresh token is lost or spent twice."""
import os

REFRESH_PATH = "/auth/v4/refresh"


def session_file(cli):
    return os.path.join(cli.session_dir, ".session", "session.json")


def test_processes_refreshing_at_once_keep_one_session(cli, double):
    cli.using(double)
    token = double.user("alice")["tokens"][0]
    r = cli.run("login", "--pat", token["text"])
    assert r.returncode == 0, r.stderr

    for round_ in range(2):
        double.control.expire_access()
        double.control.clear_log()
        running = [cli.start("info") for _ in range(4)]
        results = [(p.wait(timeout=120), p.stdout.read(), p.stderr.read()) for p in running]
        for status, _out, err in results:
            assert status == 0, err.decode()
        refreshes = double.control.requests(method="POST", path=REFRESH_PATH)
        # Whoever refreshes first writes the new tokens; the others read them from the file instead of
        # spending the old refresh token again.
        assert [e["status"] for e in refreshes] == [200], f"round {round_}"

    # The file holds the newest tokens: a later run needs no refresh at all.
    double.control.clear_log()
    r = cli.run("info")
    assert r.returncode == 0, r.stderr
    assert double.control.requests(method="POST", path=REFRESH_PATH) == []
    assert os.stat(session_file(cli)).st_mode & 0o777 == 0o600
