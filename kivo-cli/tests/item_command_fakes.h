// Doubles for the tests of the item commands: the item-reading doubles of
// the core library's tests, with one logger on standard error for the item
// targets of both the core library and the program.
#pragma once

#include "kivo/testing/item/fakes.h"

namespace kivo::cli::testing_support {

using namespace kivo::testing_support;

// Installed before the core library's item logger, so that the program's
// item targets are seen as well.
inline void install_item_command_test_logger() {
  static const bool installed = [] {
    base::log::Filter filter(std::nullopt);
    filter.add("kivo::item", base::log::Level::Trace);
    filter.add("kivo::monitor", base::log::Level::Trace);
    filter.add("kivo_cli", base::log::Level::Trace);
    return base::log::install(filter, base::log::Format{false, false, false});
  }();
  (void)installed;
}

}  // namespace kivo::cli::testing_support
