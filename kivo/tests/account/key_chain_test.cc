// The key chain end to end on the real account cryptography, OpenPGP and
// local-key sealing: a user key locked by gpg with the passphrase that the
// key password and the key's 16-byte salt give, an address key locked with a
// token that gpg encrypted to the user key and signed with it. Only the
// service is scripted. The passphrase is computed independently of the
// library (the system's bcrypt through Python's crypt module).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/encoding.h"
#include "base/test_temp.h"
#include "kivo/account/address.h"
#include "kivo/account/key_salts.h"
#include "kivo/account/user_keys.h"
#include "kivo/testing/account/fakes.h"

namespace kivo {
namespace {

using namespace testing_support;
namespace fsys = std::filesystem;

struct Command {
  int status = -1;
  std::string output;
};

Command run_command(const std::string& cmd) {
  Command out;
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.output.append(buf, n);
  out.status = pclose(f);
  return out;
}

void write_text(const fsys::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else out += c;
  }
  return out + "\"";
}

// The passphrase a user key is locked with: the 31 hash characters of
// bcrypt ("$2y$", cost 10) over the key password with the raw 16-byte salt.
std::string independent_key_passphrase(const std::string& password, const std::string& salt_b64) {
  // bcrypt's salt field is the salt in bcrypt's own base64 alphabet.
  std::string setting = "$2y$10$" + [&] {
    const std::string std_alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string bcrypt_alpha = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s = salt_b64.substr(0, 22);
    for (char& c : s) c = bcrypt_alpha[std_alpha.find(c)];
    return s;
  }();
  Command c = run_command("/usr/bin/python3 -W ignore -c 'import crypt,sys; print(crypt.crypt(sys.argv[1], sys.argv[2]), end=\"\")' '" +
                          password + "' '" + setting + "'");
  if (c.status != 0 || c.output.size() != 60) return {};
  return c.output.substr(29);
}

// One private gpg home holding the user key, the address key and a stranger.
class GpgHome {
 public:
  GpgHome() {
    home_ = base::make_test_temp_dir("kivo-kc-");
    write_text(home_ / "gpg-agent.conf", "allow-loopback-pinentry\n");
    // Started here rather than on gpg's first call: gpg gives an agent it
    // starts itself a few seconds to come up, which a loaded machine can
    // exceed, and the key material then comes out empty. The daemon form
    // returns once its socket listens.
    run_command("gpg-agent --homedir " + home_.string() + " --daemon >/dev/null 2>&1");
  }
  ~GpgHome() {
    run_command("gpgconf --homedir " + home_.string() + " --kill all");
    fsys::remove_all(home_);
  }
  // gpg with the passphrase read from a file in the home (never on the
  // command line).
  Command gpg(const std::string& args, const std::string& passphrase = "") {
    std::string cmd = "gpg --homedir " + home_.string() +
                      " --batch --yes --no-tty --quiet --trust-model always --pinentry-mode loopback ";
    if (!passphrase.empty()) {
      write_text(home_ / "pass", passphrase);
      fsys::permissions(home_ / "pass", fsys::perms::owner_read | fsys::perms::owner_write);
      cmd += "--passphrase-file " + (home_ / "pass").string() + " ";
    }
    return run_command(cmd + args);
  }
  // An Ed25519 key with a Curve25519 encryption sub-key locked with
  // `passphrase`; returns its fingerprint.
  std::string make_key(const std::string& uid, const std::string& passphrase) {
    gpg("--quick-gen-key '" + uid + "' ed25519 sign,cert never", passphrase);
    std::string listed = gpg("--with-colons --list-keys '" + uid + "'").output;
    auto at = listed.find("\nfpr:::::::::");
    if (at == std::string::npos) return {};
    std::string fpr = listed.substr(at + 13, listed.find(':', at + 13) - at - 13);
    gpg("--quick-add-key " + fpr + " cv25519 encr never", passphrase);
    return fpr;
  }
  std::string export_secret(const std::string& fpr, const std::string& passphrase) {
    return gpg("--armor --export-secret-keys " + fpr, passphrase).output;
  }
  // `data` encrypted to `recipient` and signed inside by `signer`.
  std::string encrypt_and_sign(std::string_view data, const std::string& recipient, const std::string& signer,
                               const std::string& passphrase) {
    write_text(home_ / "in", data);
    return gpg("--armor --encrypt --sign -r " + recipient + " -u " + signer + " -o - " + (home_ / "in").string(),
               passphrase)
        .output;
  }
  std::string detach_sign(std::string_view data, const std::string& signer, const std::string& passphrase) {
    write_text(home_ / "in", data);
    return gpg("--armor --detach-sign -u " + signer + " -o - " + (home_ / "in").string(), passphrase).output;
  }
  // Whether gpg accepts `signature` over `data` as made by a key it holds.
  bool verifies(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) {
    write_text(home_ / "data", text(data));
    write_text(home_ / "data.sig", text(signature));
    return gpg("--verify " + (home_ / "data.sig").string() + " " + (home_ / "data").string()).status == 0;
  }

 private:
  fsys::path home_;
};

constexpr std::string_view kKeyPassword = "korrekt hest batteri";
constexpr std::string_view kUserKeyId = "user-key-1";
constexpr std::string_view kAddressKeyId = "address-key-1";

// Key material made once for the whole suite: gpg key generation is slow.
struct Material {
  GpgHome home;
  std::string salt_b64;
  std::string user_passphrase;
  std::string user_fpr, address_fpr, stranger_fpr;
  std::string user_key, address_key;
  std::string token, token_message, token_signature;
  std::string signature_over_other_text, signature_by_stranger;
};

class KeyChainTest : public ClientTest {
 public:
  static void SetUpTestSuite() {
    auto* m = new Material();
    material_ = m;
    // A fresh 16-byte salt and a fresh token for every run.
    m->salt_b64 = run_command("openssl rand -base64 16").output.substr(0, 24);
    m->token = run_command("openssl rand -hex 32").output.substr(0, 64);
    m->user_passphrase = independent_key_passphrase(std::string(kKeyPassword), m->salt_b64);
    if (m->user_passphrase.size() != 31) return;
    m->user_fpr = m->home.make_key("User <user@example.org>", m->user_passphrase);
    m->address_fpr = m->home.make_key("Address <address@example.org>", m->token);
    m->stranger_fpr = m->home.make_key("Stranger <stranger@example.org>", "stranger pass");
    m->user_key = m->home.export_secret(m->user_fpr, m->user_passphrase);
    m->address_key = m->home.export_secret(m->address_fpr, m->token);
    m->token_message = m->home.encrypt_and_sign(m->token, m->user_fpr, m->user_fpr, m->user_passphrase);
    m->token_signature = m->home.detach_sign(m->token, m->user_fpr, m->user_passphrase);
    m->signature_over_other_text = m->home.detach_sign(m->token + "0", m->user_fpr, m->user_passphrase);
    m->signature_by_stranger = m->home.detach_sign(m->token, m->stranger_fpr, "stranger pass");
  }
  static void TearDownTestSuite() {
    delete material_;
    material_ = nullptr;
  }

  void SetUp() override {
    ClientTest::SetUp();
    fresh();
  }

  // New files, service and client on the real components; the salts and
  // users endpoints answer with the suite's key material.
  void fresh() {
    features_ = std::make_shared<FakeFeatures>();
    sender_ = std::make_shared<ScriptedSender>();
    client_ = scripted_client(features_, sender_);
    const Material& m = *material_;
    ASSERT_EQ(m.user_passphrase.size(), 31u) << "bcrypt through python3 crypt is not available";
    ASSERT_FALSE(m.user_key.empty() || m.address_key.empty() || m.token_message.empty() ||
                 m.token_signature.empty() || m.signature_over_other_text.empty() || m.signature_by_stranger.empty())
        << "gpg did not make the key material";
    features_->crypto = pgp::native_account_crypto();
    features_->provider = pgp::native_pgp_provider();
    answer_salts(json_string(m.salt_b64));
    sender_->answers["core/v4/users"] = {
        200, R"({"User":{"ID":"u1","Keys":[{"ID":)" + json_string(kUserKeyId) +
                 R"(,"PrivateKey":)" + json_string(m.user_key) +
                 R"(,"Token":null,"Signature":null,"Primary":1,"Active":1}]}})"};
  }

  // The salts endpoint lists the user key with `salt` (JSON text: a string or null).
  void answer_salts(const std::string& salt) {
    sender_->answers["core/v4/keys/salts"] = {
        200, R"({"KeySalts":[{"ID":)" + json_string(kUserKeyId) + R"(,"KeySalt":)" + salt + "}]}"};
  }

  // The login step that stores the key passphrases.
  void set_up_passphrases(std::string_view password) {
    auto r = run(setup_key_passphrases(client_, base::SecretBytes::from_string(std::string(password))));
    ASSERT_TRUE(r) << chain(r.error());
  }

  // A second client object (the next command): fresh cache and a service
  // that answers nothing, sharing the files and the local key.
  KivoClient second_client(std::shared_ptr<ScriptedSender> silent) {
    return scripted_client(features_, std::move(silent));
  }

  static api::Key address_key(std::optional<std::string> signature) {
    const Material& m = *material_;
    return api::Key{std::string(kAddressKeyId), m.address_key, m.token_message, std::move(signature), true, true};
  }

  static Material* material_;
};

Material* KeyChainTest::material_ = nullptr;

// Login stores the passphrase, the first client fetches and caches the user
// keys, the next client opens them from the two files alone and unlocks the
// address key through its token; the unlocked address key signs what gpg
// then verifies as made by that key.
TEST_F(KeyChainTest, UnlocksTheChainAndReopensItFromTheFiles) {
  set_up_passphrases(kKeyPassword);
  EXPECT_EQ(unsealed(kPassphrasesFile),
            R"([{"key_id":")" + std::string(kUserKeyId) + R"(","passphrase":")" +
                base::base64_encode(bytes(material_->user_passphrase)) + R"("}])");

  auto first = run(get_user_keys(client_));
  ASSERT_TRUE(first) << chain(first.error());
  EXPECT_EQ(first->size(), 1u);
  EXPECT_EQ(sender_->count("core/v4/users"), 1u);
  ASSERT_TRUE(features_->files->files.contains(std::string(kUserKeysFile)));
  EXPECT_NE(unsealed(kUserKeysFile).find(R"("id":")" + std::string(kUserKeyId) + "\""), std::string::npos);

  auto silent = std::make_shared<ScriptedSender>();
  KivoClient next = second_client(silent);
  auto again = run(get_user_keys(next));
  ASSERT_TRUE(again) << chain(again.error());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(text((*again)[0].public_key.span()), text((*first)[0].public_key.span()));
  EXPECT_TRUE(silent->sent.empty());

  struct Case {
    const char* name;
    std::optional<std::string> signature;  // absent: the token's own signature counts
  };
  const Case cases[] = {
      {"detached signature over the token", material_->token_signature},
      {"signature inside the token message", std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<api::Key> keys{address_key(c.signature)};
    auto opened = run(open_address_keys(next, std::move(keys)));
    ASSERT_TRUE(opened) << c.name << ": " << chain(opened.error());
    ASSERT_EQ(opened->size(), 1u) << c.name;
    const pgp::UnlockedAddressKey& key = opened->begin()->second;
    EXPECT_EQ(key.key_id, kAddressKeyId) << c.name;
    auto signature = run(features_->provider->pgp_sign(base::SecretBytes::from_string("signed by the address"),
                                                       key.private_key.clone()));
    ASSERT_TRUE(signature) << c.name << ": " << chain(signature.error());
    EXPECT_TRUE(material_->home.verifies(bytes("signed by the address"), *signature)) << c.name;
  }
  EXPECT_TRUE(silent->sent.empty());
}

// What the user sees when a link of the chain does not hold.
TEST_F(KeyChainTest, BrokenLinksFailWithTheirMessages) {
  const std::string opening = "Error opening user keys / Could not decrypt any of the user keys";
  const std::string address =
      "Error opening address keys / Error unlocking address key / "
      "No user key could unlock address key with detached signature";
  struct Case {
    const char* name;
    std::optional<std::string> password;  // absent: no passphrase set-up ran
    std::string salt = "";                // JSON text of the key's salt; empty: the real one
    std::optional<std::string> signature; // absent: user keys alone are opened
    std::string want;
  };
  const Case cases[] = {
      {"wrong key password", "korrekt hest", "", std::nullopt, opening},
      {"key without a salt", std::string(kKeyPassword), "null", std::nullopt, opening},
      {"no stored passphrases", std::nullopt, "", std::nullopt,
       "Error getting key passphrases / Passphrases file not found"},
      {"token signature over other text", std::string(kKeyPassword), "", material_->signature_over_other_text,
       address},
      {"token signed by a stranger", std::string(kKeyPassword), "", material_->signature_by_stranger, address},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (!c.salt.empty()) answer_salts(c.salt);
    if (c.password) set_up_passphrases(*c.password);
    base::Result<std::size_t> got = std::unexpected(base::Error("not run"));
    if (c.signature) {
      std::vector<api::Key> keys{address_key(c.signature)};
      auto r = run(open_address_keys(client_, std::move(keys)));
      got = r ? base::Result<std::size_t>(r->size()) : std::unexpected(std::move(r.error()));
    } else {
      auto r = run(get_user_keys(client_));
      got = r ? base::Result<std::size_t>(r->size()) : std::unexpected(std::move(r.error()));
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(chain(got.error()), c.want);
  }
}

}  // namespace
}  // namespace kivo
