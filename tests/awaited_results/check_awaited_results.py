#!/usr/bin/python3
"""Finds awaited results that are dropped.

base::Result is [[nodiscard]], so the compiler refuses a call whose result is
dropped, but g++ does not see through `co_await`: a statement that is only
`co_await f(...);` with `f` giving an `awaitable<Result<...>>` loses the
error unseen. This check reads the tree's C++ files and fails on each such
statement.

What a call gives is read from the tree's declarations:
- functions (free or members, declared or defined, the return type in front
  or trailing) returning `awaitable<Result<...>>`, or `awaitable<A>` for an
  alias `A` of a Result; other awaitable functions are read too, since one
  name may be both;
- lambdas given a name (`auto name = [...](...) -> awaitable<...>`);
- variables, parameters and members of a `std::function` type whose call
  gives `awaitable<Result<...>>`, spelled out or through an alias.
The check reads, it does not compile, so a call is matched to declarations
by its name and what little the text says of where it looks: `C::name(...)`
takes C's, `name(...)` in a member function of C takes C's members of that
name when C declares one (else the free functions), and `x.name(...)` or
`x->name(...)` takes the members of the types `x` is declared with anywhere
(else every member of that name). A call whose declarations all give a
Result is checked; one whose declarations disagree is passed over.

A statement that drops such a result on purpose casts it to void and says
why in a comment that ends on the statement's first line or on the line just
above it: `(void)co_await f(...);  // why`.

Prints one line a fault and exits 1 when there is any.
"""

import argparse
import os
import re
import sys

SOURCE_ENDINGS = (".h", ".hh", ".hpp", ".cc", ".cpp", ".inc")
SKIPPED_FOLDERS = {"node_modules", "corpus", "testdata", "build", ".git"}

# What is blanked before the tokens are read (comments, literals, the
# preprocessor's lines), and numbers, whose digit separators look like
# character literals.
BLANKED = re.compile(
    r"""(?P<number>(?<![\w])\d[\w'.]*)"""
    r"""|(?P<line_comment>//[^\n]*)"""
    r"""|(?P<block_comment>/\*.*?(?:\*/|\Z))"""
    r"""|(?P<raw>(?<![\w])(?:u8|[uUL])?R"(?P<delimiter>[^()\\\s]{0,16})\(.*?\)(?P=delimiter)")"""
    r"""|(?P<string>"(?:\\.|[^"\\\n])*")"""
    r"""|(?P<char>'(?:\\.|[^'\\\n])*')"""
    r"""|(?P<directive>^[ \t]*\#(?:\\\n|[^\n])*)""",
    re.S | re.M)
TOKEN = re.compile(r"[A-Za-z_]\w*|::|->|\S")
IDENT = re.compile(r"[A-Za-z_]\w*$")
KEYWORDS = {"if", "while", "for", "switch", "return", "co_return", "co_await", "co_yield", "sizeof", "decltype",
            "operator", "catch", "alignof", "noexcept", "requires", "static_assert", "new", "delete", "else",
            "case", "do", "throw", "const", "constexpr", "auto", "void", "typename", "template", "using"}
# Tokens after which an expression starts a statement of its own.
STATEMENT_STARTS = {";", "{", "}", ":", "else", "do"}
CONDITION_KEYWORDS = {"if", "while", "for", "switch"}
FREE = None


def blank(match):
    return re.sub(r"[^\n]", " ", match.group(0))


def strip(text):
    """`text` with comments, string and character literals and preprocessor
    lines blanked (line breaks kept), and the set of the line numbers
    (1-based) on which a comment ends."""
    comment_lines = set()
    pieces = []
    last = 0
    for match in BLANKED.finditer(text):
        if match.lastgroup == "number":
            continue
        if match.lastgroup in ("line_comment", "block_comment"):
            comment_lines.add(text.count("\n", 0, match.end()) + 1)
        pieces.append(text[last:match.start()])
        pieces.append(blank(match))
        last = match.end()
    pieces.append(text[last:])
    return "".join(pieces), comment_lines


def tokenize(stripped):
    """(token, line) pairs."""
    tokens = []
    for number, line in enumerate(stripped.split("\n"), 1):
        tokens.extend((match.group(0), number) for match in TOKEN.finditer(line))
    return tokens


PAIRS = {"(": ")", "[": "]", "{": "}", "<": ">"}
BACK_PAIRS = {v: k for k, v in PAIRS.items()}


def matching(tokens, start, step=1):
    """The index of the bracket that closes (step 1) or opens (step -1) the
    one at `start`, or None. Angle brackets stop at a statement's end."""
    opening = tokens[start][0]
    closing = PAIRS[opening] if step > 0 else BACK_PAIRS[opening]
    depth = 0
    i = start
    while 0 <= i < len(tokens):
        token = tokens[i][0]
        if token == opening:
            depth += 1
        elif token == closing:
            depth -= 1
            if depth == 0:
                return i
        elif opening in "<>" and token in (";", "{", "}"):
            return None
        i += step
    return None


def template_argument(tokens, i):
    """For `name <` at i, i + 1: the argument's tokens and the index of the
    closing `>`, or (None, None)."""
    if i + 1 >= len(tokens) or tokens[i + 1][0] != "<":
        return None, None
    close = matching(tokens, i + 1)
    if close is None:
        return None, None
    return tokens[i + 2:close], close


def is_result_type(argument, aliases):
    """Whether the tokens of a type name a base::Result (or an alias of one)."""
    words = [t for t, _ in argument if t not in ("base", "::", "typename")]
    if not words:
        return False
    return (words[0] == "Result" and len(words) > 1 and words[1] == "<") or (len(words) == 1 and words[0] in aliases)


def awaited(tokens, i, aliases):
    """For `awaitable` at i: (whether it awaits a Result, the index of its
    closing `>`), or None."""
    argument, close = template_argument(tokens, i)
    if argument is None:
        return None
    return is_result_type(argument, aliases), close


def function_gives(tokens, i, aliases):
    """For `function` at i: whether its signature gives an awaited Result (None
    when it gives no awaitable)."""
    argument, _ = template_argument(tokens, i)
    for k, (token, _) in enumerate(argument or []):
        if token == "awaitable":
            found = awaited(argument, k, aliases)
            return found[0] if found else None
        if token == "(":
            return None
    return None


def read_aliases(files):
    """The aliases of a Result, and those of a std::function giving an awaited
    Result ({name: True}) or another awaitable ({name: False})."""
    aliases, function_aliases = set(), {}
    for tokens in files.values():
        for i in range(len(tokens) - 3):
            if tokens[i][0] != "using" or not IDENT.match(tokens[i + 1][0]) or tokens[i + 2][0] != "=":
                continue
            rest = tokens[i + 3:i + 3 + 400]
            words = [t for t, _ in rest]
            rest = rest[:words.index(";")] if ";" in words else rest
            words = words[:len(rest)]
            if is_result_type(rest, set()):
                aliases.add(tokens[i + 1][0])
            elif "function" in words:
                gives = function_gives(rest, words.index("function"), aliases)
                if gives is not None:
                    function_aliases[tokens[i + 1][0]] = gives
    return aliases, function_aliases


class_head = re.compile(r"^(class|struct)$")


def scopes(tokens):
    """For each token, the class whose body holds it (innermost) or None, and
    the class of the member function whose body holds it or None."""
    in_class = [None] * len(tokens)
    in_member_of = [None] * len(tokens)
    stack = []  # (kind, name) per open brace: kind "class", "function" or "other"
    segment_start = 0
    for i, (token, _) in enumerate(tokens):
        if token == "{":
            stack.append(brace_kind(tokens, segment_start, i, stack))
            segment_start = i + 1
        elif token == "}":
            if stack:
                stack.pop()
            segment_start = i + 1
        elif token == ";":
            segment_start = i + 1
        in_class[i] = stack[-1][1] if stack and stack[-1][0] == "class" else None
        owners = [name for kind, name in stack if kind == "function" and name]
        in_member_of[i] = owners[-1] if owners else None
    return in_class, in_member_of


def brace_kind(tokens, start, brace, stack):
    """What the brace at `brace` opens, from the tokens since the last
    statement's end."""
    words = [t for t, _ in tokens[start:brace]]
    for k, word in enumerate(words):
        if class_head.match(word) and (k == 0 or words[k - 1] != "enum"):
            rest = [w for w in words[k + 1:] if w not in ("final", "alignas")]
            # Attributes: [[...]]
            while rest and rest[0] == "[":
                rest = rest[rest.index("]") + 2:] if "]" in rest else []
            if rest and IDENT.match(rest[0]) and (len(rest) == 1 or rest[1] in (":", "<", "final")):
                return ("class", rest[0])
            if not rest:
                return ("class", "")
    # A function body: `... name(...) qualifiers {` or `... -> type {`.
    k = brace - 1
    while k > start and tokens[k][0] in ("const", "override", "noexcept", "final", "mutable", "&", "&&"):
        k -= 1
    if k > start and tokens[k][0] == ")":
        opening = matching(tokens, k, -1)
        if opening is not None and opening > start and IDENT.match(tokens[opening - 1][0]):
            name_at = opening - 1
            if tokens[name_at][0] in CONDITION_KEYWORDS or tokens[name_at][0] == "catch":
                return ("other", None)
            owner = None
            if name_at >= 2 and tokens[name_at - 1][0] == "::" and IDENT.match(tokens[name_at - 2][0]):
                owner = tokens[name_at - 2][0]
            elif stack and stack[-1][0] == "class":
                owner = stack[-1][1]
            return ("function", owner)
    return ("other", None)


def declared_after(tokens, i):
    """For `Scope::name (` at i: (name, scope or None), or None."""
    words = []
    while i + 1 < len(tokens) and IDENT.match(tokens[i][0]):
        words.append(tokens[i][0])
        if tokens[i + 1][0] == "::":
            i += 2
            continue
        break
    if words and words[-1] not in KEYWORDS and i + 1 < len(tokens) and tokens[i + 1][0] == "(":
        return words[-1], (words[-2] if len(words) > 1 else None)
    return None


def trailing_declared(tokens, i):
    """For a trailing return type at i (`(...) -> awaitable<...>`): (name of
    the function or of the variable holding the lambda, scope or None), or
    None."""
    k = i - 1
    while k >= 0 and tokens[k][0] in ("::", "asio", "boost"):
        k -= 1
    if k < 0 or tokens[k][0] != "->":
        return None
    k -= 1
    while k >= 0 and tokens[k][0] in ("mutable", "noexcept", "const", "override", "constexpr"):
        k -= 1
    if k < 0 or tokens[k][0] != ")":
        return None
    k = matching(tokens, k, -1)
    if k is None or k == 0:
        return None
    k -= 1
    if tokens[k][0] == "]":
        k = matching(tokens, k, -1)
        if k is None or k < 2 or tokens[k - 1][0] != "=" or not IDENT.match(tokens[k - 2][0]):
            return None
        return tokens[k - 2][0], None
    if IDENT.match(tokens[k][0]) and tokens[k][0] not in KEYWORDS:
        scope = tokens[k - 2][0] if k >= 2 and tokens[k - 1][0] == "::" else None
        return tokens[k][0], scope
    return None


def variable_after(tokens, i):
    """The name declared at i after a type (`const& name`, `name;`, `name =`,
    `name)`), or None."""
    while i < len(tokens) and tokens[i][0] in ("const", "&", "&&", "*"):
        i += 1
    if i + 1 < len(tokens) and IDENT.match(tokens[i][0]) and tokens[i][0] not in KEYWORDS and tokens[i + 1][0] in (
            ";", ",", ")", "=", "{", "(", "["):
        return tokens[i][0]
    return None


class Declarations:
    def __init__(self, files):
        self.aliases, self.function_aliases = read_aliases(files)
        # name -> [(scope, gives a Result)]; scope None for a free function
        self.by_name = {}
        # variable name -> the type names it is declared with
        self.types = {}
        self.scopes = {}
        for path, tokens in files.items():
            in_class, in_member_of = scopes(tokens)
            self.scopes[path] = in_member_of
            self._read(tokens, in_class)

    def _add(self, name, scope, gives):
        self.by_name.setdefault(name, set()).add((scope, gives))

    def _read(self, tokens, in_class):
        for i, (token, _) in enumerate(tokens):
            if token == "awaitable":
                found = awaited(tokens, i, self.aliases)
                if found is None:
                    continue
                gives, close = found
                declared = declared_after(tokens, close + 1) or trailing_declared(tokens, i)
                if declared:
                    name, scope = declared
                    self._add(name, scope or in_class[i], gives)
            elif token in self.function_aliases or token == "function":
                if token == "function":
                    gives = function_gives(tokens, i, self.aliases)
                    end = template_argument(tokens, i)[1] if gives is not None else None
                else:
                    gives, end = self.function_aliases[token], i
                if end is None:
                    continue
                name = variable_after(tokens, end + 1)
                if name:
                    self._add(name, in_class[i], gives)
            if (IDENT.match(token) and token not in KEYWORDS and 0 < i < len(tokens) - 1
                    and tokens[i + 1][0] in (";", ",", ")", "=", "{")):
                self._read_type(tokens, i)

    def _read_type(self, tokens, i):
        k = i - 1
        while k >= 0 and tokens[k][0] in ("&", "*", "&&", "const"):
            k -= 1
        if k < 0:
            return
        if tokens[k][0] == ">":
            k -= 1
        if IDENT.match(tokens[k][0]) and tokens[k][0] not in KEYWORDS:
            self.types.setdefault(tokens[i][0], set()).add(tokens[k][0])

    def gives_result(self, tokens, callee, member_of):
        """Whether the call of the name at `callee` gives an awaited Result:
        True, False, or None when its declarations disagree or there are
        none."""
        name = tokens[callee][0]
        declarations = self.by_name.get(name)
        if not declarations:
            return None
        before = tokens[callee - 1][0] if callee > 0 else ""
        if before == "::":
            scope = tokens[callee - 2][0]
            chosen = {d for d in declarations if d[0] == scope} or declarations
        elif before in (".", "->"):
            receiver = tokens[callee - 2][0] if callee >= 2 else ""
            types = {member_of} if receiver == "this" else self.types.get(receiver, set())
            members = {d for d in declarations if d[0] is not FREE}
            chosen = {d for d in members if d[0] in types} or members
        else:
            own = {d for d in declarations if member_of is not None and d[0] == member_of}
            chosen = own or {d for d in declarations if d[0] is FREE} or declarations
        gives = {d[1] for d in chosen}
        return gives.pop() if len(gives) == 1 else None


def statement_start(tokens, i):
    """Whether the expression at i starts a statement of its own."""
    if i == 0:
        return True
    previous = tokens[i - 1][0]
    if previous in STATEMENT_STARTS:
        return True
    if previous == ")":
        opening = matching(tokens, i - 1, -1)
        if opening is None or opening == 0:
            return False
        before = tokens[opening - 1][0]
        return before in CONDITION_KEYWORDS or (before == "constexpr" and opening >= 2
                                                and tokens[opening - 2][0] == "if")
    return False


def call_in(tokens, start, end):
    """The index of the callee when tokens[start:end] is only a call
    (`a.b::c(...)`, `f<T>(...)`), else None."""
    last = end - 1
    if last < start or tokens[last][0] != ")":
        return None
    opening = matching(tokens, last, -1)
    if opening is None or opening <= start:
        return None
    callee = opening - 1
    if tokens[callee][0] == ">":
        opening = matching(tokens, callee, -1)
        if opening is None or opening <= start:
            return None
        callee = opening - 1
    if not IDENT.match(tokens[callee][0]):
        return None
    # What comes before the callee names it: scopes, objects, member access
    # (calls and subscripts on the way included).
    k = callee - 1
    while k >= start:
        token = tokens[k][0]
        if token in (")", "]"):
            k = matching(tokens, k, -1)
            if k is None or k < start:
                return None
            k -= 1
            continue
        if token in ("::", ".", "->", "*") or IDENT.match(token):
            k -= 1
            continue
        return None
    return callee


def statement_end(tokens, i):
    """The index of the `;` that ends the statement going on at i, or None when
    a bracket closes first."""
    depth = 0
    for k in range(i, len(tokens)):
        token = tokens[k][0]
        if token in "([{":
            depth += 1
        elif token in ")]}":
            depth -= 1
            if depth < 0:
                return None
        elif token == ";" and depth == 0:
            return k
    return None


def moved_task(tokens, i):
    """For `std::move(name)` at i (the `std`): the index of `name`, else None."""
    words = [t for t, _ in tokens[i:i + 6]]
    if words[:4] == ["std", "::", "move", "("] and len(words) == 6 and words[5] == ")" and IDENT.match(words[4]):
        return i + 4
    return None


def task_declaration(tokens, name_at):
    """The declaration `auto name = ...;` or `awaitable<...> name = ...;` that
    comes last before the use of a task at `name_at`, in the same function
    body: the index of its name, or None."""
    name = tokens[name_at][0]
    closed = 0  # blocks that end between the declaration and the use
    for k in range(name_at - 1, 0, -1):
        token = tokens[k][0]
        if token == "}":
            closed += 1
        elif token == "{":
            if closed > 0:
                closed -= 1
            elif opens_function_body(tokens, k):
                return None
        elif closed == 0 and token == name and tokens[k + 1][0] == "=" and tokens[k - 1][0] in ("auto", ">"):
            return k
    return None


def opens_function_body(tokens, brace):
    """Whether the brace at `brace` opens the body of a function or lambda."""
    k = brace - 1
    while k > 0 and tokens[k][0] in ("const", "mutable", "noexcept", "override", "final"):
        k -= 1
    if tokens[k][0] == ">":
        return True  # a trailing return type
    if tokens[k][0] != ")":
        return False
    opening = matching(tokens, k, -1)
    return opening is not None and opening > 0 and tokens[opening - 1][0] not in CONDITION_KEYWORDS | {"catch"}


def awaited_gives_result(tokens, start, end, member_of, declarations):
    """Whether the awaited expression tokens[start:end] gives a Result: a call
    whose declarations all give one, or `std::move(task)` of a task declared
    so or made by such a call."""
    callee = call_in(tokens, start, end)
    if callee is None:
        return False, None
    moved = moved_task(tokens, start) if end - start == 6 else None
    if moved is None:
        return declarations.gives_result(tokens, callee, member_of[callee]), tokens[callee][0]
    declared = task_declaration(tokens, moved)
    if declared is None:
        return False, None
    name = tokens[declared][0]
    if tokens[declared - 1][0] == ">":
        opening = matching(tokens, declared - 1, -1)
        if opening is None or opening == 0 or tokens[opening - 1][0] != "awaitable":
            return False, None
        return is_result_type(tokens[opening + 1:declared - 1], declarations.aliases), name
    initializer_end = statement_end(tokens, declared + 1)
    if initializer_end is None or tokens[declared + 1][0] != "=":
        return False, None
    made_by = call_in(tokens, declared + 2, initializer_end)
    if made_by is None:
        return False, None
    return declarations.gives_result(tokens, made_by, member_of[made_by]), name


def check_tokens(path, tokens, comment_lines, member_of, declarations):
    faults = []
    for i, (token, line) in enumerate(tokens):
        if token != "co_await":
            continue
        cast = i >= 3 and [t for t, _ in tokens[i - 3:i]] == ["(", "void", ")"]
        start = i - 3 if cast else i
        if not statement_start(tokens, start):
            continue
        end = statement_end(tokens, i + 1)
        if end is None:
            continue
        gives, what = awaited_gives_result(tokens, i + 1, end, member_of, declarations)
        if not gives:
            continue
        first_line = tokens[start][1]
        shown = f"std::move({what})" if tokens[i + 1][0] == "std" and what != "move" else f"{what}(...)"
        where = f"{path}:{line}: co_await {shown}"
        if not cast:
            faults.append(f"an awaited result is dropped: {where}")
        elif first_line not in comment_lines and first_line - 1 not in comment_lines:
            faults.append(f"an awaited result is cast to void without a comment saying why: {where}")
    return faults


def sources(root):
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(s for s in subfolders if s not in SKIPPED_FOLDERS and not s.startswith("."))
        for name in sorted(files):
            if name.endswith(SOURCE_ENDINGS):
                yield os.path.relpath(os.path.join(folder, name), root)


def check(root):
    """The faults of the tree at `root` and the number of files read."""
    files, comments = {}, {}
    for path in sources(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as file:
            stripped, comments[path] = strip(file.read())
        files[path] = tokenize(stripped)
    declarations = Declarations(files)
    faults = []
    for path, tokens in files.items():
        faults += check_tokens(path, tokens, comments[path], declarations.scopes[path], declarations)
    return faults, len(files)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(here)),
                        help="the tree to check (default: this checkout)")
    arguments = parser.parse_args()
    faults, files = check(arguments.root)
    for fault in faults:
        print(fault, flush=True)
    if faults:
        print(f"{len(faults)} dropped awaited results in {files} files", file=sys.stderr)
        return 1
    print(f"no awaited result is dropped in {files} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
