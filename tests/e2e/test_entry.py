"""Process entry and logging set-up, seen from outside."""
import pytest


@pytest.mark.parametrize("variable,value", [
    ("KIVO_LOG_LEVEL", "OFF"),
    ("KIVO_LOG_LEVEL", "0"),
    ("KIVO_LOG_LEVEL", "6"),
    ("KIVO_LOG_LEVEL", ""),
    ("TAVIK_LOG_LEVEL", "verbose"),
])
def test_invalid_log_level_stops_with_101(cli, variable, value):
    r = cli.run("--help", env={variable: value})
    assert r.returncode == 101
    assert r.stderr.decode().startswith(f"invalid {variable}")
    assert r.stdout == b""


def test_tavik_level_is_checked_first(cli):
    r = cli.run("--help", env={"KIVO_LOG_LEVEL": "bad", "TAVIK_LOG_LEVEL": "bad"})
    assert r.returncode == 101
    assert r.stderr.decode().startswith("invalid TAVIK_LOG_LEVEL")
    assert "KIVO_LOG_LEVEL" not in r.stderr.decode()
