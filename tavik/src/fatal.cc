#include "fatal.h"

#include <string>

#include "base/output.h"
#include "base/process.h"

namespace tavik::detail {

void fatal(std::string_view message) {
  base::write_stderr(std::string(message) + "\n");
  base::exit_now(101);
}

}  // namespace tavik::detail
