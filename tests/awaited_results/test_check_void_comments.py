"""The drop check finds each awaited result dropped without a comment on its
line or the line above, in every spelling of a drop (a cast to void, C,
C++ or functional, and an assignment to std::ignore, of the call or of a
name bound to its result), and reads comments and literals as what they
are."""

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
    ("every spelling of a drop, with its comment",
     "static_cast<void>(co_await f(1));  // why\n"
     "// why\nstd::ignore = co_await f(2);\n"
     "void(co_await f(3));  // why\n"
     "(void)(co_await f(4));  // why\n"
     "static_cast< void >(\n    co_await f(5));  // why\n",
     []),
    ("every spelling of a drop, without one",
     "static_cast<void>(co_await f(1));\n"
     "std::ignore = co_await f(2);\n"
     "std :: ignore=co_await f(3);\n"
     "void(co_await f(4));\n"
     "(void)(co_await f(5));\n"
     "static_cast<void>(\n    co_await f(6));\n",
     [1, 2, 3, 4, 5, 6]),
    ("a name bound to an awaited result and dropped, without a comment",
     "auto sent = co_await f(1);\n(void)sent;\n"
     "auto [error, value] = co_await f(2);\nstatic_cast<void>(error);\n"
     "auto later =\n    co_await f(3);\nstd::ignore = later;\n"
     "auto braced{co_await f(4)};\nvoid(braced);\n",
     [2, 4, 7, 9]),
    ("a name bound to an awaited result and dropped, told at the drop or the binding",
     "auto sent = co_await f(1);\n// the answer is of no use\n(void)sent;\n"
     "// best effort\nauto kept = co_await f(2);\nuse(kept);\n(void)kept;\n"
     "auto [error, value] = co_await f(3);  // never fails\n(void)error;\n",
     []),
    ("a dropped name not bound to an awaited result",
     "auto installed = install();\n(void)installed;\n"
     "auto woke = co_await f(1);\nwoke = ready();\n(void)woke;\n"
     "if (a == co_await f(2)) use(a);\n(void)a;\n"
     "s.field = co_await f(3);\n(void)field;\n",
     []),
    ("a comparison with std::ignore is no drop",
     "if (std::ignore == co_await f(1)) {}\n",
     []),
    ("what only looks like a comment above is none",
     'auto url = "https://host/path";\n(void)co_await f(1);\n'
     "auto raw = R\"(// not here)\";\n(void)co_await f(2);\n",
     [2, 4]),
    ("drops inside comments and literals are no statements",
     "// (void)co_await f(1);\nconst char* s = \"std::ignore = co_await f(2);\";\n"
     "const char* r = R\"x(\nstatic_cast<void>(co_await f(3));\n)x\";\n/* (void)co_await f(4); */\n"
     "auto a = co_await f(5);\n// (void)a;\n",
     []),
]


@pytest.mark.parametrize("text,lines", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_drops(text, lines):
    assert check_void_comments.faults_in(text) == lines


def test_the_tree_is_read_but_not_its_builds(tmp_path):
    for path in ("kivo/src/keys.cc", "kivo/include/kivo/keys.h", "build/test/gen.cc", "kivo/notes.txt"):
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text("\n(void)co_await f();\n", encoding="utf-8")
    faults, files = check_void_comments.check(str(tmp_path))
    assert faults == [f"an awaited result is dropped without a comment saying why: {path}:2"
                      for path in ("kivo/include/kivo/keys.h", "kivo/src/keys.cc")]
    assert files == 2
