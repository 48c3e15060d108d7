// Local servers for the transport tests: per-run certificates made with the
// openssl tool, and nginx, nghttpd, tinyproxy, stunnel and the script server
// (tests/servers/script_server.py), each started on 127.0.0.1 (the script
// server also on ::1 when the machine has it) when a test first needs it and
// stopped when the test process ends. The server certificate names
// localhost, 127.0.0.1 and ::1.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/runtime.h"
#include "tavik/client/client.h"
#include "tavik/env/env.h"

namespace tavik::testing {

struct Pki {
  std::string dir;
  std::string ca_pem, cert_pem, key_pem;
  base::Bytes ca_der;
  std::string spki_pin;  // base64 SHA-256 of the server key's SubjectPublicKeyInfo
};
const Pki& pki();

// A port nothing listens on right now.
int free_port();
// Whether a program is installed (else the test is skipped with that reason).
bool have_program(const std::string& path);

// Whether this machine has the IPv6 loopback address ::1.
bool have_ipv6_loopback();

struct ScriptPorts {
  int h2 = 0;     // TLS, ALPN prefers h2
  int h1 = 0;     // TLS, ALPN http/1.1 only
  int none = 0;   // TLS without ALPN
  int plain = 0;  // plain TCP
  // The same as h2 and h1 on ::1; 0 without IPv6 loopback.
  int h2_v6 = 0;
  int h1_v6 = 0;
};
// The script server with a DNS zone for its DNS-over-HTTPS answers.
const ScriptPorts& script_server();

struct NginxPorts {
  int h2 = 0;  // TLS, HTTP/2 and HTTP/1.1
  int h1 = 0;  // TLS, HTTP/1.1 only
  std::string access_log;
};
const NginxPorts& nginx();

// nghttpd serving a directory with big.bin (kBigFileSize bytes, byte i = i % 251).
inline constexpr std::size_t kBigFileSize = 9 * 1024 * 1024 + 17;
int nghttpd();

// tinyproxy: open, or requiring proxy authentication (every CONNECT gets 407).
int tinyproxy(bool require_auth);
// stunnel terminating TLS in front of `target_port`.
int stunnel(int target_port);

// How many requests nginx's access log holds now.
std::size_t nginx_logged_requests();
// The number of distinct connections in nginx's access log, once it holds at
// least `requests` requests: nginx writes a request's line after its answer
// has gone, so the answer alone does not say the line is there.
std::size_t nginx_connection_count(std::size_t requests);

// Stderr goes to a file for the whole test process; this reads what was
// written since the mark.
class LogCapture {
 public:
  LogCapture();
  std::string text() const;

 private:
  long offset_;
};

// A runtime with four workers and the client driver, shared by the tests.
base::Runtime& runtime();

struct ClientOptions {
  std::vector<Server> servers;
  std::optional<TlsPinSet> api_pins;
  bool trust_test_ca = true;
  std::vector<ProxySetting> proxies;
  std::optional<RetryPolicy> policy;
  DohSettings doh;
};
base::Result<Client> make_client(ClientOptions options);

Server https_server(int port, std::string host = "127.0.0.1");
Server http_server(int port, std::string host = "127.0.0.1");

// GET through the script server's HTTP/1.1 port, for its counters.
std::string script_get(const std::string& path);

}  // namespace tavik::testing
