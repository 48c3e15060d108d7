#!/usr/bin/python3
"""Holds the tree's includes to its layering (docs/layers.txt).

It reads every `#include` of the libraries' C++ files, quoted or in angle
brackets, resolves it the way the build's include paths do, and fails on:
- a top folder holding a library (a CMakeLists.txt that declares one) that
  the layers file does not list;
- a library including a library listed after it;
- a core module (`kivo/include/kivo/<module>`, `kivo/src/<module>`) including
  a module listed after it, or a circle between core modules;
- a circle between the program's files (`kivo-cli/src`; a header and the
  source of the same name beside it are one file for this) or between its
  folders (`commands/<family>`, each other top folder, each file at the top);
- a command family including another family's file (`commands/common` may be
  included by every family and includes none).

Prints one line a fault and exits 1 when there is any; includes it cannot
resolve (system headers, generated files) are passed over.
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
# A library's CMakeLists.txt declares it with either.
DECLARES_LIBRARY = re.compile(r"^\s*(add_library|kivo_library)\s*\(", re.M)
SOURCE_ENDINGS = (".h", ".hh", ".hpp", ".cc", ".cpp", ".c", ".inc")
HEADER_ENDINGS = (".h", ".hh", ".hpp")
SKIPPED_FOLDERS = {"node_modules", "corpus", "testdata", "build", ".git"}
# The parts of a library folder that are the library itself; tests, fuzz
# targets and test support may include more of their own library.
PRODUCT_PARTS = {"src", "include"}
PROGRAM = "kivo-cli"
PROGRAM_SOURCES = "kivo-cli/src"
CORE = "kivo"


def read_layers(path):
    """The sections of the layers file: name -> entries, lowest first."""
    sections = {}
    current = None
    with open(path, encoding="utf-8") as file:
        for number, raw in enumerate(file, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("[") and line.endswith("]"):
                current = sections.setdefault(line[1:-1], [])
            elif current is None:
                raise ValueError(f"{path}:{number}: an entry before any section")
            else:
                current.append(line)
    for needed in ("libraries", "kivo modules"):
        if not sections.get(needed):
            raise ValueError(f"{path}: no [{needed}] section")
    return sections


class Tree:
    def __init__(self, root, libraries):
        self.root = root
        self.libraries = libraries
        # relative path -> [(line number, included relative path)]
        self.includes = {}
        for library in libraries:
            for path in self._sources(library):
                self.includes[path] = list(self._read_includes(path, library))

    def _sources(self, library):
        top = os.path.join(self.root, library)
        for folder, subfolders, files in os.walk(top):
            subfolders[:] = sorted(s for s in subfolders if s not in SKIPPED_FOLDERS)
            for name in sorted(files):
                if name.endswith(SOURCE_ENDINGS):
                    yield os.path.relpath(os.path.join(folder, name), self.root)

    def _search_roots(self, path, library):
        roots = [os.path.dirname(path), f"{library}/src", f"{library}/include", f"{library}/testing/include",
                 f"{library}/testing"]
        for other in self.libraries:
            roots += [f"{other}/include", f"{other}/testing/include", f"{other}/testing"]
        roots.append(PROGRAM_SOURCES)
        return roots

    def _read_includes(self, path, library):
        roots = self._search_roots(path, library)
        with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as file:
            for number, line in enumerate(file, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                quoted, bracketed = match.groups()
                # Angle brackets skip the including file's own folder, as the
                # compiler does; the include paths are the same.
                for root in roots if quoted else roots[1:]:
                    candidate = os.path.normpath(os.path.join(root, quoted or bracketed))
                    if os.path.isfile(os.path.join(self.root, candidate)):
                        yield number, candidate
                        break

    def library_of(self, path):
        return path.split("/", 1)[0]

    def is_product(self, path):
        parts = path.split("/")
        return len(parts) > 2 and parts[1] in PRODUCT_PARTS


def core_module(path):
    """The core module of a file of the core library, or None."""
    parts = path.split("/")
    if len(parts) < 3 or parts[0] != CORE:
        return None
    if parts[1] == "include" and len(parts) >= 4 and parts[2] == CORE:
        rest = parts[3:]
    elif parts[1] == "src":
        rest = parts[2:]
    else:
        return None
    if len(rest) > 1:
        return rest[0]
    stem = rest[0].split(".", 1)[0]
    # client_fwd.h names the client for every module and includes none of
    # them; client.h, client_access.h and client.cc are the client.
    if stem == "client_fwd":
        return stem
    return "client" if stem.startswith("client") else stem


def program_path(path):
    if not path.startswith(PROGRAM_SOURCES + "/"):
        return None
    return path[len(PROGRAM_SOURCES) + 1:]


def program_node(path, includes):
    """The node of a program file in the graph of files: a source stands for
    the header of its name beside it (the two are one unit), every other file
    for itself."""
    stem, ending = os.path.splitext(path)
    if ending not in HEADER_ENDINGS:
        for header_ending in HEADER_ENDINGS:
            header = stem + header_ending
            if f"{PROGRAM_SOURCES}/{header}" in includes:
                return header
    return path


def unlisted_libraries(root, libraries):
    """The top folders of the tree that declare a library and are not listed."""
    unlisted = []
    for name in sorted(os.listdir(root)):
        if name in libraries or name in SKIPPED_FOLDERS:
            continue
        cmake = os.path.join(root, name, "CMakeLists.txt")
        if os.path.isfile(cmake):
            with open(cmake, encoding="utf-8", errors="replace") as file:
                if DECLARES_LIBRARY.search(file.read()):
                    unlisted.append(name)
    return unlisted


def program_folder(path):
    """The room of a program file: commands/<family>, another top folder, or
    the file itself when it stands at the top."""
    parts = path.split("/")
    if len(parts) == 1:
        return path
    if parts[0] == "commands" and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0]


def family_of(path):
    parts = path.split("/")
    if parts[0] == "commands" and len(parts) > 2:
        return parts[1]
    return None


def find_circles(edges):
    """The circles of a graph (node -> {node: example}), one path each, by
    its strongly connected components (iterative Tarjan)."""
    index, low, on_stack, stack, components = {}, {}, set(), [], []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, {}))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = counter
                    counter += 1
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(edges.get(successor, {})))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    components.append(set(component))
    return [circle_path(edges, component) for component in components]


def circle_path(edges, component):
    """One circle through the smallest node of a component, by the shortest
    way back to it."""
    start = min(component)
    previous = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for successor in sorted(edges.get(node, {})):
            if successor not in component:
                continue
            if successor == start:
                path = [node]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path)) + [start]
            if successor not in previous:
                previous[successor] = node
                queue.append(successor)
    return [start, start]


def describe_circle(kind, edges, path):
    steps = " -> ".join(path)
    examples = "; ".join(edges[a][b] for a, b in zip(path, path[1:]))
    return f"a circle between {kind}: {steps} ({examples})"


def add_edge(edges, source, target, example):
    if source == target:
        return
    edges.setdefault(source, {}).setdefault(target, example)
    edges.setdefault(target, {})


def check(root, layers):
    libraries = layers["libraries"]
    modules = layers["kivo modules"]
    tree = Tree(root, libraries)
    faults = [f"a library missing from the layers file: {name}" for name in unlisted_libraries(root, libraries)]
    library_rank = {name: rank for rank, name in enumerate(libraries)}
    module_rank = {name: rank for rank, name in enumerate(modules)}
    module_edges, file_edges, folder_edges = {}, {}, {}

    for path, includes in sorted(tree.includes.items()):
        library = tree.library_of(path)
        for number, included in includes:
            where = f"{path}:{number} includes {included}"
            target_library = tree.library_of(included)
            if library_rank.get(target_library, -1) > library_rank[library]:
                faults.append(f"a lower library includes a higher one: {where}")

            if tree.is_product(path) and tree.is_product(included):
                source_module, target_module = core_module(path), core_module(included)
                if source_module and target_module and source_module != target_module:
                    add_edge(module_edges, source_module, target_module, where)
                    for module in (source_module, target_module):
                        if module not in module_rank:
                            faults.append(f"a core module missing from the layers file: {module} ({where})")
                    if module_rank.get(target_module, -1) > module_rank.get(source_module, len(modules)):
                        faults.append(f"a lower core module includes a higher one: {where}")

            source, target = program_path(path), program_path(included)
            if source is None or target is None:
                continue
            add_edge(file_edges, program_node(source, tree.includes), program_node(target, tree.includes), where)
            add_edge(folder_edges, program_folder(source), program_folder(target), where)
            source_family, target_family = family_of(source), family_of(target)
            if target_family and source_family and source_family != target_family and target_family != "common":
                faults.append(f"a command family includes another family's file: {where}")

    for kind, edges in (("core modules", module_edges), ("program files", file_edges),
                        ("program folders", folder_edges)):
        for path in find_circles(edges):
            faults.append(describe_circle(kind, edges, path))
    return faults, len(tree.includes)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(here)),
                        help="the tree to check (default: this checkout)")
    parser.add_argument("--layers", help="the layers file (default: ROOT/docs/layers.txt)")
    arguments = parser.parse_args()
    layers = read_layers(arguments.layers or os.path.join(arguments.root, "docs", "layers.txt"))
    faults, files = check(arguments.root, layers)
    for fault in faults:
        print(fault, flush=True)
    if faults:
        print(f"{len(faults)} layering faults in {files} files", file=sys.stderr)
        return 1
    print(f"the includes of {files} files keep the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
