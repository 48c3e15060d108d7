#!/usr/bin/python3
"""Compiles the tests' units with clang, a dropped result being the one error.

base::Result is [[nodiscard]] and every build turns -Wunused-result into an
error, but g++ 12 does not see every drop: not a statement that is only
`co_await f(...);` for an awaitable of a Result, nor a call dropped inside
the expansion of a macro of a system header (gtest's EXPECT_THROW). clang
reads the type of what each expression gives and sees both. The fuzz build
compiles every library with clang and this error already; this pass does
the same for what only the test build compiles: the units under a `tests`
or `testing` folder of the tree.

Each unit is compiled as the test build's compile_commands.json says, with
clang instead of g++ and only for its syntax: the flags clang does not take
(the sanitizers, g++'s own warnings) are left out, every other warning is
silenced, and a dropped result is an error. A unit clang cannot compile
fails as well, with clang's own words. A drop spelled out passes, as it
passes the compiler: a cast to void (`(void)`, `static_cast<void>`,
`void(...)`) or an assignment to `std::ignore`. check_void_comments.py holds
each such drop of an awaited result to a comment saying why.

Prints the diagnostics of each failing unit and exits 1 when there is any.
"""

import argparse
import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys

# clang 16 reads libstdc++'s <expected> only with the newer concepts feature
# value (as the fuzz build does), and knows C++23 by its working name.
CLANG_FLAGS = ["-U__cpp_concepts", "-D__cpp_concepts=202002L", "-Wno-everything", "-Werror=unused-result",
               "-fsyntax-only"]
STANDARDS = {"-std=c++23": "-std=c++2b", "-std=gnu++23": "-std=gnu++2b"}
# Flags that take the next argument as their value and are left out with it.
DROPPED_WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}
DROPPED = {"-c", "-MD", "-MMD"}
TEST_FOLDERS = {"tests", "testing"}


def command_words(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def clang_command(clang, entry):
    """The clang command that checks the unit of `entry` (a compile_commands.json
    entry)."""
    words = command_words(entry)
    source = entry["file"]
    out = [clang]
    skip_next = False
    for word in words[1:]:
        if skip_next:
            skip_next = False
            continue
        if word in DROPPED_WITH_VALUE:
            skip_next = True
            continue
        if word in DROPPED or word == source or word.startswith(("-fsanitize", "-fno-sanitize")):
            continue
        # g++'s warnings, some of which clang does not know; the pass sets its own.
        if word.startswith("-W") and not word.startswith(("-Wl,", "-Wa,", "-Wp,")):
            continue
        out.append(STANDARDS.get(word, word))
    return out + CLANG_FLAGS + [source]


def is_test_unit(path, root):
    """Whether `path` is a file of the tree (not of the build) in a tests or
    testing folder."""
    relative = os.path.relpath(os.path.realpath(path), os.path.realpath(root))
    if relative.startswith(".." + os.sep):
        return False
    parts = relative.split(os.sep)
    return parts[0] != "build" and any(part in TEST_FOLDERS for part in parts[:-1])


def check(entry, clang):
    """clang's diagnostics of the unit of `entry`, or None when it compiles."""
    run = subprocess.run(clang_command(clang, entry), cwd=entry["directory"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode == 0:
        return None
    return run.stdout or f"clang exited with status {run.returncode}\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--compile-commands", required=True, help="the test build's compile_commands.json")
    parser.add_argument("--root", required=True, help="the source tree")
    parser.add_argument("--clang", default="clang++-16", help="the clang++ to compile with")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="units compiled at once")
    args = parser.parse_args(argv)

    clang = shutil.which(args.clang)
    if clang is None:
        print(f"{args.clang} is not installed: run scripts/install-deps", file=sys.stderr)
        return 1
    with open(args.compile_commands, encoding="utf-8") as file:
        entries = [entry for entry in json.load(file) if is_test_unit(entry["file"], args.root)]
    if not entries:
        print(f"no unit of a tests or testing folder in {args.compile_commands}", file=sys.stderr)
        return 1

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for entry, diagnostics in zip(entries, pool.map(lambda e: check(e, clang), entries)):
            if diagnostics is not None:
                failed += 1
                print(f"== {entry['file']}\n{diagnostics}", end="" if diagnostics.endswith("\n") else "\n")
    if failed:
        print(f"{failed} of {len(entries)} units fail with clang (a dropped result is an error)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
