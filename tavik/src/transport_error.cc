#include "tavik/transport_error.h"

#include <fmt/format.h>
#include <netdb.h>

#include <array>
#include <boost/asio/error.hpp>
#include <cerrno>

#include "base/error_text.h"
#include "base/log.h"
#include "tavik/error.h"

namespace tavik {

namespace {

struct KindInfo {
  std::string_view name;
  std::string_view text;
};

// In the order of SocketErrorKind::Kind.
constexpr std::array<KindInfo, 26> kSocketKinds = {{
    {"Unknown", "unknown error errno="},
    {"Timeout", "timed out"},
    {"ConnectionReset", "connection reset by peer"},
    {"ApplicationError", "application error"},
    {"HostUnreachable", "host unreachable"},
    {"NetworkUnreachable", "network is unreachable"},
    {"AddressInUse", "address already in use"},
    {"ConnectionAborted", "connection aborted"},
    {"AlreadyExists", "entity already exists"},
    {"AddrNotAvailable", "address not available"},
    {"NotConnected", "not connected"},
    {"ConnectionRefused", "connection has been refused"},
    {"BrokenPipe", "broken pipe"},
    {"NotFound", "entity not found"},
    {"NetworkDown", "system's network is down"},
    {"PermissionDenied", "permission denied"},
    {"WouldBlock", "would have blocked"},
    {"InProgress", "in progress"},
    {"Interrupted", "interrupted"},
    {"InvalidInput", "a parameter was incorrect"},
    {"InvalidData", "data is not valid"},
    {"WriteZero", "unallowed partial write"},
    {"QuotaExceeded", "quota exceeded"},
    {"ResourceBusy", "resource is busy"},
    {"UnexpectedEof", "unexpected end of file"},
    {"SocketAlreadyConnected", "socket already connected"},
}};

std::string optional_code(std::optional<std::int32_t> code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

constexpr std::string_view kTarget = "tavik::transport";

}  // namespace

std::string SocketErrorKind::text() const {
  const KindInfo& info = kSocketKinds[static_cast<std::size_t>(kind_)];
  if (kind_ == Kind::Unknown) return std::string(info.text) + optional_code(os_code_);
  return std::string(info.text);
}

std::string SocketErrorKind::debug() const {
  const KindInfo& info = kSocketKinds[static_cast<std::size_t>(kind_)];
  if (kind_ == Kind::Unknown) return fmt::format("Unknown({})", optional_code(os_code_));
  return std::string(info.name);
}

SocketErrorKind classify_errno(int e) {
  using K = SocketErrorKind::Kind;
  switch (e) {
    case ENOENT:
      return K::NotFound;
    case EACCES:
    case EPERM:
      return K::PermissionDenied;
    case ECONNREFUSED:
      return K::ConnectionRefused;
    case ECONNRESET:
      return K::ConnectionReset;
    case EHOSTUNREACH:
      return K::HostUnreachable;
    case ENETUNREACH:
      return K::NetworkUnreachable;
    case ECONNABORTED:
      return K::ConnectionAborted;
    case ENOTCONN:
      return K::NotConnected;
    case EADDRINUSE:
      return K::AddressInUse;
    case EADDRNOTAVAIL:
      return K::AddrNotAvailable;
    case ENETDOWN:
      return K::NetworkDown;
    case EPIPE:
      return K::BrokenPipe;
    case EEXIST:
      return K::AlreadyExists;
    case EAGAIN:
      return K::WouldBlock;
    case EINPROGRESS:
      return K::InProgress;
    case EINVAL:
      return K::InvalidInput;
    case ETIMEDOUT:
      return K::Timeout;
    case EDQUOT:
      return K::QuotaExceeded;
    case EBUSY:
      return K::ResourceBusy;
    case EINTR:
      return K::Interrupted;
    case EISCONN:
      return K::SocketAlreadyConnected;
    default:
      return SocketErrorKind::unknown(e);
  }
}

SocketErrorKind classify_getaddrinfo(int eai, int errno_value) {
  switch (eai) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return SocketErrorKind::Kind::NotFound;
    case EAI_SYSTEM:
      return classify_errno(errno_value);
    default:
      return SocketErrorKind::unknown(std::nullopt);
  }
}

SocketErrorKind classify_error_code(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return classify_errno(ec.value());
  }
  if (ec.category() == error::get_netdb_category()) {
    if (ec == error::host_not_found || ec == error::no_data) return SocketErrorKind::Kind::NotFound;
    return SocketErrorKind::unknown(std::nullopt);
  }
  if (ec.category() == error::get_misc_category() && ec == error::eof) return SocketErrorKind::Kind::UnexpectedEof;
  return SocketErrorKind::unknown(std::nullopt);
}

TransportError TransportError::busy() { return TransportError(Variant::Busy); }

TransportError TransportError::resolve(SocketErrorKind kind) {
  TransportError t(Variant::Resolve);
  t.socket_ = kind;
  return t;
}

TransportError TransportError::tcp_connect(SocketErrorKind kind) {
  TransportError t(Variant::TcpConnect);
  t.socket_ = kind;
  return t;
}

TransportError TransportError::tcp_send(SocketErrorKind kind) {
  TransportError t(Variant::TcpSend);
  t.socket_ = kind;
  return t;
}

TransportError TransportError::cancelled(base::Error cause) {
  TransportError t(Variant::Cancelled);
  t.error_ = std::make_shared<const base::Error>(std::move(cause));
  return t;
}

TransportError TransportError::irrecoverable(base::Error error) {
  TransportError t(Variant::Irrecoverable);
  t.error_ = std::make_shared<const base::Error>(std::move(error));
  return t;
}

TransportError TransportError::unprocessed() && {
  unprocessed_ = true;
  return std::move(*this);
}

TransportError TransportError::connection_lost() && {
  connection_lost_ = true;
  return std::move(*this);
}

TransportError TransportError::stream_reset() && {
  stream_reset_ = true;
  return std::move(*this);
}

std::string TransportError::text() const {
  switch (variant_) {
    case Variant::Busy:
      return "connection is busy before dispatch";
    case Variant::Resolve:
      return "error resolving destination: " + socket_->text();
    case Variant::TcpConnect:
      return "error while connecting to destination: " + socket_->text();
    case Variant::TcpSend:
      return "error during transmission: " + socket_->text();
    case Variant::Cancelled:
      return "a task was cancelled before sending to the wire: " + error_->message();
    case Variant::Irrecoverable:
      return error_->message();
  }
  return {};
}

std::string TransportError::debug() const {
  switch (variant_) {
    case Variant::Busy:
      return "Busy";
    case Variant::Resolve:
      return "Resolve(" + socket_->debug() + ")";
    case Variant::TcpConnect:
      return "TcpConnect(" + socket_->debug() + ")";
    case Variant::TcpSend:
      return "TcpSend(" + socket_->debug() + ")";
    case Variant::Cancelled:
      return "Cancelled(" + debug_form(*error_) + ")";
    case Variant::Irrecoverable:
      return "Irrecoverable(" + debug_form(*error_) + ")";
  }
  return {};
}

base::Error TransportError::to_error() const {
  switch (variant_) {
    case Variant::Cancelled:
      return base::Error(*error_).context_of(*this, text());
    case Variant::Irrecoverable:
      // Transparent: the same message and the same causes as the client error.
      if (error_->cause() != nullptr) return base::Error(*error_->cause()).context_of(*this, text());
      return base::Error::of(*this, text());
    default:
      return base::Error::of(*this, text());
  }
}

TransportError map_library_error(LibraryErrorInfo info) {
  if (info.h2_cause) {
    const auto& h2 = *info.h2_cause;
    LOG_WARN(kTarget, "h2 error: {}", base::format_with_causes(h2.error));
    constexpr std::uint32_t kNoError = 0x0;
    constexpr std::uint32_t kRefusedStream = 0x7;
    bool refused =
        h2.remote && ((h2.form == LibraryErrorInfo::H2Error::Form::Reset && h2.error_code == kRefusedStream) ||
                      (h2.form == LibraryErrorInfo::H2Error::Form::GoAway && h2.error_code == kNoError));
    if (refused) return TransportError::tcp_send(SocketErrorKind::Kind::ConnectionReset);
  }
  if (info.category == LibraryErrorInfo::Category::ChannelClosed) {
    LOG_INFO(kTarget, "sender channel was closed");
    return TransportError::tcp_send(SocketErrorKind::Kind::BrokenPipe);
  }
  if (info.timed_out) {
    LOG_INFO(kTarget, "network operation timed out");
    return TransportError::tcp_send(SocketErrorKind::Kind::Timeout);
  }
  if (info.category == LibraryErrorInfo::Category::Cancelled ||
      info.category == LibraryErrorInfo::Category::BodyAborted) {
    return TransportError::tcp_send(SocketErrorKind::Kind::Interrupted);
  }
  return TransportError::irrecoverable(api_error(ErrorKind::Send, std::move(info.error)));
}

}  // namespace tavik
