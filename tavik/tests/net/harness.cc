#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "base/test_temp.h"
#include "tavik/tls/verifier.h"

extern char** environ;

namespace tavik::testing {

namespace {

std::recursive_mutex g_mutex;
std::vector<pid_t> g_children;
std::string g_dir;

void cleanup() {
  for (pid_t pid : g_children) kill(pid, SIGTERM);
  for (pid_t pid : g_children) waitpid(pid, nullptr, 0);
  g_children.clear();
  if (!g_dir.empty() && std::getenv("TAVIK_KEEP_TEST_DIR") == nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
  }
}

const std::string& work_dir() {
  std::lock_guard lock(g_mutex);
  if (g_dir.empty()) {
    g_dir = base::make_test_temp_dir("tavik-net-");
    std::atexit(cleanup);
  }
  return g_dir;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& out_file) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  g_children.push_back(pid);
  return pid;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

bool port_open(int port, bool v6) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  bool ok = false;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  close(fd);
  return ok;
}

void wait_port(int port, const std::string& what, bool v6 = false) {
  for (int i = 0; i < 400; ++i) {
    if (port_open(port, v6)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error(what + " did not start on port " + std::to_string(port));
}

}  // namespace

int free_port() {
  static std::set<int> handed_out;
  std::lock_guard lock(g_mutex);
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    int port = ntohs(a.sin_port);
    if (handed_out.insert(port).second) return port;
  }
}

bool have_program(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

bool have_ipv6_loopback() {
  static const bool have = [] {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }();
  return have;
}

const Pki& pki() {
  static Pki p = [] {
    Pki k;
    k.dir = work_dir();
    const std::string& d = k.dir;
    write_file(d + "/ext.cnf",
               "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
               "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1,DNS:*." +
                   std::string(alternative_routing_domain()) + "\n");
    run("cd '" + d +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=tavik-test-ca 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
        "-subj /CN=localhost 2>/dev/null"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf 2>/dev/null"
        " && openssl x509 -in ca.pem -outform DER -out ca.der"
        " && openssl x509 -in server.pem -pubkey -noout | openssl pkey -pubin -outform DER "
        "| openssl dgst -sha256 -binary | openssl base64 -A > pin.txt");
    k.ca_pem = d + "/ca.pem";
    k.cert_pem = d + "/server.pem";
    k.key_pem = d + "/server.key";
    std::string der = read_file(d + "/ca.der");
    k.ca_der.assign(der.begin(), der.end());
    k.spki_pin = read_file(d + "/pin.txt");
    return k;
  }();
  return p;
}

const ScriptPorts& script_server() {
  static ScriptPorts ports = [] {
    std::lock_guard lock(g_mutex);
    const Pki& k = pki();
    ScriptPorts p{free_port(), free_port(), free_port(), free_port()};
    std::string zone = k.dir + "/zone.json";
    write_file(zone, R"({
  "txt.test. TXT": ["TXT \"127.0.0.1\" \"bad_name\" \"localhost\""],
  "two.test. A": ["A 192.0.2.1", "A 192.0.2.2"],
  "two.test. AAAA": ["AAAA 2001:db8::1"],
  "v4only.test. A": ["A 192.0.2.7"],
  "v4only.test. AAAA": [],
  "cname.test. A": ["CNAME target.test.", "A 192.0.2.9"],
  "cname.test. AAAA": [],
  "fail.test. TXT": {"rcode": "SERVFAIL"},
  "nx.test. AAAA": {"rcode": "NXDOMAIN"},
  "nx.test. A": ["A 192.0.2.3"],
  "127.0.0.1. A": ["A 127.0.0.1"],
  "127.0.0.1. AAAA": [],
  "localhost. A": [],
  "localhost. AAAA": [],
  "slow.test. TXT": {"delay_ms": 6000, "records": []}
})");
    std::string indirect = alternative_routing_name("api.indirect.test") + ". TXT";
    std::string text = read_file(zone);
    text.insert(text.size() - 2, ",\n  \"" + indirect + "\": [\"TXT \\\"127.0.0.1\\\"\"]");
    write_file(zone, text);
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(TAVIK_TEST_SCRIPTS) + "/servers/script_server.py",
                                     "--cert",
                                     k.cert_pem,
                                     "--key",
                                     k.key_pem,
                                     "--tls",
                                     std::to_string(p.h2) + ":h2",
                                     "--tls",
                                     std::to_string(p.h1) + ":http/1.1",
                                     "--tls",
                                     std::to_string(p.none) + ":none",
                                     "--plain",
                                     std::to_string(p.plain),
                                     "--zone",
                                     zone};
    if (have_ipv6_loopback()) {
      p.h2_v6 = free_port();
      p.h1_v6 = free_port();
      for (std::string listener : {std::to_string(p.h2_v6) + ":h2", std::to_string(p.h1_v6) + ":http/1.1"}) {
        argv.push_back("--tls6");
        argv.push_back(listener);
      }
    }
    spawn(argv, k.dir + "/script_server.log");
    wait_port(p.h2, "script server");
    wait_port(p.h1, "script server");
    wait_port(p.none, "script server");
    wait_port(p.plain, "script server");
    if (p.h2_v6 != 0) wait_port(p.h2_v6, "script server", true);
    if (p.h1_v6 != 0) wait_port(p.h1_v6, "script server", true);
    return p;
  }();
  return ports;
}

const NginxPorts& nginx() {
  static NginxPorts ports = [] {
    std::lock_guard lock(g_mutex);
    const Pki& k = pki();
    NginxPorts p{free_port(), free_port(), k.dir + "/nginx-access.log"};
    std::string d = k.dir + "/nginx";
    run("mkdir -p '" + d + "/tmp'");
    std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\nuser root;\npid " + d + "/nginx.pid;\nerror_log " + d +
        "/error.log;\nevents { worker_connections 256; }\nhttp {\n" +
        "  log_format conn '$connection $connection_requests $server_protocol $request';\n" + "  access_log " +
        p.access_log + " conn;\n" + "  client_body_temp_path " + d + "/tmp/body;\n  proxy_temp_path " + d +
        "/tmp/proxy;\n  fastcgi_temp_path " + d + "/tmp/fcgi;\n  uwsgi_temp_path " + d +
        "/tmp/uwsgi;\n  scgi_temp_path " + d +
        "/tmp/scgi;\n  keepalive_requests 100000;\n  server {\n    listen 127.0.0.1:" + std::to_string(p.h2) +
        " ssl http2;\n    listen 127.0.0.1:" + std::to_string(p.h1) + " ssl;\n    ssl_certificate " + k.cert_pem +
        ";\n    ssl_certificate_key " + k.key_pem + ";\n    location / { return 200 \"hello\\n\"; }\n" +
        "    location /teapot { return 418 \"short and stout\\n\"; }\n  }\n}\n";
    write_file(d + "/nginx.conf", conf);
    spawn({"/usr/sbin/nginx", "-c", d + "/nginx.conf", "-p", d, "-e", d + "/error.log"}, d + "/stdout.log");
    wait_port(p.h2, "nginx");
    wait_port(p.h1, "nginx");
    return p;
  }();
  return ports;
}

namespace {

std::vector<std::string> nginx_log_lines() {
  std::istringstream in(read_file(nginx().access_log));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

std::size_t nginx_logged_requests() { return nginx_log_lines().size(); }

std::size_t nginx_connection_count(std::size_t requests) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::string> lines = nginx_log_lines();
  while (lines.size() < requests && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lines = nginx_log_lines();
  }
  std::set<std::string> ids;
  for (const std::string& line : lines) ids.insert(line.substr(0, line.find(' ')));
  return ids.size();
}

int nghttpd() {
  static int port = [] {
    std::lock_guard lock(g_mutex);
    const Pki& k = pki();
    int p = free_port();
    std::string docs = k.dir + "/htdocs";
    run("mkdir -p '" + docs + "'");
    std::string big(kBigFileSize, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
    write_file(docs + "/big.bin", big);
    spawn({"/usr/sbin/nghttpd", "-a", "127.0.0.1", "-d", docs, std::to_string(p), k.key_pem, k.cert_pem},
          k.dir + "/nghttpd.log");
    wait_port(p, "nghttpd");
    return p;
  }();
  return port;
}

int tinyproxy(bool require_auth) {
  static int open_port = 0, auth_port = 0;
  std::lock_guard lock(g_mutex);
  int& port = require_auth ? auth_port : open_port;
  if (port != 0) return port;
  port = free_port();
  std::string d = pki().dir;
  std::string name = require_auth ? "tinyproxy-auth" : "tinyproxy";
  std::string conf = "Port " + std::to_string(port) +
                     "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 50\nLogLevel Info\nLogFile \"" + d +
                     "/" + name + ".log\"\nPidFile \"" + d + "/" + name + ".pid\"\n";
  if (require_auth) conf += "BasicAuth tester secret\n";
  write_file(d + "/" + name + ".conf", conf);
  spawn({"/usr/bin/tinyproxy", "-d", "-c", d + "/" + name + ".conf"}, d + "/" + name + ".out");
  wait_port(port, "tinyproxy");
  return port;
}

int stunnel(int target_port) {
  std::lock_guard lock(g_mutex);
  int port = free_port();
  const Pki& k = pki();
  std::string conf = k.dir + "/stunnel-" + std::to_string(port) + ".conf";
  write_file(conf, "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" + std::to_string(port) +
                       "\nconnect = 127.0.0.1:" + std::to_string(target_port) + "\ncert = " + k.cert_pem +
                       "\nkey = " + k.key_pem + "\n");
  spawn({"/usr/bin/stunnel4", conf}, k.dir + "/stunnel.log");
  wait_port(port, "stunnel");
  return port;
}

LogCapture::LogCapture() {
  std::fflush(stderr);
  offset_ = lseek(STDERR_FILENO, 0, SEEK_END);
}

std::string LogCapture::text() const {
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string all = read_file("/proc/self/fd/2");
  return offset_ >= 0 && static_cast<std::size_t>(offset_) <= all.size() ? all.substr(offset_) : all;
}

base::Runtime& runtime() {
  static std::unique_ptr<base::Runtime> rt = [] {
    // OpenSSL's own clean-up at exit must run after the workers are joined,
    // or their thread-local OpenSSL state is never freed.
    OPENSSL_init_ssl(0, nullptr);
    auto built = base::Runtime::build(4);
    if (!built) throw std::runtime_error("runtime");
    return std::move(*built);
  }();
  return *rt;
}

Server https_server(int port, std::string host) {
  Server s;
  s.host = {ServerHost::Kind::Direct, std::move(host)};
  s.port = static_cast<std::uint16_t>(port);
  s.scheme = Scheme::Https;
  s.path = "/";
  return s;
}

Server http_server(int port, std::string host) {
  Server s = https_server(port, std::move(host));
  s.scheme = Scheme::Http;
  return s;
}

base::Result<Client> make_client(ClientOptions options) {
  auto app = parse_app_version("linux-kivo@2.8.1");
  Env env = Env::custom(std::make_shared<StaticServersEnv>(std::move(options.servers), options.api_pins));
  BaseBuilder builder(std::move(env), *app, "test-agent", runtime().executor());
  builder.secure_random(os_secure_random());
  builder.register_sdk(*sdk_version_new("cli", "1.2.3"));
  if (options.trust_test_ca) builder.extra_roots({pki().ca_der});
  builder.proxies(std::move(options.proxies));
  builder.doh(std::move(options.doh));
  if (options.policy) builder.retry_policy(*options.policy);
  auto client = build_client(std::move(builder));
  if (client) {
    boost::asio::co_spawn(runtime().executor(), client_driver(*client), boost::asio::detached);
  }
  return client;
}

std::string script_get(const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(script_server().plain));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  std::string req = "GET " + path + " HTTP/1.1\r\nhost: x\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return {};
  }
  std::string resp;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    resp.append(buf, n);
    auto end = resp.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = resp.find("content-length: ");
      std::size_t len = std::stoul(resp.substr(cl + 16));
      if (resp.size() >= end + 4 + len) {
        close(fd);
        return resp.substr(end + 4, len);
      }
    }
  }
  close(fd);
  return {};
}

}  // namespace tavik::testing
