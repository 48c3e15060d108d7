"""The include check finds each kind of fault in a small tree, and nothing
in a tree that keeps the layering."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

LAYERS = {
    "libraries": ["base", "kivo", "kivo-cli"],
    "kivo modules": ["client_fwd", "api", "item", "vaults", "events"],
}

# Files every case starts from: they keep the layering.
CLEAN = {
    "base/include/base/result.h": [],
    "kivo/include/kivo/client_fwd.h": ["base/result.h"],
    "kivo/include/kivo/api/answer.h": ["kivo/client_fwd.h"],
    "kivo/include/kivo/item/update.h": ["kivo/api/answer.h"],
    "kivo/src/item/update.cc": ["kivo/item/update.h"],
    "kivo/tests/item/update_test.cc": ["kivo/item/update.h"],
    "kivo-cli/src/client.h": ["kivo/item/update.h"],
    "kivo-cli/src/dispatch.cc": ["commands/item/command.h", "commands/vault/command.h"],
    "kivo-cli/src/commands/common/item_context.h": ["client.h"],
    "kivo-cli/src/commands/item/command.h": ["commands/common/item_context.h"],
    "kivo-cli/src/commands/item/command.cc": ["commands/item/command.h", "client.h"],
    "kivo-cli/src/commands/vault/command.h": ["commands/common/item_context.h"],
    "kivo-cli/src/cli/args.h": ["cli/records/item.h"],
    "kivo-cli/src/cli/records/item.h": ["cli/value_lists.h"],
    "kivo-cli/src/cli/value_lists.h": [],
    "kivo-cli/src/update/release_track.h": [],
}


def write_tree(root, files):
    """Each file with its includes (quoted unless written in angle brackets);
    a CMakeLists.txt with its text."""
    for path, includes in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as file:
            if os.path.basename(path) == "CMakeLists.txt":
                file.write(includes)
                continue
            file.write("#pragma once\n#include <vector>\n")
            file.writelines(f"#include {include}\n" if include.startswith("<") else f'#include "{include}"\n'
                            for include in includes)


CASES = [
    ("clean", {}, []),
    ("lower library includes higher",
     {"base/src/log.cc": ["kivo/api/answer.h"]},
     ["a lower library includes a higher one: base/src/log.cc:3 includes kivo/include/kivo/api/answer.h"]),
    ("a library's tests include a higher library",
     {"kivo/tests/api/answer_test.cc": ["client.h"]},
     ["a lower library includes a higher one: kivo/tests/api/answer_test.cc:3 includes kivo-cli/src/client.h"]),
    ("lower module includes higher",
     {"kivo/src/api/answer.cc": ["kivo/events/sync.h"], "kivo/include/kivo/events/sync.h": []},
     ["a lower core module includes a higher one: kivo/src/api/answer.cc:3 includes kivo/include/kivo/events/sync.h"]),
    ("lower module includes higher in angle brackets",
     {"kivo/src/api/answer.cc": ["<kivo/events/sync.h>"], "kivo/include/kivo/events/sync.h": []},
     ["a lower core module includes a higher one: kivo/src/api/answer.cc:3 includes kivo/include/kivo/events/sync.h"]),
    ("angle brackets skip the including file's folder",
     {"kivo-cli/src/cli/value_lists.h": ["<args.h>"]},
     []),
    ("library missing from the layers file",
     {"kivo-net/CMakeLists.txt": "kivo_library(kivo-net SRCS src/fetch.cc DEPS base)\n",
      "kivo-net/src/fetch.cc": ["kivo/item/update.h"]},
     ["a library missing from the layers file: kivo-net"]),
    ("library declared by add_library missing from the layers file",
     {"vendor/CMakeLists.txt": "add_library(vendor STATIC vendor.cc)\n"},
     ["a library missing from the layers file: vendor"]),
    ("a top folder without a library needs no entry",
     {"bench/CMakeLists.txt": "add_executable(bench bench.cc)\n", "bench/bench.cc": ["kivo/item/update.h"]},
     []),
    ("module circle",
     {"kivo/include/kivo/item/update.h": ["kivo/vaults/list.h"],
      "kivo/include/kivo/vaults/list.h": ["kivo/item/update.h"]},
     ["a lower core module includes a higher one: kivo/include/kivo/item/update.h:3 includes "
      "kivo/include/kivo/vaults/list.h",
      "a circle between core modules: item -> vaults -> item (kivo/include/kivo/item/update.h:3 includes "
      "kivo/include/kivo/vaults/list.h; kivo/include/kivo/vaults/list.h:3 includes kivo/include/kivo/item/update.h)"]),
    ("module missing from the layers file",
     {"kivo/src/item/update.cc": ["kivo/item/update.h", "kivo/sharing/role.h"],
      "kivo/include/kivo/sharing/role.h": []},
     ["a core module missing from the layers file: sharing (kivo/src/item/update.cc:4 includes "
      "kivo/include/kivo/sharing/role.h)"]),
    ("file circle inside one folder",
     {"kivo-cli/src/cli/value_lists.h": ["cli/args.h"]},
     ["a circle between program files: cli/args.h -> cli/records/item.h -> cli/value_lists.h -> cli/args.h "
      "(kivo-cli/src/cli/args.h:3 includes kivo-cli/src/cli/records/item.h; kivo-cli/src/cli/records/item.h:3 "
      "includes kivo-cli/src/cli/value_lists.h; kivo-cli/src/cli/value_lists.h:3 includes kivo-cli/src/cli/args.h)"]),
    ("file circle through a header's source",
     {"kivo-cli/src/commands/item/view.h": [],
      "kivo-cli/src/commands/item/view.cc": ["commands/item/view.h", "commands/item/command.h"],
      "kivo-cli/src/commands/item/command.cc": ["commands/item/command.h", "commands/item/view.h"]},
     ["a circle between program files: commands/item/command.h -> commands/item/view.h -> commands/item/command.h "
      "(kivo-cli/src/commands/item/command.cc:4 includes kivo-cli/src/commands/item/view.h; "
      "kivo-cli/src/commands/item/view.cc:4 includes kivo-cli/src/commands/item/command.h)"]),
    ("a source without a header of its name is a file of its own",
     {"kivo-cli/src/commands/item/view.h": [],
      "kivo-cli/src/commands/item/view_main.cc": ["commands/item/view.h", "commands/item/command.h"],
      "kivo-cli/src/commands/item/command.cc": ["commands/item/command.h", "commands/item/view.h"]},
     []),
    ("folder circle through a folder outside commands",
     {"kivo-cli/src/update/install.cc": ["commands/item/command.h"],
      "kivo-cli/src/commands/item/command.cc": ["commands/item/command.h", "update/release_track.h"]},
     ["a circle between program folders: commands/item -> update -> commands/item "
      "(kivo-cli/src/commands/item/command.cc:4 includes kivo-cli/src/update/release_track.h; "
      "kivo-cli/src/update/install.cc:3 includes kivo-cli/src/commands/item/command.h)"]),
    ("family includes another family",
     {"kivo-cli/src/commands/item/command.cc": ["commands/item/command.h", "commands/vault/command.h"]},
     ["a command family includes another family's file: kivo-cli/src/commands/item/command.cc:4 includes "
      "kivo-cli/src/commands/vault/command.h"]),
    ("an include beside the file resolves there",
     {"kivo-cli/src/commands/vault/share.h": ["command.h"],
      "kivo-cli/src/commands/item/share.h": ["../vault/share.h"]},
     ["a command family includes another family's file: kivo-cli/src/commands/item/share.h:3 includes "
      "kivo-cli/src/commands/vault/share.h"]),
]


@pytest.mark.parametrize("files,expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_faults(tmp_path, files, expected):
    write_tree(tmp_path, {**CLEAN, **files})
    faults, _ = check_includes.check(str(tmp_path), LAYERS)
    assert faults == expected


def test_layers_file_sections(tmp_path):
    layers = tmp_path / "layers.txt"
    layers.write_text("# lowest first\n[libraries]\nbase  # the base\nkivo\n[kivo modules]\napi\n")
    assert check_includes.read_layers(str(layers)) == {"libraries": ["base", "kivo"], "kivo modules": ["api"]}
    layers.write_text("[libraries]\nbase\n")
    with pytest.raises(ValueError, match=r"no \[kivo modules\] section"):
        check_includes.read_layers(str(layers))
