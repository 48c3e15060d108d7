// The temporary names a process gives the files it writes beside their
// target: the maker and the recogniser of one form side by side, so that
// what removes such a name takes exactly what was made.
#pragma once

#include <string>
#include <string_view>

namespace base {

// "{prefix}{pid}.{n}": this process's id and `n`, both in decimal.
[[nodiscard]] std::string numbered_temp_name(std::string_view prefix, unsigned long n);
// Whether `name` is "{prefix}{pid}.{n}" as `numbered_temp_name` gives it for
// any process: two decimal numbers (no sign, no leading zero but a lone "0",
// neither part empty) and nothing before or after them.
[[nodiscard]] bool is_numbered_temp_name(std::string_view prefix, std::string_view name);

}  // namespace base
