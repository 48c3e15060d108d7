#include "tavik/error.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <boost/asio/error.hpp>
#include <cerrno>

#include "base/error_text.h"
#include "tavik/transport_error.h"

namespace tavik {
namespace {

using K = SocketErrorKind::Kind;

TEST(ErrorKind, TextsAndNames) {
  struct Case {
    ErrorKind kind;
    std::string_view name, text;
  };
  constexpr Case kCases[] = {
      {ErrorKind::Auth, "Auth", "failed to authenticate"},
      {ErrorKind::Storage, "Storage", "failed to use the store for session data"},
      {ErrorKind::Tls, "Tls", "TLS error"},
      {ErrorKind::Resolve, "Resolve", "failed to resolve host"},
      {ErrorKind::Dial, "Dial", "failed to dial host"},
      {ErrorKind::Connect, "Connect", "failed to connect to host"},
      {ErrorKind::Send, "Send", "failed to send request"},
      {ErrorKind::Closed, "Closed", "connection closed"},
      {ErrorKind::Req, "Req", "error in request"},
      {ErrorKind::Res, "Res", "error in response"},
      {ErrorKind::Other, "Other", "other error"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(error_kind_name(c.kind), c.name);
    EXPECT_EQ(api_error(c.kind).message(), c.text);
  }
}

TEST(ApiError, MessageAndDebugWithAndWithoutSource) {
  base::Error bare = api_error(ErrorKind::Tls);
  EXPECT_EQ(bare.message(), "TLS error");
  EXPECT_EQ(debug_form(bare), "Error { kind: Tls, src: None }");
  EXPECT_EQ(api_error_kind(bare), ErrorKind::Tls);

  base::Error sourced = api_error(ErrorKind::Tls, "bad \"cert\"");
  EXPECT_EQ(sourced.message(), "TLS error: bad \"cert\"");
  EXPECT_EQ(debug_form(sourced), R"(Error { kind: Tls, src: Some("bad \"cert\"") })");
  ASSERT_NE(sourced.cause(), nullptr);
  EXPECT_EQ(sourced.cause()->message(), "bad \"cert\"");
  EXPECT_EQ(base::format_with_causes(sourced), "TLS error: bad \"cert\": bad \"cert\"");
}

TEST(SessionErrors, TextsAndKinds) {
  struct Case {
    base::Error error;
    std::string_view message, debug;
  };
  const Case kCases[] = {
      {session_already_exists_error(), "failed to authenticate: the session already exists",
       "Error { kind: Auth, src: Some(SessionAlreadyExists) }"},
      {duplicated_session_credentials_error(),
       "failed to authenticate: the UID of the session credentials already exists. Only unique UIDs are allowed to "
       "ensure session uniqueness.",
       "Error { kind: Auth, src: Some(DuplicatedSessionCredentials) }"},
      {invalid_session_type_error(),
       "failed to authenticate: the provided session type is not supported for this operation.",
       "Error { kind: Auth, src: Some(InvalidSessionType) }"},
      {api_error(ErrorKind::Other, sdk_version_header_too_large()), "other error: x-qz-sdk-versions exceeds 512 bytes",
       "Error { kind: Other, src: Some(SdkVersionHeaderTooLarge) }"},
      {api_error(ErrorKind::Connect, no_servers_error()), "failed to connect to host: no servers available",
       "Error { kind: Connect, src: Some(NoServers) }"},
      {api_error(ErrorKind::Connect, alpn_error("h3")),
       "failed to connect to host: unsupported ALPN returned by server: Alpn(b\"h3\")",
       "Error { kind: Connect, src: Some(AlpnErr(Alpn(b\"h3\"))) }"},
      {dns_response_error(3, "NXDOMAIN"), "non-zero DNS response code: NXDOMAIN", "ResponseErr(NXDOMAIN)"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(debug_form(c.error), c.debug);
  }
  EXPECT_TRUE(session_already_exists_error().is<SessionAlreadyExists>());
  EXPECT_TRUE(duplicate_uid_error().is<DuplicateUidError>());
  EXPECT_EQ(api_error_kind(invalid_session_type_error()), ErrorKind::Auth);
}

TEST(SocketErrorKind, TextsAndDebugForms) {
  struct Case {
    SocketErrorKind kind;
    std::string_view text, debug;
  };
  const Case kCases[] = {
      {SocketErrorKind::unknown(std::nullopt), "unknown error errno=None", "Unknown(None)"},
      {SocketErrorKind::unknown(113), "unknown error errno=Some(113)", "Unknown(Some(113))"},
      {K::Timeout, "timed out", "Timeout"},
      {K::ConnectionReset, "connection reset by peer", "ConnectionReset"},
      {K::ApplicationError, "application error", "ApplicationError"},
      {K::HostUnreachable, "host unreachable", "HostUnreachable"},
      {K::NetworkUnreachable, "network is unreachable", "NetworkUnreachable"},
      {K::AddressInUse, "address already in use", "AddressInUse"},
      {K::ConnectionAborted, "connection aborted", "ConnectionAborted"},
      {K::AlreadyExists, "entity already exists", "AlreadyExists"},
      {K::AddrNotAvailable, "address not available", "AddrNotAvailable"},
      {K::NotConnected, "not connected", "NotConnected"},
      {K::ConnectionRefused, "connection has been refused", "ConnectionRefused"},
      {K::BrokenPipe, "broken pipe", "BrokenPipe"},
      {K::NotFound, "entity not found", "NotFound"},
      {K::NetworkDown, "system's network is down", "NetworkDown"},
      {K::PermissionDenied, "permission denied", "PermissionDenied"},
      {K::WouldBlock, "would have blocked", "WouldBlock"},
      {K::InProgress, "in progress", "InProgress"},
      {K::Interrupted, "interrupted", "Interrupted"},
      {K::InvalidInput, "a parameter was incorrect", "InvalidInput"},
      {K::InvalidData, "data is not valid", "InvalidData"},
      {K::WriteZero, "unallowed partial write", "WriteZero"},
      {K::QuotaExceeded, "quota exceeded", "QuotaExceeded"},
      {K::ResourceBusy, "resource is busy", "ResourceBusy"},
      {K::UnexpectedEof, "unexpected end of file", "UnexpectedEof"},
      {K::SocketAlreadyConnected, "socket already connected", "SocketAlreadyConnected"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.kind.text(), c.text);
    EXPECT_EQ(c.kind.debug(), c.debug);
  }
}

TEST(SocketErrorKind, ClassifiesErrno) {
  struct Case {
    int errno_value;
    SocketErrorKind want;
  };
  const Case kCases[] = {
      {ECONNREFUSED, K::ConnectionRefused},
      {ETIMEDOUT, K::Timeout},
      {ECONNRESET, K::ConnectionReset},
      {ECONNABORTED, K::ConnectionAborted},
      {EHOSTUNREACH, K::HostUnreachable},
      {ENETUNREACH, K::NetworkUnreachable},
      {ENETDOWN, K::NetworkDown},
      {EPIPE, K::BrokenPipe},
      {ENOTCONN, K::NotConnected},
      {EISCONN, K::SocketAlreadyConnected},
      {EADDRINUSE, K::AddressInUse},
      {EADDRNOTAVAIL, K::AddrNotAvailable},
      {EACCES, K::PermissionDenied},
      {EPERM, K::PermissionDenied},
      {EAGAIN, K::WouldBlock},
      {EINPROGRESS, K::InProgress},
      {EINTR, K::Interrupted},
      {EDQUOT, K::QuotaExceeded},
      {EBUSY, K::ResourceBusy},
      {ENOENT, K::NotFound},
      {EEXIST, K::AlreadyExists},
      {EINVAL, K::InvalidInput},
      {EPROTO, SocketErrorKind::unknown(EPROTO)},
  };
  for (const Case& c : kCases) EXPECT_EQ(classify_errno(c.errno_value), c.want) << c.errno_value;

  EXPECT_EQ(classify_getaddrinfo(EAI_NONAME, 0), SocketErrorKind(K::NotFound));
  EXPECT_EQ(classify_getaddrinfo(EAI_SYSTEM, ECONNREFUSED), SocketErrorKind(K::ConnectionRefused));
  EXPECT_EQ(classify_getaddrinfo(EAI_FAIL, 0), SocketErrorKind::unknown(std::nullopt));

  namespace ae = boost::asio::error;
  EXPECT_EQ(classify_error_code(make_error_code(ae::connection_refused)), SocketErrorKind(K::ConnectionRefused));
  EXPECT_EQ(classify_error_code(make_error_code(ae::host_not_found)), SocketErrorKind(K::NotFound));
  EXPECT_EQ(classify_error_code(make_error_code(ae::eof)), SocketErrorKind(K::UnexpectedEof));
  EXPECT_EQ(classify_error_code(make_error_code(ae::operation_aborted)), SocketErrorKind::unknown(ECANCELED));
  EXPECT_EQ(classify_error_code(make_error_code(ae::service_not_found)), SocketErrorKind::unknown(std::nullopt));
}

TEST(TransportError, TextsAndDebugForms) {
  struct Case {
    TransportError error;
    std::string_view text, debug;
  };
  const Case kCases[] = {
      {TransportError::busy(), "connection is busy before dispatch", "Busy"},
      {TransportError::resolve(K::NotFound), "error resolving destination: entity not found", "Resolve(NotFound)"},
      {TransportError::tcp_connect(SocketErrorKind::unknown(std::nullopt)),
       "error while connecting to destination: unknown error errno=None", "TcpConnect(Unknown(None))"},
      {TransportError::tcp_send(K::Timeout), "error during transmission: timed out", "TcpSend(Timeout)"},
      {TransportError::cancelled(base::Error("connection closed")),
       "a task was cancelled before sending to the wire: connection closed", "Cancelled(\"connection closed\")"},
      {TransportError::irrecoverable(api_error(ErrorKind::Connect, "failing to connect to proxy")),
       "failed to connect to host: failing to connect to proxy",
       "Irrecoverable(Error { kind: Connect, src: Some(\"failing to connect to proxy\") })"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
    base::Error as_error = c.error.to_error();
    EXPECT_EQ(as_error.message(), c.text);
    EXPECT_TRUE(as_error.is<TransportError>());
  }
}

LibraryErrorInfo::H2Error h2(LibraryErrorInfo::H2Error::Form form, bool remote, std::uint32_t code) {
  return {form, remote, code, base::Error("stream error")};
}

TEST(MapLibraryError, FollowsTheRulesInOrder) {
  using Form = LibraryErrorInfo::H2Error::Form;
  using Cat = LibraryErrorInfo::Category;
  struct Case {
    std::string_view name;
    std::optional<LibraryErrorInfo::H2Error> h2_cause;
    Cat category;
    bool timed_out;
    std::string_view want_debug;
  };
  const Case kCases[] = {
      {"RefusedStreamByPeer", h2(Form::Reset, true, 0x7), Cat::Other, false, "TcpSend(ConnectionReset)"},
      {"GoAwayNoErrorByPeer", h2(Form::GoAway, true, 0x0), Cat::Other, false, "TcpSend(ConnectionReset)"},
      {"GoAwayOtherCode", h2(Form::GoAway, true, 0x2), Cat::Other, false,
       "Irrecoverable(Error { kind: Send, src: Some(\"library failure\") })"},
      {"GoAwayByUs", h2(Form::GoAway, false, 0x0), Cat::Other, false,
       "Irrecoverable(Error { kind: Send, src: Some(\"library failure\") })"},
      {"ResetCancel", h2(Form::Reset, true, 0x8), Cat::Other, false,
       "Irrecoverable(Error { kind: Send, src: Some(\"library failure\") })"},
      {"ChannelClosedBeatsTimeout", std::nullopt, Cat::ChannelClosed, true, "TcpSend(BrokenPipe)"},
      {"TimedOut", std::nullopt, Cat::Other, true, "TcpSend(Timeout)"},
      {"H2ThenTimeout", h2(Form::Other, true, 0x1), Cat::Other, true, "TcpSend(Timeout)"},
      {"Cancelled", std::nullopt, Cat::Cancelled, false, "TcpSend(Interrupted)"},
      {"BodyAborted", std::nullopt, Cat::BodyAborted, false, "TcpSend(Interrupted)"},
      {"Other", std::nullopt, Cat::Other, false, "Irrecoverable(Error { kind: Send, src: Some(\"library failure\") })"},
  };
  for (const Case& c : kCases) {
    LibraryErrorInfo info{c.h2_cause, c.category, c.timed_out, base::Error("library failure")};
    EXPECT_EQ(map_library_error(std::move(info)).debug(), c.want_debug) << c.name;
  }
}

TEST(IntoApiError, PassesThroughConnectAndNoServersAndWrapsTheRest) {
  base::Error connect = api_error(ErrorKind::Connect, "failing to connect to proxy");
  base::Error passed = into_api_error({TransportError::irrecoverable(connect)});
  EXPECT_EQ(debug_form(passed), debug_form(connect));

  base::Error no_servers = api_error(ErrorKind::Send, no_servers_error());
  EXPECT_EQ(into_api_error({TransportError::irrecoverable(no_servers)}).message(),
            "failed to send request: no servers available");
  // The NoServers error one level deeper (the source's own source).
  base::Error deeper = api_error(ErrorKind::Other, api_error(ErrorKind::Send, no_servers_error()));
  EXPECT_EQ(debug_form(into_api_error({TransportError::irrecoverable(deeper)})), debug_form(deeper));

  base::Error send = api_error(ErrorKind::Send, base::Error("broken pipe"));
  base::Error wrapped = into_api_error({TransportError::irrecoverable(send)});
  EXPECT_EQ(wrapped.message(), "failed to authenticate: auth layer: failed to send request: broken pipe");
  EXPECT_EQ(api_error_kind(wrapped), ErrorKind::Auth);
  EXPECT_TRUE(wrapped.is<AuthLayerError>());

  EXPECT_EQ(into_api_error({AuthError{AuthError::Kind::Session, std::nullopt}}).message(),
            "failed to authenticate: non-existent session");
  EXPECT_EQ(into_api_error({AuthError{AuthError::Kind::Refresh, base::Error("401")}}).message(),
            "failed to authenticate: refresh failed");
  EXPECT_EQ(into_api_error({TransportError::tcp_send(K::Timeout)}).message(),
            "failed to authenticate: auth layer: error during transmission: timed out");
  EXPECT_EQ(into_api_error({AuthLayerError::StoreState{base::Error("store gone")}}).message(),
            "failed to authenticate: auth layer: store gone");
}

}  // namespace
}  // namespace tavik
