// Faults that only a bad build can cause end the program with a fixed message.
#pragma once

#include <string_view>

namespace tavik::detail {

[[noreturn]] void fatal(std::string_view message);

}  // namespace tavik::detail
