#include "service_double.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/test_temp.h"

extern char** environ;

namespace tavik::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string json_field(const std::string& text, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\"" + name + "\": *\"([^\"]*)\""))) return "";
  return m[1];
}

base::Bytes pem_to_der(const std::string& pem) {
  base::Bytes out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return out;
  int len = i2d_X509(cert, nullptr);
  out.resize(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  X509_free(cert);
  return out;
}

ServiceDouble ServiceDouble::start(const std::string& repo_dir, const std::string& scenario) {
  ServiceDouble d;
  d.service_dir = repo_dir + "/tests/service";
  d.state_dir = base::make_test_temp_dir("kivo-double-");
  std::string ready = d.state_dir + "/ready.json";
  std::string cache = repo_dir + "/build/service-cache";
  if (const char* c = std::getenv("KIVO_DOUBLE_CACHE"); c != nullptr && *c != '\0') cache = c;
  std::string cmd = "cd '" + d.service_dir + "' && PYTHONPATH='" + d.service_dir +
                    "' exec /usr/bin/python3 -m kivo_double --scenario '" + scenario + "' --state-dir '" +
                    d.state_dir + "' --cache-dir '" + cache + "' --ready-file '" + ready + "' > '" + d.state_dir +
                    "/double.log' 2>&1";
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  posix_spawn(&d.pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
  auto deadline = std::chrono::steady_clock::now() + 300s;
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(d.pid, &status, WNOHANG) == d.pid) {
      d.pid = -1;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::string info = read_text(ready);
  d.api_url = json_field(info, "api_url");
  d.proxy_url = json_field(info, "proxy_url");
  d.control_url = json_field(info, "control_url");
  d.ca_file = json_field(info, "ca_file");
  return d;
}

void ServiceDouble::stop() {
  if (pid > 0) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
  }
  std::error_code ec;
  if (!state_dir.empty()) fs::remove_all(state_dir, ec);
}

std::string ServiceDouble::control(const std::string& script) const {
  std::string code = "from kivo_double.harness import Control\nc = Control('" + control_url + "')\n" + script;
  // One file per calling thread: tests may call from the client's threads.
  std::string path = state_dir + "/control-" + std::to_string(::gettid()) + ".py";
  std::ofstream(path) << code;
  std::string cmd = "cd '" + service_dir + "' && PYTHONPATH='" + service_dir + "' /usr/bin/python3 '" + path + "'";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
  pclose(f);
  return out;
}

std::string ServiceDouble::log() const { return read_text(state_dir + "/double.log"); }

}  // namespace tavik::testing
