// A file written in pieces that appears at its path only once whole.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "kivo-fs/file_system.h"

namespace kivo::fs {

// The pieces go to a temporary file in the target's directory (created
// 0600, O_EXCL|O_NOFOLLOW); `commit` gives it exactly `mode`, syncs it and
// renames it over the target. A failed step, or a writer dropped before its
// commit, removes the temporary file and leaves the target as it was. The
// errors are those of `replace_file_atomically` (tagged
// `AtomicWriteFailure`). Blocking.
class AtomicFileWriter {
 public:
  static base::Result<AtomicFileWriter> create(const std::string& path, unsigned mode = 0600);

  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  ~AtomicFileWriter();

  base::Result<void> write(std::span<const std::uint8_t> data);
  base::Result<void> commit();

 private:
  AtomicFileWriter(std::string path, std::string temp, int fd, unsigned mode)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(fd), mode_(mode) {}
  base::Result<void> fail(AtomicWriteStep step, int code);

  std::string path_;
  std::string temp_;
  int fd_ = -1;
  unsigned mode_ = 0600;
};

}  // namespace kivo::fs
