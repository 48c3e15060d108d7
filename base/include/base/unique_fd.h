// A file descriptor closed when its holder goes.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

// The sanitizer builds (the tests' and the fuzzers') stop on a descriptor
// closed twice; a release build passes over it.
#if defined(__SANITIZE_ADDRESS__)
#define KIVO_STOP_ON_DOUBLE_CLOSE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_STOP_ON_DOUBLE_CLOSE 1
#endif
#endif

namespace base {

// Owns one descriptor (or none, -1) and closes it at the end of its life. A
// failed close is passed over: where writes through it matter, the writer
// syncs them, and checks the sync, before the descriptor goes. A close that
// fails with EBADF is another matter: the descriptor was closed already
// behind the holder's back, and the number may by now name another file of
// the process. That is a fault of the program, which the sanitizer builds
// stop on.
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
    if (fd_ < 0) return;
    if (::close(std::exchange(fd_, -1)) != 0 && errno == EBADF) closed_twice();
  }
  // Holds `fd` instead, closing the one held before.
  void reset(int fd) {
    reset();
    fd_ = fd;
  }
  // Hands the descriptor on: it is no longer closed here.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  static void closed_twice() {
#ifdef KIVO_STOP_ON_DOUBLE_CLOSE
    std::abort();
#endif
  }

  int fd_ = -1;
};

}  // namespace base
