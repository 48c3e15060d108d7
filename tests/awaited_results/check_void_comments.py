#!/usr/bin/python3
"""Holds every awaited result dropped on purpose to a comment saying why.

A statement that drops what an awaited call gives says so, and a comment
that ends on the statement's first line or on the line just above it says
why: `(void)co_await f(...);  // why`. A drop is spelled in any of the ways
C++ has: a cast to void (`(void)`, `static_cast<void>(...)`, `void(...)`)
or an assignment to `std::ignore`, of the awaited call itself or of a name
its result was bound to (`auto r = co_await f(...);` then `(void)r;`), whose
comment may stand on or above the binding instead. The compiler sees a drop
that is not spelled out (check_unused_results.py) and lets every spelled-out
one through; this check reads the tree's C++ files for drops without the
reason.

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
# The spellings of a drop, each followed by what it drops: a C cast, a
# static_cast and a functional cast to void, and an assignment to std::ignore
# (not a comparison with it).
DROP = r"(?:\(\s*void\s*\)|\bstatic_cast\s*<\s*void\s*>\s*\(|\bvoid\s*\(|\bstd\s*::\s*ignore\s*=(?!=))"
AWAITED_DROP = re.compile(DROP + r"[\s(]*co_await\b")
NAMED_DROP = re.compile(DROP + r"[\s(]*(?P<name>[A-Za-z_]\w*)[\s)]*;")


def awaited_binding_line(code, name, before):
    """The line of the last binding of `name` ahead of offset `before` in
    `code` when that binding takes an awaited result (`name = co_await`,
    `name{co_await`, or `name` inside `[...] = co_await`), else None."""
    alone = rf"(?<![\w.:>]){re.escape(name)}(?!\w)"
    binding = re.compile(rf"(?:{alone}|\[[^\[\];]*{alone}[^\[\];]*\])\s*(?:=(?!=)|\{{)\s*(?P<awaited>co_await\b)?")
    last = None
    for match in binding.finditer(code, 0, before):
        last = match
    if last is None or last.group("awaited") is None:
        return None
    return code.count("\n", 0, last.start()) + 1


def faults_in(text):
    """The 1-based line numbers of the drops of `text` without a comment."""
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

    def told(line):
        return line in comment_ends or line - 1 in comment_ends

    lines = []
    for match in AWAITED_DROP.finditer(code):
        line = code.count("\n", 0, match.start()) + 1
        if not told(line):
            lines.append(line)
    for match in NAMED_DROP.finditer(code):
        bound = awaited_binding_line(code, match.group("name"), match.start())
        if bound is None:
            continue
        line = code.count("\n", 0, match.start()) + 1
        if not told(line) and not told(bound):
            lines.append(line)
    return sorted(lines)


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
            faults += [f"an awaited result is dropped without a comment saying why: {where}:{line}"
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
    print(f"every awaited result dropped says why, in {files} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
