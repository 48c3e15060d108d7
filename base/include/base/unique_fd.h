// A file descriptor closed when its holder goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace base {

// Owns one descriptor (or none, -1) and closes it at the end of its life. A
// failed close is passed over: where writes through it matter, the writer
// syncs them, and checks the sync, before the descriptor goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) (void)::close(std::exchange(fd_, -1));
  }
  // Hands the descriptor on: it is no longer closed here.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace base
