#!/usr/bin/python3
"""Holds every awaited result dropped on purpose to a comment saying why.

A statement that drops what an awaited call gives casts it to void, and a
comment that ends on the statement's first line or on the line just above
it says why: `(void)co_await f(...);  // why`. The compiler sees a drop
without the cast (check_unused_results.py); this check reads the tree's C++
files for casts without the reason.

Prints one line a fault and exits 1 when there is any.
"""

import argparse
import os
import re
import sys

SOURCE_ENDINGS = (".h", ".hh", ".hpp", ".cc", ".cpp", ".inc")
SKIPPED_FOLDERS = {"node_modules", "corpus", "testdata", "build", ".git"}

# Comments and literals, read in one pass so that a comment's opening inside
# a string (or a quote inside a comment) is not taken for one. Numbers come
# first: their digit separators look like character literals.
LEXEMES = re.compile(
    r"""(?P<number>(?<![\w])\d[\w'.]*)"""
    r"""|(?P<comment>//[^\n]*|/\*.*?(?:\*/|\Z))"""
    r"""|(?P<raw>(?<![\w])(?:u8|[uUL])?R"(?P<delimiter>[^()\\\s]{0,16})\(.*?\)(?P=delimiter)")"""
    r"""|(?P<string>"(?:\\.|[^"\\\n])*")"""
    r"""|(?P<char>'(?:\\.|[^'\\\n])*')""",
    re.S)
VOID_AWAIT = re.compile(r"\(\s*void\s*\)\s*co_await\b")


def faults_in(text):
    """The 1-based line numbers of the casts of `text` without a comment."""
    comment_ends = set()
    code = []
    last = 0
    for match in LEXEMES.finditer(text):
        if match.lastgroup == "number":
            continue
        if match.lastgroup == "comment":
            comment_ends.add(text.count("\n", 0, match.end()) + 1)
        code.append(text[last:match.start()])
        code.append(re.sub(r"[^\n]", " ", match.group(0)))
        last = match.end()
    code.append(text[last:])
    code = "".join(code)
    lines = []
    for match in VOID_AWAIT.finditer(code):
        line = code.count("\n", 0, match.start()) + 1
        if line not in comment_ends and line - 1 not in comment_ends:
            lines.append(line)
    return lines


def check(root):
    """The faults of the tree at `root`, one line each, and the number of
    files read."""
    faults = []
    files = 0
    for folder, subfolders, names in os.walk(root):
        subfolders[:] = sorted(name for name in subfolders if name not in SKIPPED_FOLDERS)
        for name in sorted(names):
            if not name.endswith(SOURCE_ENDINGS):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as file:
                text = file.read()
            files += 1
            where = os.path.relpath(path, root)
            faults += [f"an awaited result is cast to void without a comment saying why: {where}:{line}"
                       for line in faults_in(text)]
    return faults, files


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="the source tree")
    args = parser.parse_args(argv)
    faults, files = check(args.root)
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"every awaited result cast to void says why, in {files} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
