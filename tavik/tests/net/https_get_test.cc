// The plain HTTPS GET against the local servers: answers, redirects, the body
// cap, the time limit, the proxy of HTTPS_PROXY with NO_PROXY, and the
// failures of each step of the connection.
#include "tavik/https_get.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "base/error_text.h"
#include "internal.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;

// On POSIX systems variable names differ by case, so unsetting HTTPS_PROXY would leave an
// inherited https_proxy in force. That is why both spellings of each name are listed.
constexpr const char* kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};

// Each test trusts the local servers' authority through SSL_CERT_FILE, as a
// download trusts the roots of OpenSSL's default locations, and starts
// without proxy settings.
class HttpsGet : public ::testing::Test {
 protected:
  // Runs before each test of the fixtures below, since the parameterized suites derive from this
  // class too.
  void SetUp() override {
    // setenv copies the path and replaces any inherited value. TearDown leaves the variable alone,
    // so a test that points it elsewhere relies on this line to put it right for the next one.
    setenv("SSL_CERT_FILE", testing::pki().ca_pem.c_str(), 1);
    clear_proxy_variables();
  }
  // Clearing after the test as well as before keeps a proxy set by one test away from later tests
  // in the same process.
  void TearDown() override { clear_proxy_variables(); }
  static void clear_proxy_variables() {
    for (const char* name : kProxyVariables) unsetenv(name);
  }
};

std::string script_url(std::string_view path, int port = 0) {
  return "https://127.0.0.1:" + std::to_string(port != 0 ? port : testing::script_server().h1) + std::string(path);
}

// Blocks the test thread until the download has ended, so callbacks in the options may refer to
// locals of the calling test.
base::Result<HttpGetResponse> get(std::string url, HttpGetOptions options = {}) {
  return testing::run_on_strand(https_get(std::move(url), std::move(options)));
}

std::string text_of(const base::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Both expected sizes are taken from the expected body, so a case has no separate length to keep
// in step.
struct AnswerCase {
  std::string name;
  std::string path;
  unsigned status;
  std::string body;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// its type. Without it a failing case would be printed as raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class HttpsGetAnswers : public HttpsGet, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(HttpsGetAnswers, StatusAndBody) {
  const AnswerCase& c = GetParam();
  auto got = get(script_url(c.path));
  ASSERT_TRUE(got) << base::format_with_causes(got.error());
  EXPECT_EQ(got->status, c.status);
  EXPECT_EQ(text_of(got->body), c.body);
  // The sizes must belong to the final answer and not to a redirect on the way: "/redirect/5" has
  // to report 7, the length of "arrived".
  EXPECT_EQ(got->body_size, c.body.size());
  EXPECT_EQ(got->content_length, c.body.size());
}

// The cases hold paths without a port; the test body adds it. Listing the tests therefore starts
// no server.
INSTANTIATE_TEST_SUITE_P(Cases, HttpsGetAnswers,
                         ::testing::Values(AnswerCase{"Ok", "/ok", 200, "ok"},
                                           // An error status is an answer: the caller judges it.
                                           AnswerCase{"ErrorStatus", "/status/404", 404, "status body"},
                                           AnswerCase{"FiveRedirects", "/redirect/5", 200, "arrived"}),
                         [](const auto& info) { return info.param.name; });

struct FailureCase {
  std::string name;
  // A path on the script server's HTTP/1.1 port, or a whole address.
  std::string url;
  HttpGetOptions options;
  std::string error;  // the message and its causes; a trailing "*" matches any rest
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class HttpsGetFailures : public HttpsGet, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HttpsGetFailures, Error) {
  const FailureCase& c = GetParam();
  // An address without a leading "/" goes through unchanged, which lets malformed input such as
  // "no address" reach https_get as written.
  std::string url = c.url.starts_with("/") ? script_url(c.url) : c.url;
  std::string expected = c.error;
  auto got = get(url, c.options);
  ASSERT_FALSE(got);
  std::string text = base::format_with_causes(got.error());
  // The star is removed before the comparison, so "Failed to read the response body: *" pins the
  // message and leaves the wording of its cause open. Texts without a star must match in full.
  if (expected.ends_with("*")) {
    expected.pop_back();
    EXPECT_TRUE(text.starts_with(expected)) << text;
  } else {
    EXPECT_EQ(text, expected);
  }
}

HttpGetOptions capped(std::uint64_t max) {
  HttpGetOptions options;
  options.max_body_bytes = max;
  return options;
}

HttpGetOptions limited(std::chrono::steady_clock::duration limit) {
  HttpGetOptions options;
  options.time_limit = limit;
  return options;
}

// Several cases sit right at a limit. "/ok" has 2 bytes against a cap of 1, and six redirects fail
// where FiveRedirects above succeeds with five. SilentServer lowers the time limit to 300 ms so
// that the stalled answer ends the test soon.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsGetFailures,
    ::testing::Values(
        FailureCase{"PlainHttpAddress", "http://127.0.0.1/ok", {}, "Invalid download address http://127.0.0.1/ok"},
        FailureCase{"NotAnAddress", "no address", {}, "Invalid download address no address"},
        // Announced and counted alike.
        FailureCase{"BodyOverTheCap", "/ok", capped(1), "Response body too large (2 bytes, max 1)"},
        FailureCase{"SixRedirects", "/redirect/6", {}, "Too many redirects"},
        FailureCase{"CutBody", "/cut", {}, "Failed to read the response body: *"},
        FailureCase{"SilentServer", "/stall", limited(300ms), "Download timed out"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpsGet, UntrustedCertificateIsRefused) {
  // Neither the local authority nor any root: the roots are read anew for
  // each download.
  setenv("SSL_CERT_FILE", "/nonexistent/roots.pem", 1);
  // OpenSSL's default locations are a file and a directory of certificates, so both have to point
  // nowhere to leave the root store empty.
  setenv("SSL_CERT_DIR", "/nonexistent", 1);
  auto got = get(script_url("/ok"));
  // Restored before the first assertion, because a failing ASSERT returns at once. SetUp resets
  // SSL_CERT_FILE but not this variable, so later tests would inherit it.
  unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::format_with_causes(got.error()).starts_with("TLS failure with 127.0.0.1: "))
      << base::format_with_causes(got.error());
}

TEST_F(HttpsGet, RefusedConnectionNamesTheHost) {
  // The port has no listener, so the connection fails before TLS begins. The check below compares
  // a prefix, as the system's own reason follows the host.
  auto got = get(script_url("/ok", testing::free_port()));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::format_with_causes(got.error()).starts_with("Failed to connect to 127.0.0.1: "))
      << base::format_with_causes(got.error());
}

TEST_F(HttpsGet, SinkTakesTheBodyAndProgressCountsIt) {
  std::string sunk;
  std::vector<std::uint64_t> seen;
  std::optional<std::uint64_t> announced;
  HttpGetOptions options;
  // The body may come in one piece or several, so the sink appends. The return type is spelled out
  // because `return {}` gives the compiler nothing to deduce it from.
  options.sink = [&sunk](std::span<const std::uint8_t> piece) -> base::Result<void> {
    sunk.append(piece.begin(), piece.end());
    return {};
  };
  options.progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    seen.push_back(received);
    // Overwritten on each call, so the final check sees the total given with the last progress
    // report.
    announced = total;
  };
  auto got = get(script_url("/ok"), std::move(options));
  ASSERT_TRUE(got) << base::format_with_causes(got.error());
  EXPECT_EQ(sunk, "ok");
  // With a sink the result carries no copy of the body, while body_size still counts the bytes
  // that went through.
  EXPECT_TRUE(got->body.empty());
  EXPECT_EQ(got->body_size, 2u);
  ASSERT_FALSE(seen.empty());
  // Only the last count is fixed: how many reports come before it depends on how the body was
  // split.
  EXPECT_EQ(seen.back(), 2u);
  // An empty optional compares unequal to 2, so this also fails when no total was announced.
  EXPECT_EQ(announced, 2u);
}

TEST_F(HttpsGet, SinkErrorStopsTheDownload) {
  HttpGetOptions options;
  // The sink's own error must come back as the whole text: the exact comparison below leaves no
  // room for a message wrapped around it.
  options.sink = [](std::span<const std::uint8_t>) -> base::Result<void> { return base::fail("disk full"); };
  auto got = get(script_url("/ok"), std::move(options));
  ASSERT_FALSE(got);
  EXPECT_EQ(base::format_with_causes(got.error()), "disk full");
}

// The tinyproxy ports are known only at run time, so a case names the proxy by a word that the
// test body turns into an address.
struct ProxyCase {
  std::string name;
  std::string variable;  // HTTPS_PROXY or https_proxy
  std::string proxy;     // "open", "auth" (every CONNECT refused with 407) or a whole address
  std::string no_proxy;
  std::string error;  // empty: the download succeeds
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class HttpsGetProxies : public HttpsGet, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(HttpsGetProxies, Route) {
  const ProxyCase& c = GetParam();
  if (!testing::have_program("/usr/bin/tinyproxy")) FAIL() << "tinyproxy is not installed";
  std::string proxy = c.proxy;
  // Other values are used as they stand, which lets the TlsProxy case supply an https address.
  if (proxy == "open" || proxy == "auth") {
    proxy = "http://127.0.0.1:" + std::to_string(testing::tinyproxy(proxy == "auth"));
  }
  setenv(c.variable.c_str(), proxy.c_str(), 1);
  // NO_PROXY stays unset when the case has no exclusion; SetUp has already removed any inherited
  // value.
  if (!c.no_proxy.empty()) setenv("NO_PROXY", c.no_proxy.c_str(), 1);
  auto got = get(script_url("/ok"));
  if (c.error.empty()) {
    ASSERT_TRUE(got) << base::format_with_causes(got.error());
    EXPECT_EQ(text_of(got->body), "ok");
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(base::format_with_causes(got.error()), c.error);
  }
}

// LowerCaseVariable uses the refusing proxy because the 407 proves that the variable was read: a
// direct download would have succeeded. ExcludedHost turns this round, since success there means
// the proxy was passed by. TlsProxy expects the scheme to be named as the reason, not a failed
// connection to port 1.
INSTANTIATE_TEST_SUITE_P(Cases, HttpsGetProxies,
                         ::testing::Values(ProxyCase{"Tunnel", "HTTPS_PROXY", "open", "", ""},
                                           ProxyCase{"RefusedTunnel", "HTTPS_PROXY", "auth", "",
                                                     "The proxy refused the tunnel with status 407"},
                                           ProxyCase{"LowerCaseVariable", "https_proxy", "auth", "",
                                                     "The proxy refused the tunnel with status 407"},
                                           // The excluded host is reached directly, past the refusing proxy.
                                           ProxyCase{"ExcludedHost", "HTTPS_PROXY", "auth", "127.0.0.1", ""},
                                           ProxyCase{"TlsProxy", "HTTPS_PROXY", "https://127.0.0.1:1", "",
                                                     "Only plain-HTTP proxies are supported"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavik
