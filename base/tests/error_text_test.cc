/*
 * Checks that an error and its chain of causes are rendered both on one line and as a detailed
 * block.
 */
#include "base/error_text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ErrorText, OneLineAndDetailedForms) {
  struct Case {
    const char* name;
    Error error;
    std::string with_causes, detailed;
  };
  // Each context wraps what came before, so the last one added is printed first. A lone cause has
  // no number; several count from 0.
  const Case cases[] = {
      {"no cause", Error("disk full"), "disk full", "disk full"},
      {"one cause", Error("locked").context("Error inserting event"), "Error inserting event: locked",
       "Error inserting event\n\nCaused by:\n    locked"},
      {"two causes", Error("c").context("b").context("a"), "a: b: c", "a\n\nCaused by:\n    0: b\n    1: c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_with_causes(c.error), c.with_causes);
    EXPECT_EQ(detailed_error_text(c.error), c.detailed);
  }
}

}  // namespace
}  // namespace base
