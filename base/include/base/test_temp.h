// Temporary directories and files of the tests. They are made under $TMPDIR
// (else /tmp), so that a test run can give all its tests one root of its own
// and check afterwards that nothing was left behind there.
#pragma once
#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace base {

inline std::string test_temp_root() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

// A new directory "<root>/<prefix>XXXXXX", mode 0700; throws when it cannot
// be made (a test cannot go on without it).
inline std::string make_test_temp_dir(std::string_view prefix) {
  std::string path = test_temp_root() + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory under " + test_temp_root());
  }
  return path;
}

// A new file "<root>/<prefix>XXXXXX", open for reading and writing; `path`
// receives its name. Throws when it cannot be made.
inline int make_test_temp_file(std::string_view prefix, std::string& path) {
  path = test_temp_root() + "/" + std::string(prefix) + "XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("cannot make a temporary file under " + test_temp_root());
  return fd;
}

}  // namespace base
