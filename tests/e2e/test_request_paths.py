"""Identifiers that the service hands back go into request paths as one encoded segment each, or no
request is made; and a refused token-session answer reaches the debug log without its token values.

The share list answer and the token-session refusal are injected through the double's faults; what
was sent is read from the double's request log."""
import pytest

from test_shares import (SHARES, data, key_fetches, listed_ids, share_list,  # noqa: F401 (fixtures)
                         token_login, token_text)

TOKEN_SESSION = "/account/v4/personal-access-token/session"


# The share id as the service gives it, and the key-page path the program may ask for (None: no
# request at all, the id cannot be one path segment).
IDS = [
    ("a/b", f"{SHARES}/a%2Fb/key"),
    ("a+b", f"{SHARES}/a+b/key"),
    ("a/../../core/v4/users", f"{SHARES}/a%2F..%2F..%2Fcore%2Fv4%2Fusers/key"),
    (".", None),
    ("..", None),
    ("", None),
]


def test_share_ids_stay_one_path_segment(cli, data):
    token_login(cli, data)
    share_list(cli)
    answer = next(e for e in reversed(data.control.requests(method="GET", path=SHARES)) if e["status"] == 200)
    real = answer["response"]["Shares"][0]
    shares = [dict(real, ShareID=sid) for sid, _ in IDS]
    data.control.add_fault({"status": 200, "body": dict(answer["response"], Shares=shares)},
                           method="GET", path=SHARES, times=10)
    data.control.clear_log()
    r = cli.run("share", "list", env={"NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr
    assert listed_ids(data) == [sid for sid, _ in IDS]

    fetched = key_fetches(data)
    for sid, path in IDS:
        if path is not None:
            assert path in fetched, (sid, fetched)
    # Nothing but those key pages and the list itself; no identifier reached another path.
    assert sorted(set(fetched)) == sorted(path for _, path in IDS if path is not None)
    others = [e["path"] for e in data.control.requests() if e["path"] != SHARES and e["path"] not in fetched]
    assert not [p for p in others if p.startswith("/core/")], others


@pytest.mark.parametrize("body", [
    {"Code": 2001, "Error": "refused", "AccessToken": "leaked-access", "RefreshToken": "leaked-refresh",
     "Token": "leaked-token"},
    '{"Code":2001,"Error":"refused","AccessToken":"leaked-cut-off',
], ids=["whole", "cut-off"])
def test_refused_token_session_body_is_logged_redacted(cli, data, body):
    cli.using(data)
    action = {"status": 422, "raw_body": body} if isinstance(body, str) else {"status": 422, "body": body}
    data.control.add_fault(action, method="POST", path=TOKEN_SESSION)
    r = cli.run("login", "--pat", token_text(data), env={"KIVO_LOG_LEVEL": "debug"})
    err = r.stderr.decode()
    assert r.returncode == 1
    assert data.control.requests(method="POST", path=TOKEN_SESSION), "the token session was not requested"
    assert "<redacted>" in err, err
    assert "leaked" not in err, err
