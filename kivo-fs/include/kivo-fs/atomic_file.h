// A file written in pieces that appears at its path only once whole.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kivo-fs/file_system.h"

namespace kivo::fs {

// The temporary file's name, when it has one: the prefix, a v4 UUID, the
// suffix.
inline constexpr std::string_view kAtomicTempPrefix = ".";
inline constexpr std::string_view kAtomicTempSuffix = ".tmp";
// A new temporary name: "." + a new v4 UUID (as `base::new_uuid_v4` writes
// it: lower-case, 8-4-4-4-12) + ".tmp".
[[nodiscard]] std::string atomic_temp_name();
// Whether `name` has the form `atomic_temp_name` gives, and no other.
[[nodiscard]] bool is_atomic_temp_name(std::string_view name);

// The pieces go to a temporary file in the target's directory, as
// `replace_file_atomically` describes (unnamed until whole where the file
// system allows, then linked to a new target's name, or to "." + a v4 UUID
// + ".tmp" and renamed over an existing one); `commit` gives it exactly
// `mode` and syncs it before. A failed step, or a writer dropped before its
// commit, leaves no temporary file and the target as it was. A target that
// is a device, FIFO or socket, or a link to a character device or FIFO, is
// written to in place; another user's target of any kind is refused before
// anything is opened or made. The target is held (O_PATH, not through a
// link) and looked at once: its owner, then its kind, are taken from that
// one look, and what is written to in place is what was held.
// The errors are those of `replace_file_atomically` (tagged
// `AtomicWriteFailure`). Blocking.
class AtomicFileWriter {
 public:
  static base::Result<AtomicFileWriter> create(const std::string& path, unsigned mode = 0600);
  // The same with a relative `path` taken inside the directory `dir_fd`
  // (AT_FDCWD: the working directory), which must stay open until the
  // writer is gone.
  static base::Result<AtomicFileWriter> create_at(int dir_fd, const std::string& path, unsigned mode = 0600);
  // The same with the target already held: `held_fd` is what `path` named
  // when it was looked at, opened with O_PATH|O_NOFOLLOW (the caller keeps
  // it). Its owner and kind are taken from that descriptor alone, and a
  // device or FIFO is written to through it, whatever the path names by now.
  static base::Result<AtomicFileWriter> create_held(int dir_fd, const std::string& path, int held_fd,
                                                    unsigned mode = 0600);

  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  ~AtomicFileWriter();

  base::Result<void> write(std::span<const std::uint8_t> data);
  base::Result<void> commit();

 private:
  // Where the content goes until the commit: an unnamed file, a named
  // temporary file, or the target itself.
  enum class Kind { Unnamed, Named, InPlace };
  AtomicFileWriter(int dir_fd, std::string path, std::string temp, int fd, unsigned mode, Kind kind)
      : dir_fd_(dir_fd), path_(std::move(path)), temp_(std::move(temp)), fd_(fd), mode_(mode), kind_(kind) {}
  base::Result<void> fail(AtomicWriteStep step, int code);
  // A temporary file that will replace the target.
  static base::Result<AtomicFileWriter> create_replacing(int dir_fd, const std::string& path, unsigned mode);

  int dir_fd_;
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  unsigned mode_ = 0600;
  Kind kind_ = Kind::Named;
};

}  // namespace kivo::fs
