"""The awaited-result check finds each way of dropping one in a small tree,
passes over what is used or dropped with a reason, and finds a drop planted
in a copy of the tree's own folder-key code."""

import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_awaited_results  # noqa: E402

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Declarations every case sees.
HEADER = """#pragma once
#include <functional>

namespace kivo {

using Saved = base::Result<void>;
using SaveFn = std::function<boost::asio::awaitable<base::Result<void>>(int)>;

boost::asio::awaitable<base::Result<void>> store_key(int id);
boost::asio::awaitable<void> forget_key(int id);
boost::asio::awaitable<Saved> save_all();
auto refresh(int id) -> boost::asio::awaitable<base::Result<void>>;

class Store {
 public:
  boost::asio::awaitable<base::Result<int>> load(int id);
  boost::asio::awaitable<void> clear();
  SaveFn on_save;
};

// `send` is both: nothing from Events, a Result from Sender.
class Events {
 public:
  boost::asio::awaitable<void> send(int event);
  boost::asio::awaitable<base::Result<void>> publish(int event);
  boost::asio::awaitable<void> flush();
};

class Sender final {
 public:
  boost::asio::awaitable<base::Result<int>> send(int request);
  boost::asio::awaitable<void> retry();
};

}  // namespace kivo
"""

USE = "kivo/src/use.cc"
# The code of a case starts on line 5 of USE.
PROLOGUE = ('#include "kivo/store.h"\n'
            "namespace kivo {\n"
            "boost::asio::awaitable<void> use(Store& store, Store* pointer, const SaveFn& save, Events& events,\n"
            "                                 Sender& sender) {\n")


def use(code):
    return {USE: PROLOGUE + code + "\n}\n}  // namespace kivo\n"}


def dropped(line, call):
    return f"an awaited result is dropped: {USE}:{line + 4}: co_await {call}"


def uncommented(line, call):
    return f"an awaited result is cast to void without a comment saying why: {USE}:{line + 4}: co_await {call}"


CASES = [
    ("a free function's result", use("  co_await store_key(1);"), [dropped(1, "store_key(...)")]),
    ("a member's result through an object and a pointer",
     use("  co_await store.load(1);\n  co_await pointer->load(2);"),
     [dropped(1, "load(...)"), dropped(2, "load(...)")]),
    ("a qualified name", use("  co_await kivo::store_key(1);"), [dropped(1, "store_key(...)")]),
    ("statements under a loop, a condition and else",
     use("  for (int i : {1, 2}) co_await store_key(i);\n  if (true) {\n  } else co_await store_key(3);\n"
         "  if constexpr (true) co_await store_key(4);"),
     [dropped(1, "store_key(...)"), dropped(3, "store_key(...)"), dropped(4, "store_key(...)")]),
    ("an alias of a Result and a trailing return type",
     use("  co_await save_all();\n  co_await refresh(1);"),
     [dropped(1, "save_all(...)"), dropped(2, "refresh(...)")]),
    ("a std::function member and parameter",
     use("  co_await store.on_save(1);\n  co_await save(2);"),
     [dropped(1, "on_save(...)"), dropped(2, "save(...)")]),
    ("a named lambda",
     use("  auto again = [&]() -> boost::asio::awaitable<base::Result<void>> { co_return co_await store_key(1); };\n"
         "  co_await again();"),
     [dropped(2, "again(...)")]),
    ("a task made first, then awaited",
     use("  auto task = store_key(1);\n  co_await std::move(task);\n"
         "  boost::asio::awaitable<base::Result<void>> typed = forget_key(2);\n  co_await std::move(typed);"),
     [dropped(2, "std::move(task)"), dropped(4, "std::move(typed)")]),
    ("results that are used",
     use("  auto a = co_await store_key(1);\n  if (co_await store_key(2)) {\n  }\n"
         "  KIVO_CO_TRY_VOID(co_await store_key(3));\n  keep(co_await store_key(4));\n  a = co_await store_key(5);\n"
         "  auto task = store_key(6);\n  auto b = co_await std::move(task);"),
     []),
    ("awaitables of no Result",
     use("  co_await forget_key(1);\n  co_await store.clear();\n  auto task = forget_key(2);\n"
         "  co_await std::move(task);\n  co_await timer.async_wait(token);"),
     []),
    ("a task of the same name in another function is not this one",
     {"kivo/src/other.cc": "boost::asio::awaitable<void> first() {\n  auto task = store_key(1);\n"
                           "  auto b = co_await std::move(task);\n}\n"
                           "boost::asio::awaitable<void> second(boost::asio::awaitable<void> task) {\n"
                           "  co_await std::move(task);\n}\n"},
     []),
    ("a cast to void with a comment on its line or just above",
     use("  (void)co_await store_key(1);  // a cache: the next read fetches it again\n"
         "  // Best effort: the key is gone either way.\n  (void)co_await store_key(2);\n"
         "  /* told below */\n  (void)co_await store_key(3);"),
     []),
    ("a cast to void without a comment",
     use("  (void)co_await store_key(1);\n\n  // a comment two lines up says nothing of it\n\n"
         "  (void)co_await store_key(2);"),
     [uncommented(1, "store_key(...)"), uncommented(5, "store_key(...)")]),
    ("comments, strings and macro definitions are no statements",
     use("  // co_await store_key(1);\n  const char* s = \"co_await store_key(2);\";\n"
         "  const char* r = R\"x(co_await store_key(3);)x\";\n  /* co_await store_key(4); */\n"
         "#define AGAIN() \\\n  co_await store_key(5);\n  int n = 1'000;"),
     []),
    ("one name both ways: the caller's class decides",
     {"kivo/src/events.cc": '#include "kivo/store.h"\n'
                            "boost::asio::awaitable<void> Events::flush() {\n  co_await send(1);\n"
                            "  co_await publish(2);\n}\n"
                            "boost::asio::awaitable<void> Sender::retry() {\n  co_await send(1);\n}\n"},
     ["an awaited result is dropped: kivo/src/events.cc:4: co_await publish(...)",
      "an awaited result is dropped: kivo/src/events.cc:7: co_await send(...)"]),
    ("one name both ways: the object's declared type decides",
     use("  co_await events.send(1);\n  co_await sender.send(2);"),
     [dropped(2, "send(...)")]),
    ("one name both ways through an object of no known type: passed over",
     use("  co_await make().send(1);"),
     []),
]


def write_tree(root, files):
    for path, text in {"kivo/include/kivo/store.h": HEADER, **files}.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as file:
            file.write(text)


@pytest.mark.parametrize("files,expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_rules(tmp_path, files, expected):
    write_tree(tmp_path, files)
    faults, _ = check_awaited_results.check(str(tmp_path))
    assert faults == expected


def test_a_drop_planted_in_a_copy_of_the_tree(tmp_path):
    """The tree's own folder-key code, copied: clean as it is, and a store of a
    folder key whose failure is no longer looked at fails the check."""
    for folder in ("kivo/src/folders", "kivo/include/kivo/folders"):
        shutil.copytree(os.path.join(SOURCE_ROOT, folder), tmp_path / folder)
    assert check_awaited_results.check(str(tmp_path))[0] == []

    keys = tmp_path / "kivo/src/folders/keys.cc"
    text = keys.read_text(encoding="utf-8")
    kept = "      auto stored = co_await store_folder_key(storage, share_id, f.folder_id, next);\n"
    assert kept in text
    lines = text[:text.index(kept)].count("\n") + 1
    keys.write_text(text.replace(kept, "      co_await store_folder_key(storage, share_id, f.folder_id, next);\n"
                                       "      auto stored = base::Result<void>{};\n"),
                    encoding="utf-8")
    assert check_awaited_results.check(str(tmp_path))[0] == [
        f"an awaited result is dropped: kivo/src/folders/keys.cc:{lines}: co_await store_folder_key(...)"]
