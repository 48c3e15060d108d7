"""The void-cast check finds each awaited result cast to void without a
comment on its line or the line above, and reads comments and literals as
what they are."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_void_comments  # noqa: E402

CASES = [
    ("a comment on the line or just above",
     "(void)co_await f(1);  // a cache: the next read fetches it again\n"
     "// Best effort: the key is gone either way.\n(void)co_await f(2);\n"
     "/* told\n   below */\n( void ) co_await f(3);\n"
     "if (watched) (void)co_await f(4);  // none to remove otherwise\n",
     []),
    ("no comment, or one two lines up",
     "(void)co_await f(1);\n\n// a comment two lines up says nothing of it\n\n(void)co_await f(2);\n"
     "if (watched) (void) co_await f(3);\n",
     [1, 5, 6]),
    ("what only looks like a comment above is none",
     'auto url = "https://host/path";\n(void)co_await f(1);\n'
     "auto raw = R\"(// not here)\";\n(void)co_await f(2);\n",
     [2, 4]),
    ("casts inside comments and literals are no statements",
     "// (void)co_await f(1);\nconst char* s = \"(void)co_await f(2);\";\n"
     "const char* r = R\"x(\n(void)co_await f(3);\n)x\";\n/* (void)co_await f(4); */\nauto a = co_await f(5);\n",
     []),
]


@pytest.mark.parametrize("text,lines", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_casts(text, lines):
    assert check_void_comments.faults_in(text) == lines


def test_the_tree_is_read_but_not_its_builds(tmp_path):
    for path in ("kivo/src/keys.cc", "kivo/include/kivo/keys.h", "build/test/gen.cc", "kivo/notes.txt"):
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text("\n(void)co_await f();\n", encoding="utf-8")
    faults, files = check_void_comments.check(str(tmp_path))
    assert faults == [f"an awaited result is cast to void without a comment saying why: {path}:2"
                      for path in ("kivo/include/kivo/keys.h", "kivo/src/keys.cc")]
    assert files == 2
