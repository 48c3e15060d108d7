// Failures below the client error: how one HTTP exchange went wrong.
//
// `TransportError` tells the send loop whether a request never left (and may
// go out again on another connection), failed on the wire, or failed for
// good. `SocketErrorKind` classifies the operating system's network failures;
// it decides which failures are retried.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavik {

class SocketErrorKind {
 public:
  enum class Kind : std::uint8_t {
    Unknown,
    Timeout,
    ConnectionReset,
    ApplicationError,
    HostUnreachable,
    NetworkUnreachable,
    AddressInUse,
    ConnectionAborted,
    AlreadyExists,
    AddrNotAvailable,
    NotConnected,
    ConnectionRefused,
    BrokenPipe,
    NotFound,
    NetworkDown,
    PermissionDenied,
    WouldBlock,
    InProgress,
    Interrupted,
    InvalidInput,
    InvalidData,
    WriteZero,
    QuotaExceeded,
    ResourceBusy,
    UnexpectedEof,
    SocketAlreadyConnected,
  };

  constexpr SocketErrorKind(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose
  static SocketErrorKind unknown(std::optional<std::int32_t> os_code) {
    SocketErrorKind k(Kind::Unknown);
    k.os_code_ = os_code;
    return k;
  }

  Kind kind() const { return kind_; }
  // The operating system's error code of an `Unknown` kind, if any.
  std::optional<std::int32_t> os_code() const { return os_code_; }

  // "timed out", "unknown error errno=Some(113)", ...
  std::string text() const;
  // "Timeout", "Unknown(None)", "Unknown(Some(113))".
  std::string debug() const;

  bool operator==(const SocketErrorKind&) const = default;

 private:
  Kind kind_;
  std::optional<std::int32_t> os_code_;
};

// The kind of an errno value (a failed connect, send or lookup).
SocketErrorKind classify_errno(int errno_value);
// The kind of a `getaddrinfo` result code (EAI_*); EAI_SYSTEM takes `errno_value`.
SocketErrorKind classify_getaddrinfo(int eai_code, int errno_value);
// The kind of an error code from the networking library: system errors by
// their errno, name-lookup errors, end of stream; anything else is
// `Unknown` without a code.
SocketErrorKind classify_error_code(const boost::system::error_code& ec);

class TransportError {
 public:
  enum class Variant : std::uint8_t { Busy, Resolve, TcpConnect, TcpSend, Cancelled, Irrecoverable };

  static TransportError busy();
  static TransportError resolve(SocketErrorKind kind);
  static TransportError tcp_connect(SocketErrorKind kind);
  static TransportError tcp_send(SocketErrorKind kind);
  // The request was not sent: the connection was closed, gone or retired.
  static TransportError cancelled(base::Error cause);
  // Any other failure, described by a client error.
  static TransportError irrecoverable(base::Error error);

  Variant variant() const { return variant_; }
  // The socket kind of Resolve, TcpConnect and TcpSend.
  const std::optional<SocketErrorKind>& socket_kind() const { return socket_; }
  // The cause of Cancelled or the client error of Irrecoverable.
  const base::Error* error() const { return error_.get(); }

  // "connection is busy before dispatch", "error during transmission: timed out", ...
  std::string text() const;
  // "Busy", "TcpSend(Timeout)", "Irrecoverable(Error { kind: Send, src: ... })".
  std::string debug() const;

  // This failure as an error value (tagged `TransportError`, message `text()`,
  // cause: the payload error when there is one).
  base::Error to_error() const;

  // The server said it did not process the request (an HTTP/2 stream refused,
  // or one above the last stream of a GOAWAY): it may go out again on another
  // connection whatever its method.
  TransportError unprocessed() &&;
  bool is_unprocessed() const { return unprocessed_; }
  // The connection ended before the whole answer arrived: whether the server
  // acted on the request is unknown, so only a repeatable request goes again.
  TransportError connection_lost() &&;
  bool is_connection_lost() const { return connection_lost_; }
  // The server reset the request's HTTP/2 stream with an error code other
  // than REFUSED_STREAM: as with a lost connection, whether it acted on the
  // request is unknown.
  TransportError stream_reset() &&;
  bool is_stream_reset() const { return stream_reset_; }

 private:
  TransportError(Variant v) : variant_(v) {}
  Variant variant_;
  bool unprocessed_ = false;
  bool connection_lost_ = false;
  bool stream_reset_ = false;
  std::optional<SocketErrorKind> socket_;
  std::shared_ptr<const base::Error> error_;
};

// The older name of the same value in the connection layer.
using ConnectFailure = TransportError;

// What the send loop needs to know about an error of the HTTP/1.1 or HTTP/2
// component, gathered by the code that binds that component.
struct LibraryErrorInfo {
  struct H2Error {
    enum class Form : std::uint8_t { Reset, GoAway, Other } form;
    bool remote;               // initiated by the peer
    std::uint32_t error_code;  // HTTP/2 error code
    base::Error error;         // the protocol error, for the log line
  };
  enum class Category : std::uint8_t { ChannelClosed, Cancelled, BodyAborted, Other };

  std::optional<H2Error> h2_cause;  // the immediate cause, when it is an HTTP/2 protocol error
  Category category = Category::Other;
  bool timed_out = false;  // a time-out anywhere in the chain of causes
  base::Error error;       // the component's error itself
};

// The one place where errors of the HTTP component become transport
// failures (logged under "tavik::transport").
TransportError map_library_error(LibraryErrorInfo info);

}  // namespace tavik
