"""The clang pass fails on a result dropped in a test unit, the drops g++
misses included, compiling each unit from a g++ command of the test build's
kind; it passes over what is used or cast away, and over units that are no
tests."""

import json
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_unused_results  # noqa: E402

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# A test unit; the code of a case starts on line 10.
UNIT = """#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <tuple>
#include "base/result.h"
namespace {{
base::Result<int> give();
boost::asio::awaitable<base::Result<void>> store();
boost::asio::awaitable<void> use() {{
  auto kept = co_await store();
{code}
}}
}}  // namespace
"""
# What the test build's compile_commands.json holds for a unit: g++ with
# sanitizers and warnings clang does not know.
COMMAND = ("/usr/bin/c++ -DBOOST_ASIO_NO_DEPRECATED -I{include} -O1 -g1 -fsanitize=address,undefined "
           "-fno-omit-frame-pointer -fno-sanitize-recover=undefined -Wall -Wextra -Werror=unused-result "
           "-Wno-maybe-uninitialized -Wno-mismatched-new-delete -std=c++23 -o {object} -c {source}")


def write_unit(root, path, code):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as file:
        file.write(UNIT.format(code=code))
    return {"directory": str(root), "file": full,
            "command": COMMAND.format(include=os.path.join(SOURCE_ROOT, "base/include"), object=path + ".o",
                                      source=full)}


CASES = [
    ("an awaited Result dropped", "kivo/tests/store_test.cc", "  co_await store();", ["store_test.cc:10:3"]),
    ("a Result dropped inside EXPECT_THROW and EXPECT_NO_THROW", "tavik/testing/fake.cc",
     "  EXPECT_THROW(give(), std::runtime_error);\n  EXPECT_NO_THROW(give());", ["fake.cc:10:16", "fake.cc:11:19"]),
    ("results used, or dropped in a spelling of a drop",
     "tests/use_test.cc", "  if (co_await store()) {\n  }\n  (void)co_await store();\n"
     "  static_cast<void>(co_await store());\n  void(co_await store());\n  std::ignore = co_await store();\n"
     "  EXPECT_THROW((void)give(), std::runtime_error);\n  EXPECT_TRUE(give().has_value());", []),
    ("a unit of no tests folder", "kivo/src/store.cc", "  co_await store();", []),
    ("a generated unit of the build", "build/test/gen/tests/store.cc", "  co_await store();", []),
]


@pytest.mark.parametrize("path,code,faults", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_pass(tmp_path, capsys, path, code, faults):
    commands = tmp_path / "compile_commands.json"
    commands.write_text(json.dumps([write_unit(tmp_path, "tests/clean_test.cc", ""),
                                    write_unit(tmp_path, path, code)]), encoding="utf-8")
    status = check_unused_results.main(["--compile-commands", str(commands), "--root", str(tmp_path)])
    out = capsys.readouterr().out
    assert status == (1 if faults else 0), out
    found = [line.split(": error: ")[0].rsplit("/", 1)[1] for line in out.splitlines()
             if ": error: " in line and line.startswith("/")]
    assert found == faults, out
    assert all("-Wunused-result" in line for line in out.splitlines() if ": error: " in line), out
