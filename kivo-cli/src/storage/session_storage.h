// The session file `session.json` in the session directory.
//
// Every write lands through a temporary file "session.tmp.<pid>.<n>" in the
// same directory (always a new file, owner-only, never through a link: a
// name already taken is passed over for the next; flushed to disk) and one
// rename, so a reader sees either the complete old file or the complete new
// one. The file is never read or written through a symbolic link. Each
// operation opens the directory once (not through a link, and only when it
// belongs to the current user) and works inside it by that descriptor.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kivo/host/session_storage.h"

namespace kivo::cli {

// The start of the temporary files' names.
inline constexpr std::string_view kSessionTempPrefix = "session.tmp.";
// A new temporary file's name, "session.tmp.<pid>.<n>", one the process has
// not given before.
std::string new_session_temp_name();
// Whether `name` is one that `new_session_temp_name` gives (in any process).
bool is_session_temp_name(std::string_view name);

// `path` with its extension replaced by "lock" ("session.json" gives
// "session.lock"; a name without one gets ".lock").
std::string lock_file_path(const std::string& path);

class FileSessionStorage final : public SessionStorage {
 public:
  explicit FileSessionStorage(std::string path);

  boost::asio::awaitable<base::Result<std::optional<base::Bytes>>> read_session_file() override;
  boost::asio::awaitable<base::Result<void>> write_session_file(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<bool> session_file_exists() override;
  boost::asio::awaitable<base::Result<void>> delete_session_file() override;
  std::shared_ptr<SessionLock> session_lock() override { return lock_; }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::shared_ptr<SessionLock> lock_;
};

}  // namespace kivo::cli
