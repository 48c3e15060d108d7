// Independent checks: keys this library writes are read, opened and used to
// sign by ssh-keygen; keys that ssh-keygen and openssl write are read here
// and give the public key that ssh-keygen derives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/test_temp.h"
#include "kivo/ssh/generate.h"
#include "kivo/ssh/key.h"
#include "kivo/ssh/parse.h"

namespace kivo::ssh {
namespace {

struct Run {
  int status = -1;
  std::string out;
};

// Runs a shell command (its paths are our own temporary files) and keeps
// its standard output.
Run run(const std::string& command) {
  Run r;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string first_line(std::string text) {
  if (auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  return text;
}

// "ALGORITHM BASE64" without the comment.
std::string key_only(std::string_view line) {
  auto first = line.find(' ');
  auto second = line.find(' ', first + 1);
  return std::string(line.substr(0, second));
}

class SshInterop : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"ssh-keygen", "openssl"}) {
      if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) {
        FAIL() << tool << " is not installed";
      }
    }
    dir_ = base::make_test_temp_dir("kivo-ssh-");
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string write(const std::string& name, std::string_view text) {
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    return path;
  }
  std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

struct GeneratedCase {
  std::string_view name;
  KeyType type;
  std::string_view passphrase;  // empty: none
  std::string_view bits_and_type;
};

void PrintTo(const GeneratedCase& c, std::ostream* os) { *os << c.name; }
constexpr GeneratedCase kGenerated[] = {
    {"Ed25519", KeyType::Ed25519, "", "256 (ED25519)"},
    {"Ed25519WithPassphrase", KeyType::Ed25519, "pass phrase", "256 (ED25519)"},
    {"Rsa2048", KeyType::Rsa2048, "", "2048 (RSA)"},
    {"Rsa2048WithPassphrase", KeyType::Rsa2048, "x", "2048 (RSA)"},
    {"Rsa4096", KeyType::Rsa4096, "", "4096 (RSA)"},
};

class GeneratedKeys : public SshInterop, public testing::WithParamInterface<GeneratedCase> {};

TEST_P(GeneratedKeys, LoadAndSignInSshKeygen) {
  const auto& c = GetParam();
  std::optional<base::SecretString> passphrase;
  if (!c.passphrase.empty()) passphrase.emplace(c.passphrase);
  auto made = generate_ssh_key_pair(c.type, "made here", passphrase);
  ASSERT_TRUE(made) << made.error().message();
  std::string key = write("id", made->private_key.view());
  std::string pass = " -P '" + std::string(c.passphrase) + "'";

  auto derived = run("ssh-keygen -y -f " + key + pass);
  ASSERT_EQ(derived.status, 0);
  EXPECT_EQ(first_line(derived.out), made->public_key);
  if (passphrase) {
    EXPECT_NE(run("ssh-keygen -y -f " + key + " -P wrong").status, 0);
  }

  std::string pub = write("id.pub", made->public_key + "\n");
  auto bits = run("ssh-keygen -l -f " + pub);
  ASSERT_EQ(bits.status, 0);
  EXPECT_TRUE(bits.out.starts_with(std::string(c.bits_and_type.substr(0, c.bits_and_type.find(' '))) + " SHA256:"));
  EXPECT_TRUE(first_line(bits.out).ends_with(" made here " + std::string(c.bits_and_type.substr(
                                                                 c.bits_and_type.find(' ') + 1))))
      << bits.out;

  std::string message = write("message", "signed text\n");
  ASSERT_EQ(run("ssh-keygen -Y sign -q -n file -f " + key + pass + " " + message).status, 0);
  std::string check = "ssh-keygen -Y check-novalidate -n file -f " + pub + " -s " + message + ".sig < " + message;
  EXPECT_EQ(run(check).status, 0);
  write("other", "other text\n");
  EXPECT_NE(run("ssh-keygen -Y check-novalidate -n file -f " + pub + " -s " + message + ".sig < " + dir_ +
                "/other")
                .status,
            0);
}

INSTANTIATE_TEST_SUITE_P(All, GeneratedKeys, testing::ValuesIn(kGenerated),
                         [](const auto& i) { return std::string(i.param.name); });

struct ForeignCase {
  std::string_view name;
  std::string_view make;  // the command that writes the key to KEY
  std::string_view passphrase;
  bool encrypted_openssh;
};

void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }
// The key types ssh-keygen writes, encrypted and not, and the RSA forms of
// openssl.
constexpr ForeignCase kForeign[] = {
    {"Ed25519", "ssh-keygen -q -t ed25519 -C 'a comment' -N '' -f KEY", "", false},
    {"Ed25519Encrypted", "ssh-keygen -q -t ed25519 -C enc -N secret -f KEY", "secret", true},
    {"Rsa", "ssh-keygen -q -t rsa -b 2048 -C rsa -N '' -f KEY", "", false},
    {"RsaEncrypted", "ssh-keygen -q -t rsa -b 2048 -C rsa -N secret -f KEY", "secret", true},
    {"Ecdsa256", "ssh-keygen -q -t ecdsa -b 256 -C p256 -N '' -f KEY", "", false},
    {"Ecdsa384Encrypted", "ssh-keygen -q -t ecdsa -b 384 -C p384 -N secret -f KEY", "secret", true},
    {"Ecdsa521", "ssh-keygen -q -t ecdsa -b 521 -C p521 -N '' -f KEY", "", false},
    {"Dsa", "ssh-keygen -q -t dsa -C dsa -N '' -f KEY", "", false},
    {"Aes256GcmEncrypted", "ssh-keygen -q -t ed25519 -Z aes256-gcm@openssh.com -C gcm -N secret -f KEY", "secret",
     true},
    {"Aes128CbcEncrypted", "ssh-keygen -q -t ecdsa -Z aes128-cbc -C cbc -N secret -f KEY", "secret", true},
    {"Pkcs8Rsa", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out KEY", "", false},
    {"Pkcs1Rsa", "openssl genrsa -traditional -out KEY 2048", "", false},
};

class ForeignKeys : public SshInterop, public testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignKeys, GiveThePublicKeyOfSshKeygen) {
  const auto& c = GetParam();
  std::string key = dir_ + "/key";
  std::string make(c.make);
  make.replace(make.find("KEY"), 3, key);
  ASSERT_EQ(run(make).status, 0) << make;
  auto want = run("ssh-keygen -y -P '" + std::string(c.passphrase) + "' -f " + key);
  ASSERT_EQ(want.status, 0);

  auto parsed = parse_ssh_private_key(read(key));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->is_encrypted(), c.encrypted_openssh);
  if (c.encrypted_openssh) {
    EXPECT_EQ(parsed->public_key().to_openssh(), key_only(first_line(want.out)));
    auto opened = parsed->decrypt(c.passphrase);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->public_key().to_openssh(), first_line(want.out));
    auto wrong = parsed->decrypt("not it");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().find<SshKeyError>()->kind, SshKeyError::Kind::InvalidPassword);
    // Written back in the clear, ssh-keygen reads it without a passphrase.
    std::string clear = write("clear", PrivateKey::unencrypted(std::move(*opened)).to_openssh().view());
    auto again = run("ssh-keygen -y -P '' -f " + clear);
    EXPECT_EQ(first_line(again.out), first_line(want.out));
  } else {
    EXPECT_EQ(parsed->public_key().to_openssh(), first_line(want.out));
    // Our writing of the key is one that ssh-keygen reads back alike.
    std::string ours = write("ours", parsed->to_openssh().view());
    EXPECT_EQ(first_line(run("ssh-keygen -y -P '' -f " + ours).out), first_line(want.out));
  }
}

INSTANTIATE_TEST_SUITE_P(All, ForeignKeys, testing::ValuesIn(kForeign),
                         [](const auto& i) { return std::string(i.param.name); });

struct RefusedCase {
  std::string_view name, make, error;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
constexpr RefusedCase kRefused[] = {
    {"EncryptedPkcs8", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes256 -pass pass:x -out KEY",
     "Failed to parse SSH private key"},
    {"EncryptedPkcs1", "openssl genrsa -traditional -aes128 -passout pass:x -out KEY 2048",
     "Failed to parse SSH private key"},
    {"Pkcs8Ed25519", "openssl genpkey -algorithm ed25519 -out KEY", "Failed to parse SSH private key"},
    {"Pkcs8Ecdsa", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out KEY",
     "Failed to parse SSH private key"},
    {"ThreePrimesPkcs8",
     "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_primes:3 -out KEY",
     "Failed to convert RSA PEM key to SSH key format"},
    {"ThreePrimesPkcs1",
     "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_primes:3 | "
     "openssl rsa -traditional -out KEY",
     "Failed to convert RSA PEM key to SSH key format"},
    // OpenSSH refuses keys under 1024 bits; an agent listing one breaks its clients.
    {"Rsa768Pkcs1", "openssl genrsa -traditional -out KEY 768", "Failed to convert RSA PEM key to SSH key format"},
};

class RefusedKeys : public SshInterop, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedKeys, FailWithTheParsersMessage) {
  const auto& c = GetParam();
  std::string key = dir_ + "/key";
  std::string make(c.make);
  for (std::size_t at; (at = make.find("KEY")) != std::string::npos;) make.replace(at, 3, key);
  ASSERT_EQ(run(make).status, 0) << make;
  auto parsed = parse_ssh_private_key(read(key));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), c.error);
}

INSTANTIATE_TEST_SUITE_P(All, RefusedKeys, testing::ValuesIn(kRefused),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(SshInterop, Pkcs1KeyHasNoComment) {
  std::string key = dir_ + "/key";
  ASSERT_EQ(run("openssl genrsa -traditional -out " + key + " 2048").status, 0);
  auto parsed = parse_ssh_private_key(read(key));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->is_encrypted());
  EXPECT_EQ(parsed->public_key().comment, "");
  EXPECT_EQ(parsed->key_pair()->comment(), "");
  std::string line = parsed->public_key().to_openssh();
  EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 1);
}

}  // namespace
}  // namespace kivo::ssh
