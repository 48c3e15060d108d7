"""The harness itself: the double starts on free ports, the client's environment points at it,
and the program starts and stops cleanly beside it. Login and commands come with their issues."""


def test_double_answers_on_its_url(double):
    api, credentials = double.api().anonymous_session()
    assert credentials["UID"]
    env = double.env()
    assert env["OSTREL_KIVO_ENVIRONMENT"] == double.url and env["OSTREL_KIVO_ENVIRONMENT"].startswith("https://127.0.0.1:")
    assert [e["path"] for e in double.control.requests()] == ["/auth/v4/sessions"]


def test_program_starts_and_stops_cleanly_beside_the_double(cli, double):
    r = cli.using(double).run()
    # Whatever the program does without arguments, it ends by itself, without a crash or a
    # sanitizer report, and the environment that points at the double breaks nothing.
    assert r.returncode in (0, 1, 2), r.stderr
    assert b"internal error" not in r.stderr and b"Sanitizer" not in r.stderr
