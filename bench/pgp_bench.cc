// The OpenPGP layer beside gpg in the same run: encrypting and decrypting a
// 64 MiB message to a key of the kind the program makes (EdDSA primary key,
// Curve25519 ECDH sub-key), with time and peak memory; then signing and
// verifying per operation and one iterated-and-salted S2K derivation.
//
// Each 64 MiB operation of ours runs in a child process of its own, with the
// message already in memory: its peak is the child's high-water mark less
// what the child held before the message was made, so it counts the input,
// the output and every copy in between (a child that only holds the message
// is shown first, for the floor). gpg runs as `gpg -z 0` on files in
// /dev/shm, its peak being its own maximum resident set. Times are the best
// of a few runs. The key is ours, imported into a gpg home made for the run.
// Reports only; asserts nothing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/secret.h"
#include "ostrel/openpgp/key.h"
#include "ostrel/openpgp/keygen.h"
#include "ostrel/openpgp/message.h"
#include "ostrel/openpgp/sign.h"
#include "ostrel/openpgp/verify.h"

extern char** environ;

namespace {

namespace op = ostrel::openpgp;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessageSize = std::size_t(64) << 20;
constexpr int kRuns = 3;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

base::SecretBytes message_bytes() {
  base::SecretBytes m(kMessageSize);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < m.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    m[i] = std::uint8_t(x);
  }
  return m;
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return -1;
}

void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

struct Figures {
  double seconds = 0;
  double peak_mib = 0;
  bool ok = false;
};

// Runs `prepare` then `operation` in a child; the child reports the
// operation's time and the memory it needed with its input.
Figures in_child(const std::function<base::SecretBytes()>& prepare,
                 const std::function<bool(const base::SecretBytes&)>& operation) {
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fd[0]);
    long before = status_kib("VmRSS");
    base::SecretBytes input = prepare();
    long with_input = status_kib("VmRSS");
    reset_peak();
    auto t = Clock::now();
    bool ok = operation(input);
    Figures f{seconds_since(t), 0, ok};
    long peak = std::max(status_kib("VmHWM"), with_input);
    f.peak_mib = double(peak - before) / 1024.0;
    if (write(pipe_fd[1], &f, sizeof f) != sizeof f) _exit(2);
    _exit(0);
  }
  close(pipe_fd[1]);
  Figures f;
  if (read(pipe_fd[0], &f, sizeof f) != sizeof f) f = {};
  close(pipe_fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return f;
}

Figures best_in_child(const std::function<base::SecretBytes()>& prepare,
                      const std::function<bool(const base::SecretBytes&)>& operation) {
  Figures best;
  for (int i = 0; i < kRuns; ++i) {
    Figures f = in_child(prepare, operation);
    if (!f.ok) return f;
    if (!best.ok || f.seconds < best.seconds) best.seconds = f.seconds;
    best.peak_mib = std::max(best.peak_mib, f.peak_mib);
    best.ok = true;
  }
  return best;
}

// Runs a command; its time and maximum resident set. A process started from
// this one would be charged this one's resident set until it execs, so the
// command is started by a fresh copy of this program (`--run`), which
// reports the command's own figures on its standard output.
Figures run_command(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"/proc/self/exe", "--run"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (const auto& a : full) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fd[0]);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fd[1]);
  Figures f;
  if (rc == 0 && read(pipe_fd[0], &f, sizeof f) != sizeof f) f = {};
  close(pipe_fd[0]);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  return f;
}

// The `--run` side: starts the command with its output discarded and
// writes its figures to the standard output.
int run_and_report(char** argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto t = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  Figures f;
  if (rc == 0) {
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    f = {seconds_since(t), double(usage.ru_maxrss) / 1024.0, WIFEXITED(status) && WEXITSTATUS(status) == 0};
  }
  return write(1, &f, sizeof f) == sizeof f ? 0 : 1;
}

Figures best_command(const std::vector<std::string>& args) {
  Figures best;
  for (int i = 0; i < kRuns; ++i) {
    Figures f = run_command(args);
    if (!f.ok) return f;
    if (!best.ok || f.seconds < best.seconds) best.seconds = f.seconds;
    best.peak_mib = std::max(best.peak_mib, f.peak_mib);
    best.ok = true;
  }
  return best;
}

void write_file(const fs::path& path, std::span<const std::uint8_t> data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

void row(const char* what, const Figures& ours, const Figures& theirs) {
  double mib = double(kMessageSize) / double(1 << 20);
  if (!ours.ok) {
    std::printf("%-8s ours FAILED\n", what);
    return;
  }
  std::printf("%-8s ours %7.3f s, peak %6.1f MiB (%.2fx the message)", what, ours.seconds, ours.peak_mib,
              ours.peak_mib / mib);
  if (theirs.ok)
    std::printf(" | gpg %7.3f s, peak %6.1f MiB | time %.2fx gpg\n", theirs.seconds, theirs.peak_mib,
                ours.seconds / theirs.seconds);
  else
    std::printf(" | gpg FAILED\n");
}

template <class F>
double micros_per_op(F&& f) {
  int n = 0;
  auto t = Clock::now();
  do {
    for (int i = 0; i < 20; ++i) f();
    n += 20;
  } while (seconds_since(t) < 0.5);
  return seconds_since(t) * 1e6 / n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--run") == 0) return run_and_report(argv + 2);
  auto profile = op::shared_default_profile();
  op::KeyGenerator gen(profile);
  gen.user_ids.push_back("Bench <bench@example.org>");
  auto generated = op::generate_key(gen);
  if (!generated) {
    std::fprintf(stderr, "key generation failed\n");
    return 1;
  }
  const op::PrivateKey key = std::move(*generated);
  const op::PublicKey pub = op::public_key_of(key);
  auto private_bytes = op::export_private_key(key, op::ExportForm::Binary);
  auto public_bytes = op::export_public_key(pub, op::ExportForm::Binary);

  auto encrypt = [&](const base::SecretBytes& data) -> std::optional<op::Bytes> {
    op::Encryptor enc(profile);
    enc.recipients.push_back(&pub.cert());
    auto m = op::encrypt_message(enc, data.span());
    if (!m) return std::nullopt;
    return std::move(m->message);
  };
  auto decrypt = [&](std::span<const std::uint8_t> message) -> std::optional<base::SecretBytes> {
    op::Decryptor d(profile);
    d.read_limit = 2 * kMessageSize;
    d.decryption_keys.push_back(&key);
    auto out = op::decrypt(d, message, op::DataEncoding::Binary);
    if (!out) return std::nullopt;
    return std::move(out->plaintext);
  };

  // gpg's home, with our key in it, and the files it works on.
  fs::path work = fs::temp_directory_path() / ("pgp_bench." + std::to_string(getpid()));
  fs::path shm = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path plain_file = shm / ("pgp_bench." + std::to_string(getpid()) + ".in");
  fs::path ours_file = plain_file.string() + ".ours.gpg";
  fs::path gpg_file = plain_file.string() + ".gpg";
  fs::path out_file = plain_file.string() + ".out";
  fs::create_directories(work);
  fs::permissions(work, fs::perms::owner_all);
  std::string home = work.string();
  write_file(work / "key.pgp", *private_bytes);
  bool have_gpg = run_command({"gpg", "--homedir", home, "--batch", "--quiet", "--import", (work / "key.pgp").string()}).ok;
  std::string fpr = hex(pub.fingerprint().bytes);
  {
    base::SecretBytes m = message_bytes();
    write_file(plain_file, m.span());
    auto sealed = encrypt(m);
    if (sealed) write_file(ours_file, *sealed);
  }
  std::vector<std::string> gpg = {"gpg", "--homedir", home, "--batch", "--yes", "--quiet", "--trust-model", "always"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = gpg;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };

  std::printf("OpenPGP, %zu MiB message, EdDSA and Curve25519 ECDH key (AES-256, SEIPD v1)\n", kMessageSize >> 20);
  Figures floor = in_child(message_bytes, [](const base::SecretBytes&) { return true; });
  std::printf("(a child that only holds the message: peak %.1f MiB)\n", floor.peak_mib);
  Figures ours_enc = best_in_child(message_bytes, [&](const base::SecretBytes& d) { return encrypt(d).has_value(); });
  Figures gpg_enc = have_gpg ? best_command(with({"-z", "0", "-r", fpr, "-o", gpg_file.string(), "-e", plain_file.string()}))
                             : Figures{};
  row("encrypt", ours_enc, gpg_enc);
  auto read_ours = [&] {
    std::ifstream in(ours_file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return base::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  };
  Figures ours_dec = best_in_child(read_ours, [&](const base::SecretBytes& m) { return decrypt(m.span()).has_value(); });
  Figures gpg_dec =
      have_gpg ? best_command(with({"-o", out_file.string(), "-d", ours_file.string()})) : Figures{};
  row("decrypt", ours_dec, gpg_dec);
  if (have_gpg && fs::exists(gpg_file)) {
    auto read_gpg = [&] {
      std::ifstream in(gpg_file, std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return base::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    };
    Figures ours_dec_gpg =
        best_in_child(read_gpg, [&](const base::SecretBytes& m) { return decrypt(m.span()).has_value(); });
    std::printf("         (ours decrypting gpg's message: %.3f s, peak %.1f MiB)\n", ours_dec_gpg.seconds,
                ours_dec_gpg.peak_mib);
  }

  // Per operation, over 1 KiB, with the key kept and with the key imported
  // for each operation as the provider does.
  base::SecretBytes small(1024);
  auto sign_with = [&](const op::PrivateKey& k) {
    op::Signer signer(profile);
    signer.signing_keys.push_back(&k);
    return op::sign_detached(signer, small.span(), true);
  };
  auto signature = sign_with(key);
  auto verify_with = [&](const op::PublicKey& p) {
    op::Verifier v(profile);
    v.verification_keys.push_back(&p);
    return op::verify_detached(v, small.span(), *signature, op::DataEncoding::Binary).ok();
  };
  if (!signature || !verify_with(pub)) std::printf("sign/verify FAILED\n");
  std::printf("sign (key kept)            %8.1f us/op\n", micros_per_op([&] { (void)sign_with(key); }));
  std::printf("verify (key kept)          %8.1f us/op\n", micros_per_op([&] { (void)verify_with(pub); }));
  std::printf("sign (key imported)        %8.1f us/op\n", micros_per_op([&] {
                auto k = op::import_private_key(*private_bytes, op::DataEncoding::Binary);
                (void)sign_with(*k);
              }));
  std::printf("verify (key imported)      %8.1f us/op\n", micros_per_op([&] {
                auto p = op::import_public_key(*public_bytes, op::DataEncoding::Binary);
                (void)verify_with(*p);
              }));
  auto s2k = op::new_s2k(profile->skesk_s2k);
  base::SecretBytes passphrase = base::SecretBytes::from_string("correct horse");
  std::printf("iterated S2K, SHA-256, %llu bytes  %8.1f us/op\n", (unsigned long long)s2k->decoded_count(),
              micros_per_op([&] { (void)op::derive_s2k_key(*s2k, passphrase.span(), 32); }));

  if (have_gpg) run_command({"gpgconf", "--homedir", home, "--kill", "gpg-agent"});
  std::error_code ec;
  fs::remove_all(work, ec);
  for (const auto& f : {plain_file, ours_file, gpg_file, out_file}) fs::remove(f, ec);
  return 0;
}
