// Helpers shared by the tests of the item content model.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/encoding.h"
#include "base/secret.h"
#include "base/test_temp.h"

namespace ostrel::kivo_types::testing {

// Bytes from hex with optional spaces: "0A 03 61".
inline base::Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact.push_back(c);
  }
  auto bytes = base::hex_decode(compact);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes ? *bytes : base::Bytes{};
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += base::hex_encode_upper(bytes.subspan(i, 1));
  }
  return out;
}
inline std::string to_hex(const base::SecretBytes& bytes) { return to_hex(bytes.span()); }

inline const google::protobuf::UnknownFieldSet& unknown(const google::protobuf::Message& m) {
  return m.GetReflection()->GetUnknownFields(m);
}

// A scratch directory that is removed with the object.
class TempDir {
 public:
  TempDir() {
    path_ = base::make_test_temp_dir("kivo-types-test-");
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ToolResult {
  int status = -1;
  std::string out;
};

// Runs a shell command with `input` on standard input; standard output is
// captured, standard error goes to the test's own.
inline ToolResult run_tool(const std::string& command, std::string_view input = {}) {
  TempDir dir;
  write_file(dir.file("in"), input);
  std::string full = command + " < '" + dir.file("in") + "' > '" + dir.file("out") + "'";
  int rc = std::system(full.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(dir.file("out"))};
}

inline std::string protoc_command(std::string_view args) {
  return std::string(PROTOC_EXECUTABLE) + " -I " + ITEM_PROTO_DIR + " " + std::string(args);
}

// Debian's interpreter, which has python3-protobuf (not whichever python3
// comes first on PATH).
constexpr const char* kPython = "/usr/bin/python3";

}  // namespace ostrel::kivo_types::testing
