// The service double (tests/service) as a C++ test starts it: one process per
// test suite on 127.0.0.1 with its own certificate authority, and its control
// interface reached through the double's Python control client.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/encoding.h"

namespace tavik::testing {

struct ServiceDouble {
  pid_t pid = -1;
  std::string service_dir;  // tests/service of the source tree
  std::string state_dir;
  std::string api_url, proxy_url, control_url, ca_file;

  // Starts the double with `scenario` and waits (up to five minutes) for its
  // ready file. On failure the addresses stay empty; `log()` tells why.
  static ServiceDouble start(const std::string& repo_dir, const std::string& scenario = "basic");
  // Stops the process and removes its state directory.
  void stop();

  // Runs a Python script against the control interface (`c` is its client)
  // and gives what the script prints.
  std::string control(const std::string& script) const;
  // What the double wrote on its standard output and error.
  std::string log() const;
};

std::string read_text(const std::string& path);
// The text value of `name` in a flat JSON text, or "" without one.
std::string json_field(const std::string& text, const std::string& name);
// The DER form of the first certificate of a PEM text (empty when there is none).
base::Bytes pem_to_der(const std::string& pem);

}  // namespace tavik::testing
