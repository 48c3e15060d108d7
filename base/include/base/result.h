// Errors as values.
//
// `Result<T>` is a `std::expected<T, Error>`. An `Error` carries a message, an
// optional cause (the chain) and an optional typed payload. The payload's type
// is the error's tag: a caller asks `error.is<SessionInvalidatedError>()` or
// `error.find<ApiError>()` over the whole chain, never compares texts.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error tagged with `payload`'s type, carrying the value.
  template <class T>
  [[nodiscard]] static Error of(T payload, std::string message) {
    Error e(std::move(message));
    e.payload_ = std::make_shared<std::any>(std::move(payload));
    return e;
  }

  // Wraps this error as the cause of a new error with `message`.
  [[nodiscard]] Error context(std::string message) && {
    Error outer(std::move(message));
    outer.cause_ = std::make_shared<Error>(std::move(*this));
    return outer;
  }
  [[nodiscard]] Error context(std::string message) const& { return Error(*this).context(std::move(message)); }

  // Wraps this error as the cause of a new tagged error.
  template <class T>
  [[nodiscard]] Error context_of(T payload, std::string message) && {
    Error outer = of(std::move(payload), std::move(message));
    outer.cause_ = std::make_shared<Error>(std::move(*this));
    return outer;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The payload of this error alone, if it is a T.
  template <class T>
  const T* payload() const {
    return payload_ ? std::any_cast<T>(payload_.get()) : nullptr;
  }

  // The first payload of type T in the chain, outermost first.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* p = e->payload<T>()) return p;
    }
    return nullptr;
  }

  // Whether any error in the chain is tagged T.
  template <class T>
  bool is() const {
    return find<T>() != nullptr;
  }

  // Messages of the causes, outermost first (this error's own message excluded).
  std::vector<std::string> cause_messages() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<std::any> payload_;
};

// `std::expected<T, Error>` with its whole interface, marked [[nodiscard]]:
// a call whose result is dropped does not build (the project's targets turn
// the warning into an error), so that no error is lost unseen; a caller that
// has nothing to do about one says so with a cast to void and a comment.
// (g++ 12 misses a bare `co_await f();` and a drop inside a system header's macro such as EXPECT_THROW; clang sees
// both by type, and `make test` runs it over the libraries (the fuzz build) and the tests (tests/awaited_results).)
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Expected = std::expected<T, Error>;

 public:
  using Expected::Expected;
  using Expected::operator=;

  Result() = default;
  // From the plain std::expected of the same types.
  Result(const Expected& other) : Expected(other) {}
  Result(Expected&& other) : Expected(std::move(other)) {}
};

// Shorthand for the failing branch: `return fail("Invalid reference");`
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

template <class T>
[[nodiscard]] std::unexpected<Error> fail_of(T payload, std::string message) {
  return std::unexpected(Error::of(std::move(payload), std::move(message)));
}

// Adds a context message to the error of `r`, if any.
template <class T>
[[nodiscard]] Result<T> with_context(Result<T> r, std::string message) {
  if (!r) return std::unexpected(std::move(r.error()).context(std::move(message)));
  return r;
}

// The report of a failed command, as printed on standard error:
// "Error: <message>" and, when there are causes, a blank line, "Caused by:"
// and one line per cause (indented by four spaces for a single cause,
// numbered from 0 in a right-aligned field of five otherwise). Ends with "\n".
std::string format_error_report(const Error& error);

}  // namespace base

// Propagates the error of a Result-returning expression, else yields its value.
#define KIVO_TRY(expr)                                                        \
  ({                                                                          \
    auto _kivo_r = (expr);                                                    \
    if (!_kivo_r) return std::unexpected(std::move(_kivo_r.error()));         \
    std::move(*_kivo_r);                                                      \
  })

// The same inside a coroutine.
#define KIVO_CO_TRY(expr)                                                     \
  ({                                                                          \
    auto _kivo_r = (expr);                                                    \
    if (!_kivo_r) co_return std::unexpected(std::move(_kivo_r.error()));      \
    std::move(*_kivo_r);                                                      \
  })
