// Messages in and out: gpg and sq encrypt, this layer decrypts and checks
// the signatures inside; this layer encrypts (SEIPD version 1, and version 2
// with each AEAD mode) and gpg decrypts and checks the signature; the
// integrity failures and limits of decryption.
#include "ostrel/openpgp/message.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/encoding.h"
#include "esk.h"
#include "key_builder.h"
#include "ostrel/openpgp/keygen.h"
#include "test_util.h"

namespace ostrel::openpgp {
namespace {

using namespace testing_util;

// Gpg::operator() passes this by default and unlocked() uses it too, so a key that gpg made and
// exported under it opens here without any further setup.
constexpr std::string_view kPassphrase = "message passphrase";
constexpr std::string_view kText = "the secret text\n";

// Runs gpg in a throwaway home directory, so each instance starts with an empty keyring and has an
// agent of its own. Methods that only run gpg are const, since the state they change lives on disk
// under home_.
class Gpg {
 public:
  // The agent reads its configuration when it starts, and the first gpg command may start it, so
  // the file has to exist before any command runs. Without this setting, loopback pinentry could
  // be refused and no passphrase would reach the agent.
  Gpg() { write_text(home_ / "gpg-agent.conf", "allow-loopback-pinentry\n"); }
  // The agent is a background process tied to this home directory and would outlive the test. A
  // destructor's body runs before the members are destroyed, so home_ still exists when gpgconf
  // looks for the agent in it.
  ~Gpg() { run("gpgconf --homedir " + quote(home_.path().string()) + " --kill gpg-agent"); }
  // Runs one gpg command without any prompt: batch mode and loopback pinentry take the passphrase
  // from the command line, and trust model always lets gpg encrypt to keys nobody has certified.
  // The caller must quote its own parts of args, which path() does for files.
  CommandResult operator()(const std::string& args, std::string_view pass = kPassphrase) const {
    return run("gpg --homedir " + quote(home_.path().string()) +
               " --batch --yes --trust-model always --pinentry-mode loopback --passphrase " + quote(std::string(pass)) +
               " " + args);
  }
  std::filesystem::path file(std::string_view name) const { return home_ / name; }
  std::string path(std::string_view name) const { return quote(file(name).string()); }

  // A new key of the given algorithms; returns its fingerprint.
  std::string make_key(std::string_view uid, std::string_view primary, std::string_view subkey) const {
    (*this)("--quick-gen-key " + quote(std::string(uid)) + " " + std::string(primary) + " sign,cert never");
    // The colon listing is meant for programs. The primary key's record comes before its subkeys,
    // so the first fpr record found below is the primary's fingerprint.
    auto listed = (*this)("--with-colons --list-keys " + quote(std::string(uid)));
    auto at = listed.output.find("\nfpr:::::::::");
    // The fingerprint is the tenth field of an fpr record. The searched text is 13 characters long
    // (a newline, the three letters and nine colons), so the value begins at at + 13 and runs up
    // to the next colon.
    std::string fpr = listed.output.substr(at + 13, listed.output.find(':', at + 13) - at - 13);
    (*this)("--quick-add-key " + fpr + " " + std::string(subkey) + " encr never");
    // This names the primary key, which was made for signing and certifying only. Encrypting to it
    // works because gpg picks the encryption subkey that was just added.
    return fpr;
  }

 private:
  TempDir home_;
};

// gpg exports secret keys still protected by their passphrase, so importing alone would not give a
// key that can decrypt or sign. Auto lets the same call take armored or binary input.
PrivateKey unlocked(const Bytes& armored) {
  auto k = import_and_unlock_private_key(armored, base::as_bytes(kPassphrase), DataEncoding::Auto);
  EXPECT_TRUE(k) << (k ? "" : k.error().text());
  return std::move(*k);
}

std::string plaintext_of(const VerifiedData& d) { return std::string(d.plaintext.view()); }

struct GpgCase {
  std::string_view name;
  // The primary signs and certifies while the subkey encrypts, so one case covers a signature
  // algorithm and a public-key encryption algorithm together.
  std::string_view primary, subkey;
  std::string_view options;  // gpg encryption options
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the struct. Without it, a failing case would be printed as raw bytes.
void PrintTo(const GpgCase& c, std::ostream* os) { *os << c.name; }

// The rows vary key type, cipher and compression together instead of testing every combination. In
// gpg's naming AES means AES-128, and a row without a compression option leaves that choice to
// gpg.
const GpgCase kGpgCases[] = {
    {"RsaAes256", "rsa2048", "rsa2048", "--cipher-algo AES256 --compress-algo none"},
    {"RsaAes128Zlib", "rsa2048", "rsa2048", "--cipher-algo AES --compress-algo zlib"},
    {"Cv25519Zip", "ed25519", "cv25519", "--cipher-algo AES256 --compress-algo zip"},
    {"Cv25519Bzip2", "ed25519", "cv25519", "--cipher-algo AES128 --compress-algo bzip2"},
    {"NistP256", "nistp256", "nistp256", "--cipher-algo AES256"},
    {"NistP384", "nistp384", "nistp384", "--cipher-algo AES192 --compress-algo zlib"},
};

class GpgMessages : public testing::TestWithParam<GpgCase> {};

// gpg encrypts to its key and signs; here the message opens and the inline
// signature verifies. Here we encrypt and sign to the same key; gpg opens it
// and reports a good signature.
TEST_P(GpgMessages, BothWays) {
  const GpgCase& c = GetParam();
  Gpg gpg;
  std::string fpr = gpg.make_key("Alice <alice@example.org>", c.primary, c.subkey);
  ASSERT_FALSE(fpr.empty());
  // Export needs the passphrase as well, because the agent holds the secret keys. The status is
  // asserted so that a refused export stops here and not later as an unreadable file.
  ASSERT_EQ(gpg("--armor --export-secret-keys -o " + gpg.path("secret.asc")).status, 0);
  PrivateKey key = unlocked(read_bytes(gpg.file("secret.asc")));
  PublicKey pub = public_key_of(key);

  write_text(gpg.file("plain"), kText);
  // With --sign and --encrypt together the signature goes inside the encrypted data, so it can be
  // checked only after decryption. The fingerprint names both signer and recipient, which keeps
  // gpg from choosing another key.
  auto enc = gpg("--always-trust " + std::string(c.options) + " -u " + fpr + " -r " + fpr + " --sign --encrypt -o " +
                 gpg.path("msg.pgp") + " " + gpg.path("plain"));
  ASSERT_EQ(enc.status, 0) << enc.output;
  Decryptor d(shared_default_profile());
  // The decryptor holds plain pointers to the keys, so key and pub must outlive it.
  d.decryption_keys.push_back(&key);
  d.verification_keys.push_back(&pub);
  // The signature was made a moment ago by another program. Checking as of a minute ahead keeps a
  // signature from the current second from looking as if it came from the future.
  d.date = local_time_now() + 60;
  auto out = decrypt(d, read_bytes(gpg.file("msg.pgp")), DataEncoding::Auto);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(plaintext_of(*out), kText);
  // A successful decrypt() says only that the message opened. The verdict on the signature is
  // reported separately and has to be checked by itself.
  EXPECT_TRUE(out->verification.ok()) << out->verification.message;

  Encryptor e(shared_default_profile());
  // The recipient is given as a certificate, while the signer below is a private key. Here both
  // belong to the same key, so gpg already has all it needs to open and verify the result.
  e.recipients.push_back(&pub.cert());
  e.signer.signing_keys.push_back(&key);
  auto ours = encrypt_message(e, base::as_bytes(kText));
  ASSERT_TRUE(ours) << ours.error().text();
  write_bytes(gpg.file("ours.pgp"), ours->message);
  // The status lines go to standard output, where the checks below look for them, while -o sends
  // the plaintext to a file and keeps the two apart.
  auto dec = gpg("--status-fd 1 --decrypt -o " + gpg.path("ours.out") + " " + gpg.path("ours.pgp"));
  EXPECT_EQ(dec.status, 0) << dec.output;
  // GOODSIG is gpg's machine-readable verdict on the signature. Looking for it also catches a
  // message that decrypts properly but carries no signature at all.
  EXPECT_NE(dec.output.find("[GNUPG:] GOODSIG"), std::string::npos) << dec.output;
  EXPECT_NE(dec.output.find("[GNUPG:] DECRYPTION_OKAY"), std::string::npos) << dec.output;
  EXPECT_EQ(read_text(gpg.file("ours.out")), kText);
}

// The generator gives tests readable names such as All/GpgMessages.BothWays/NistP256. GoogleTest
// accepts only letters, digits and underscores here, and the names must be unique within the
// suite.
INSTANTIATE_TEST_SUITE_P(All, GpgMessages, testing::ValuesIn(kGpgCases), [](const auto& i) { return std::string(i.param.name); });

struct SymmetricCase {
  std::string_view name;
  // The test also fills in {home} and {passfile}. Values are shell-quoted when they are put in, so
  // a command must not wrap a placeholder in quotes of its own.
  std::string_view tool_command;  // with {pass}, {in} and {out}
};

void PrintTo(const SymmetricCase& c, std::ostream* os) { *os << c.name; }

const SymmetricCase kSymmetricCases[] = {
    {"GpgAes256", "gpg --homedir {home} --batch --yes --pinentry-mode loopback --passphrase {pass} --cipher-algo AES256 "
                  "--symmetric -o {out} {in}"},
    {"GpgAes128Zlib", "gpg --homedir {home} --batch --yes --pinentry-mode loopback --passphrase {pass} --cipher-algo AES "
                      "--compress-algo zlib --symmetric -o {out} {in}"},
};

class SymmetricMessages : public testing::TestWithParam<SymmetricCase> {};

// Passphrase-encrypted messages of the tools open here; the wrong passphrase
// fails with the SKESK failure in the list and releases nothing.
TEST_P(SymmetricMessages, OpenWithPassphrase) {
  TempDir dir;
  write_text(dir / "gpg-agent.conf", "allow-loopback-pinentry\n");
  write_text(dir / "plain", kText);
  write_text(dir / "pass", kPassphrase);
  std::string cmd(GetParam().tool_command);
  // Replaces every occurrence of a placeholder. The search restarts from the front after each
  // replacement, so a value that contained its own placeholder would keep the loop running. The
  // closing brace in the key keeps {pass} from matching inside {passfile}.
  auto sub = [&](std::string_view key, const std::string& value) {
    for (auto at = cmd.find(key); at != std::string::npos; at = cmd.find(key)) cmd.replace(at, key.size(), value);
  };
  sub("{home}", quote(dir.path().string()));
  sub("{pass}", quote(std::string(kPassphrase)));
  sub("{passfile}", quote((dir / "pass").string()));
  sub("{in}", quote((dir / "plain").string()));
  sub("{out}", quote((dir / "msg").string()));
  auto r = run(cmd);
  // The agent is stopped before the status is asserted, because a failed assertion leaves the test
  // at once and would leave the agent running.
  run("gpgconf --homedir " + quote(dir.path().string()) + " --kill gpg-agent");
  ASSERT_EQ(r.status, 0) << r.output;
  Bytes msg = read_bytes(dir / "msg");

  Decryptor d(shared_default_profile());
  // No private key is given, so the passphrase is the only way in and the SKESK path must do the
  // work.
  d.passphrases.push_back(base::SecretBytes::from_string(kPassphrase));
  auto out = decrypt(d, msg, DataEncoding::Auto);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(plaintext_of(*out), kText);
  // NotSigned means that no signature was found, which differs from NoVerifier, where signatures
  // exist but none of the given keys made them.
  EXPECT_EQ(out->verification.kind, VerificationResult::Kind::NotSigned);

  Decryptor wrong(shared_default_profile());
  wrong.passphrases.push_back(base::SecretBytes::from_string("not it"));
  auto failed = decrypt(wrong, msg, DataEncoding::Auto);
  ASSERT_FALSE(failed);
  // Two failures are accepted because a version 4 SKESK has no integrity check of its own. A wrong
  // passphrase can be noticed while recovering the session key, or it can yield a usable-looking
  // key that fails only on the encrypted data.
  EXPECT_TRUE(failed.error().text().starts_with(
      "ostrel-openpgp: Failed to decrypt with session key: ") ||
              failed.error().text().starts_with("ostrel-openpgp: Failed to decrypt any session key: "))
      << failed.error().text();
}

INSTANTIATE_TEST_SUITE_P(All, SymmetricMessages, testing::ValuesIn(kSymmetricCases),
                         [](const auto& i) { return std::string(i.param.name); });

// sq encrypts to our key and signs with its own; the message opens here and
// the signature verifies with sq's certificate.
TEST(MessageInterop, SqEncryptsToOurKey) {
  TempDir dir;
  KeyGenerator gen(shared_default_profile());
  gen.user_ids = {"Ours <ours@example.org>"};
  // Dating the key a minute back keeps sq, which runs right afterwards, from seeing a certificate
  // that is not valid yet.
  gen.creation_time = std::uint32_t(local_time_now() - 60);
  auto ours = generate_key(gen);
  ASSERT_TRUE(ours);
  // Only the public half is written out for sq. The private key stays in memory and is used below
  // to decrypt.
  auto cert = export_public_key(public_key_of(*ours), ExportForm::Binary);
  write_bytes(dir / "ours.pgp", *cert);
  auto gen_sq = run("sq key generate --userid '<sq@example.org>' --export " + quote((dir / "sq.pgp").string()));
  ASSERT_EQ(gen_sq.status, 0) << gen_sq.output;
  write_text(dir / "plain", kText);
  // Both rounds use the same two keys and differ only in compression. The output file is named
  // after the setting, so the second round does not run into the first one's file.
  for (std::string_view compression : {"none", "zlib"}) {
    auto enc = run("sq encrypt --compression " + std::string(compression) + " --recipient-cert " +
                   quote((dir / "ours.pgp").string()) + " --signer-key " + quote((dir / "sq.pgp").string()) +
                   " --output " + quote((dir / ("msg-" + std::string(compression))).string()) + " " +
                   quote((dir / "plain").string()));
    ASSERT_EQ(enc.status, 0) << enc.output;
    // The exported file holds sq's secret key, since the command above signs with it. It is
    // imported as a private key and then reduced to the public half, which is all that
    // verification needs.
    auto sq_key = import_private_key(read_bytes(dir / "sq.pgp"), DataEncoding::Auto);
    ASSERT_TRUE(sq_key) << sq_key.error().text();
    PublicKey sq_pub = public_key_of(*sq_key);
    Decryptor d(shared_default_profile());
    d.decryption_keys.push_back(&*ours);
    d.verification_keys.push_back(&sq_pub);
    d.date = local_time_now() + 60;
    auto out = decrypt(d, read_bytes(dir / ("msg-" + std::string(compression))), DataEncoding::Auto);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(plaintext_of(*out), kText);
    EXPECT_TRUE(out->verification.ok()) << out->verification.message;
  }
}

// Our passphrase messages open in gpg.
TEST(MessageInterop, OurPassphraseMessageInGpg) {
  Gpg gpg;
  Encryptor e(shared_default_profile());
  // Without recipients the message carries only a SKESK, so gpg can open it with no key in its
  // keyring, using the passphrase that the helper passes by default.
  e.passphrases.push_back(base::SecretBytes::from_string(kPassphrase));
  auto armored = write_encrypted_message(e, base::as_bytes(kText), true);
  ASSERT_TRUE(armored) << armored.error().text();
  std::string text(armored->begin(), armored->end());
  EXPECT_TRUE(text.starts_with("-----BEGIN PGP MESSAGE-----"));
  // An armor checksum stands on a line of its own that starts with an equals sign. Base64 padding
  // follows data on the same line, so it does not match this search.
  EXPECT_EQ(text.find("\n="), std::string::npos) << "no checksum line for passphrase-only messages";
  write_bytes(gpg.file("m.asc"), *armored);
  auto dec = gpg("--decrypt -o " + gpg.path("m.out") + " " + gpg.path("m.asc"));
  EXPECT_EQ(dec.status, 0) << dec.output;
  EXPECT_EQ(read_text(gpg.file("m.out")), kText);
}

// ---- version 6: RFC 9580 sample message and each AEAD mode --------------

TEST(MessageV6, SampleMessageOpensWithSampleKey) {
  auto key = import_private_key(read_bytes(testdata("v6_secret_key.asc")), DataEncoding::Auto);
  ASSERT_TRUE(key) << key.error().text();
  Decryptor d(shared_default_profile());
  d.decryption_keys.push_back(&*key);
  // The sample key is stored without a passphrase, so importing it is enough and no unlocking step
  // comes before decryption.
  auto out = decrypt(d, read_bytes(testdata("v6_x25519_ocb_message.asc")), DataEncoding::Auto);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(plaintext_of(*out), "Hello, world!");
}

struct AeadCase {
  std::string_view name;
  // A pair of cipher and AEAD mode. The initializers below give the cipher first and the mode
  // second, and the test compares both with the bytes of the packet written.
  AeadCiphersuite suite;
};

void PrintTo(const AeadCase& c, std::ostream* os) { *os << c.name; }
const AeadCase kAeadCases[] = {
    {"Aes256Gcm", {sym::kAes256, aead::kGcm}}, {"Aes256Ocb", {sym::kAes256, aead::kOcb}},
    {"Aes128Eax", {sym::kAes128, aead::kEax}}, {"Aes128Gcm", {sym::kAes128, aead::kGcm}},
};

class AeadMessages : public testing::TestWithParam<AeadCase> {};

// A version 6 key (which announces SEIPD version 2) and a passphrase: the
// message is SEIPD version 2 with the requested suite, several chunks long,
// and opens with either; a flipped byte fails the tag and releases nothing.
TEST_P(AeadMessages, RoundTripAndTamper) {
  auto key = import_private_key(read_bytes(testdata("v6_secret_key.asc")), DataEncoding::Auto);
  ASSERT_TRUE(key);
  PublicKey pub = public_key_of(*key);
  std::string text(1000, 'x');
  // Passphrase only: the requested suite is used as it is.
  Encryptor p(shared_default_profile());
  p.aead_ciphersuite = GetParam().suite;
  // The chunk size octet c stands for 2^(c + 6) bytes, so 0 gives 64. The 1000 characters of text
  // alone fill 15 chunks and leave 40 bytes for a sixteenth, so chunk numbering and the final tag
  // are both exercised.
  p.aead_chunk_size = 0;  // 64-byte chunks: many chunks for a short text
  p.passphrases.push_back(base::SecretBytes::from_string(kPassphrase));
  auto only = write_encrypted_message(p, base::as_bytes(text), false);
  ASSERT_TRUE(only) << only.error().text();
  auto seipd = read_packets(*only);
  ASSERT_TRUE(seipd);
  // One SKESK and then the encrypted data. The SEIPD body starts with the version, the cipher and
  // the AEAD mode, which are the three bytes compared below.
  ASSERT_EQ(seipd->size(), 2u);
  EXPECT_EQ((*seipd)[1].body[0], 2);
  EXPECT_EQ((*seipd)[1].body[1], GetParam().suite.symmetric);
  EXPECT_EQ((*seipd)[1].body[2], GetParam().suite.mode);
  Decryptor only_pass(shared_default_profile());
  only_pass.passphrases.push_back(base::SecretBytes::from_string(kPassphrase));
  auto opened = decrypt(only_pass, *only, DataEncoding::Binary);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(plaintext_of(*opened), text);

  // With the key as well (the suite is negotiated with its preferences).
  Encryptor e(shared_default_profile());
  e.aead_ciphersuite = GetParam().suite;
  e.aead_chunk_size = 0;
  e.recipients.push_back(&pub.cert());
  e.passphrases.push_back(base::SecretBytes::from_string(kPassphrase));
  auto m = write_encrypted_message(e, base::as_bytes(text), false);
  ASSERT_TRUE(m) << m.error().text();
  auto packets = read_packets(*m);
  ASSERT_TRUE(packets);
  // One key packet for the recipient, one for the passphrase, then the data they both unlock. Only
  // versions are checked this time, because negotiation may settle on another suite than the one
  // requested.
  ASSERT_EQ(packets->size(), 3u);
  EXPECT_EQ((*packets)[0].body[0], 6);  // PKESK v6
  EXPECT_EQ((*packets)[1].body[0], 6);  // SKESK v6
  EXPECT_EQ((*packets)[2].body[0], 2);  // SEIPD v2

  // This decryptor has only the key and the next one only the passphrase, so each key packet has
  // to yield the session key by itself.
  Decryptor by_key(shared_default_profile());
  by_key.decryption_keys.push_back(&*key);
  auto a = decrypt(by_key, *m, DataEncoding::Binary);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(plaintext_of(*a), text);
  Decryptor by_pass(shared_default_profile());
  by_pass.passphrases.push_back(base::SecretBytes::from_string(kPassphrase));
  auto b = decrypt(by_pass, *m, DataEncoding::Binary);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(plaintext_of(*b), text);

  Bytes tampered = *m;
  // Counting 200 bytes back from the end lands in the encrypted chunks, well clear of the key
  // packets and of the 16-byte final tag. The session key is therefore still recovered, and the
  // failure has to come from a chunk's own tag.
  tampered[tampered.size() - 200] ^= 1;
  Decryptor again(shared_default_profile());
  again.decryption_keys.push_back(&*key);
  auto t = decrypt(again, tampered, DataEncoding::Binary);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(),
            "ostrel-openpgp: Failed to decrypt with session key: Modification detected: an authentication tag of the "
            "encrypted data failed");
}

INSTANTIATE_TEST_SUITE_P(All, AeadMessages, testing::ValuesIn(kAeadCases), [](const auto& i) { return std::string(i.param.name); });

// ---- failures -----------------------------------------------------------

class Failures : public testing::Test {
 protected:
  // Both keys come from the same settings and differ only in their key material, so a failure with
  // other_ is due to the key itself and not to its algorithms or dates.
  void SetUp() override {
    KeyGenerator gen(shared_default_profile());
    gen.user_ids = {"Bob <bob@example.org>"};
    gen.creation_time = std::uint32_t(local_time_now() - 60);
    key_ = std::make_unique<PrivateKey>(std::move(*generate_key(gen)));
    other_ = std::make_unique<PrivateKey>(std::move(*generate_key(gen)));
    pub_ = std::make_unique<PublicKey>(public_key_of(*key_));
  }
  // Encrypts to key_ alone and signs with that same key on request. The result is binary, which
  // open() below relies on.
  Bytes encrypt_to_key(std::string_view text, bool sign = false) {
    Encryptor e(shared_default_profile());
    e.recipients.push_back(&pub_->cert());
    if (sign) e.signer.signing_keys.push_back(key_.get());
    auto m = encrypt_message(e, base::as_bytes(text));
    EXPECT_TRUE(m);
    return m->message;
  }
  // Decrypts with one key and no verification keys, so these tests judge only whether the message
  // opens. Without a limit the decryptor's own default stays in force, and DecompressionBomb
  // depends on that.
  Expected<VerifiedData, OpenPgpError> open(std::span<const std::uint8_t> m, const PrivateKey* k,
                                            std::optional<std::size_t> limit = std::nullopt) {
    Decryptor d(shared_default_profile());
    d.decryption_keys.push_back(k);
    if (limit) d.read_limit = limit;
    return decrypt(d, m, DataEncoding::Binary);
  }
  std::unique_ptr<PrivateKey> key_, other_;
  std::unique_ptr<PublicKey> pub_;
};

TEST_F(Failures, WrongKeyNamesTheRecipient) {
  Bytes m = encrypt_to_key(kText);
  auto r = open(m, other_.get());
  ASSERT_FALSE(r);
  // A PKESK names the subkey it was encrypted to and not the primary key, so the expected message
  // is built from the subkey's identifier.
  std::string sub = key_->cert().subkeys[0].key.key_id().to_string();
  EXPECT_EQ(r.error().text(), "ostrel-openpgp: Failed to decrypt any session key: [No matching key found for PKESK "
                              "using key identifier " + sub + "]");
}

TEST_F(Failures, TamperedAndTruncatedVersion1) {
  Bytes m = encrypt_to_key(kText);
  // The untouched message has to open first. Otherwise the failures below could have some cause
  // other than the damage done to it.
  ASSERT_TRUE(open(m, key_.get()));
  Bytes tampered = m;
  // A version 1 container ends with an encrypted SHA-1 hash of 20 bytes, so the fifth byte from
  // the end belongs to the stored hash. The text still decrypts, but the two no longer agree.
  tampered[tampered.size() - 5] ^= 0x40;
  auto t = open(tampered, key_.get());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "ostrel-openpgp: Failed to decrypt with session key: Modification detected: the "
                              "integrity check of the encrypted data failed");
  // The packet header now promises ten bytes more than are present, so this fails while the
  // message is being parsed and not at the integrity check.
  Bytes truncated(m.begin(), m.end() - 10);
  auto u = open(truncated, key_.get());
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().text().starts_with("ostrel-openpgp: Failed to process message before or after decryption: "
                                           "Failed to parse message: "))
      << u.error().text();
}

TEST_F(Failures, ReadLimit) {
  std::string text(1000, 'a');
  Bytes m = encrypt_to_key(text);
  // The limit is inclusive: 1000 bytes of text pass under a limit of 1000, and a limit one byte
  // lower refuses the same message.
  EXPECT_TRUE(open(m, key_.get(), 1000));
  auto r = open(m, key_.get(), 999);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ostrel-openpgp: Failed to process message before or after decryption: Failed to read "
                              "data: limit of 999 bytes exceeded");
}

// A compressed message of 64 MiB of zeros stops while inflating.
TEST_F(Failures, DecompressionBomb) {
  Encryptor e(shared_default_profile());
  e.recipients.push_back(&pub_->cert());
  e.compression_algorithm = compression::kZlib;
  // The recipient key prefers ZLIB (fixed preferences of generated keys).
  std::string zeros(64 << 20, '\0');
  auto m = encrypt_message(e, base::as_bytes(zeros));
  ASSERT_TRUE(m) << m.error().text();
  // Proves that the message really was compressed. If it were stored as it is, it would be larger
  // than 64 MiB, and the read limit would be tested without any inflating.
  EXPECT_LT(m->message.size(), 1u << 20);
  // No limit is passed, so the default of 52428800 bytes (50 MiB) applies. The 67108864 zeros go
  // past it before the end of the data is reached.
  auto r = open(m->message, key_.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ostrel-openpgp: Failed to process message before or after decryption: Failed to read "
                              "data: limit of 52428800 bytes exceeded");
}

TEST_F(Failures, RefusalsAndShapes) {
  // This decryptor has no keys, passphrases or session key. It is used again below for each case
  // where the refusal must not depend on having any.
  Decryptor d(shared_default_profile());
  // A literal message is not encrypted.
  Bytes literal;
  // A literal data body by hand: the format letter b, a file name length of zero, four bytes of
  // date, then the two bytes of content.
  Bytes body{'b', 0, 0, 0, 0, 0, 'h', 'i'};
  write_packet(literal, tag::kLiteralData, body);
  auto a = decrypt(d, literal, DataEncoding::Binary);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "ostrel-openpgp: Message is not encrypted");
  // No key packets.
  Bytes bare;
  // There is no PKESK or SKESK in front of the data, so decryption stops for want of a session key
  // and the filler in the body does not matter.
  write_packet(bare, tag::kSeipd, Bytes(40, 1));
  auto b = decrypt(d, bare, DataEncoding::Binary);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "ostrel-openpgp: Failed to decrypt any session key: [No valid key packets found]");
  // Unprotected encrypted data is refused even with the right session key.
  Bytes sed;
  write_packet(sed, tag::kSymmetricallyEncryptedData, Bytes(40, 1));
  Decryptor with_key(shared_default_profile());
  // A session key given directly replaces the search for key packets, and its 16 bytes fit
  // AES-128. The refusal can then come only from the type of the data packet.
  with_key.session_key = SessionKey{SessionKey::Version::V3, sym::kAes128, base::SecretBytes(16)};
  auto c = decrypt(with_key, sed, DataEncoding::Binary);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "ostrel-openpgp: Failed to decrypt with session key: Refusing symmetrically encrypted "
                              "data without integrity protection");
  // A SKESK without passphrases.
  Encryptor e(shared_default_profile());
  e.passphrases.push_back(base::SecretBytes::from_string("p"));
  auto m = write_encrypted_message(e, base::as_bytes(kText), false);
  ASSERT_TRUE(m);
  auto n = decrypt(d, *m, DataEncoding::Binary);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "ostrel-openpgp: Failed to decrypt any session key: [No passphrase found to decrypt SKESK packet]");
  // Nothing to encrypt to.
  Encryptor empty(shared_default_profile());
  // Neither a recipient, a passphrase nor a session key is set, so nobody could open the result
  // and encryption must refuse before writing anything.
  auto none = encrypt_message(empty, base::as_bytes(kText));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "ostrel-openpgp: Missing encryption tools: no encryption keys or passphrases provided");
  // A version 6 session key of 20 bytes.
  Encryptor odd(shared_default_profile());
  // Twenty bytes match none of the AES key sizes of 16, 24 and 32. The expected error is about the
  // session key, although this encryptor has no recipients either.
  odd.session_key = SessionKey{SessionKey::Version::V6, 0, base::SecretBytes(20)};
  auto o = encrypt_message(odd, base::as_bytes(kText));
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text(), "ostrel-openpgp: Not supported: missing aead algorithm for v6 session key");
}

// Six SKESKs that the passphrase does not open: five are tried, the sixth
// is noted as over the bound.
TEST_F(Failures, S2kTrialBound) {
  // Collects the key packets of six separate messages. Each is locked with its own passphrase, p0
  // to p5, but all of them wrap the same session key.
  Bytes m;
  for (int i = 0; i < 6; ++i) {
    Encryptor e(shared_default_profile());
    e.passphrases.push_back(base::SecretBytes::from_string("p" + std::to_string(i)));
    // Version 6 key packets: a wrong passphrase fails their AEAD tag every
    // time, where a version 4 one sometimes yields a plausible session key.
    e.session_key = SessionKey{SessionKey::Version::V6, sym::kAes256, base::SecretBytes(32)};
    auto one = write_encrypted_message(e, base::as_bytes(kText), false);
    ASSERT_TRUE(one);
    auto packets = read_packets(*one);
    write_packet(m, tag::kSkesk, (*packets)[0].body);
    // Only the last round adds its encrypted data, so the result is six SKESKs followed by one
    // SEIPD, which has the shape of a single message with six passphrases.
    if (i == 5) write_packet(m, tag::kSeipd, (*packets)[1].body);
  }
  Decryptor d(shared_default_profile());
  d.passphrases.push_back(base::SecretBytes::from_string("wrong"));
  auto r = decrypt(d, m, DataEncoding::Binary);
  ASSERT_FALSE(r);
  const auto& list = r.error().as<DecryptionError>().errors;
  // Five entries are failed attempts and the sixth records the bound, so the refusal to go on is
  // reported next to the real failures. It comes last because packets are tried in order.
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list.back().kind, DecryptionError::Kind::MaxS2KTrialsPerPassphraseExceeded);
}

// Detached-signature modes: the encrypted signature shares the message's
// session key and the message carries no inline signature.
TEST_F(Failures, DetachedSignatureModes) {
  // The same checks run for both modes. What differs is how the signature is handed back, and so
  // how the decryptor must be told to read it.
  for (auto mode : {DetachedSignatureMode::Plain, DetachedSignatureMode::Encrypted}) {
    Encryptor e(shared_default_profile());
    e.recipients.push_back(&pub_->cert());
    e.signer.signing_keys.push_back(key_.get());
    e.detached_mode = mode;
    auto m = encrypt_message(e, base::as_bytes(kText));
    ASSERT_TRUE(m) << m.error().text();
    ASSERT_TRUE(m->detached_signature);
    Decryptor d(shared_default_profile());
    d.decryption_keys.push_back(key_.get());
    // The verification key is supplied on purpose. With it present, NotSigned below can only mean
    // that the message holds no signature, not that its signer is unknown.
    d.verification_keys.push_back(pub_.get());
    auto inline_only = decrypt(d, m->message, DataEncoding::Binary);
    ASSERT_TRUE(inline_only);
    EXPECT_EQ(inline_only->verification.kind, VerificationResult::Kind::NotSigned);
    Decryptor with(shared_default_profile());
    with.decryption_keys.push_back(key_.get());
    with.verification_keys.push_back(pub_.get());
    // The kind must match the mode used for encryption: a plain signature is read as it is, while
    // an encrypted one has to be decrypted with the message's session key first.
    with.detached_signature = DetachedSignatureInput{mode == DetachedSignatureMode::Plain
                                                         ? DetachedSignatureInput::Kind::Plain
                                                         : DetachedSignatureInput::Kind::Encrypted,
                                                     *m->detached_signature, DataEncoding::Binary};
    auto checked = decrypt(with, m->message, DataEncoding::Binary);
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_TRUE(checked->verification.ok()) << checked->verification.message;
  }
}

TEST_F(Failures, InlineSignatureNeedsTheKey) {
  Bytes m = encrypt_to_key(kText, true);
  Decryptor d(shared_default_profile());
  d.decryption_keys.push_back(key_.get());
  auto r = decrypt(d, m, DataEncoding::Binary);
  // An unknown signer does not make decryption fail. The plaintext is returned together with a
  // verdict that is not ok, so callers must look at the verdict before relying on who wrote the
  // text.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->verification.ok());
  EXPECT_EQ(plaintext_of(*r), kText);
}

// ---- the bound on signatures verified inside a message -------------------

// Signed messages whose signatures come before the literal data, each
// signature with a creation time of its own so that the one reported tells
// how far verification went. Only the first 16 (the default profile's bound)
// are looked at.
class SignatureLimit : public testing::Test {
 protected:
  // A fixed base time makes positions readable from the result: a signature in place 16 is created
  // at T + 16, so the reported creation time gives its place.
  static constexpr std::uint32_t T = 1700000000;
  SignatureLimit() : signer_(KeyBuilder::ed25519(T)), stranger_(KeyBuilder::ed25519(T)) {
    signer_.user_id("signer", T);
    stranger_.user_id("stranger", T);
    // Only the signer's public key is kept for the verifier. The stranger's is not handed over,
    // which is what makes its signatures unverifiable.
    pub_ = std::make_unique<PublicKey>(signer_.public_key());
  }
  // The signature in place `position` (from 1): by the signer when `good`,
  // else by a key the verifier does not know.
  SignaturePacket signature(std::size_t position, bool good) {
    KeyBuilder& by = good ? signer_ : stranger_;
    // Good and unknown signatures cover the same text with the same type and differ only in the
    // key, so the verdict depends on who signed.
    return make_sig(by.cert().primary, {sigtype::kBinary, std::uint32_t(T + position)},
                    base::as_bytes(kText));
  }
  // A signature by the signer over other data: one the verifier checks and refuses.
  SignaturePacket refused_signature(std::size_t position) {
    // Unlike a stranger's signature, which ends at the key lookup, this one names a known key. The
    // verifier has to do the full cryptographic check before it can refuse it.
    return make_sig(signer_.cert().primary, {sigtype::kBinary, std::uint32_t(T + position)},
                    base::as_bytes(std::string_view("other data")));
  }
  // Builds the message by hand: the signatures, then the literal data, sealed in a version 1
  // container without key packets. Taking the session key directly leaves public-key work out, and
  // the profile sets how many signatures are looked at.
  VerifiedData open(const std::vector<SignaturePacket>& sigs, ProfileRef profile = shared_default_profile()) {
    Bytes inner;
    for (const auto& sig : sigs) write_packet(inner, tag::kSignature, sig.write());
    Bytes literal = {'b', 0, 0, 0, 0, 0};
    literal.insert(literal.end(), kText.begin(), kText.end());
    write_packet(inner, tag::kLiteralData, literal);
    const Bytes key(32, 0x5a);
    auto sealed = seal_seipd_v1(sym::kAes256, key, inner);
    EXPECT_TRUE(sealed);
    Bytes message;
    write_packet(message, tag::kSeipd, *sealed);
    Decryptor d(std::move(profile));
    // A version 1 container does not say which cipher it uses, so the session key has to name it.
    // Both must match what was passed to the sealing call above.
    d.session_key = SessionKey{SessionKey::Version::V3, sym::kAes256, base::SecretBytes(key)};
    d.verification_keys.push_back(pub_.get());
    // Far later than any signature time used here, since positions add only a few seconds to T. No
    // signature is then turned down for lying in the future.
    d.date = T + 100000;
    auto out = decrypt(d, message, DataEncoding::Binary);
    EXPECT_TRUE(out) << out.error().text();
    return std::move(*out);
  }
  KeyBuilder signer_, stranger_;
  std::unique_ptr<PublicKey> pub_;
};

TEST_F(SignatureLimit, OnlyTheFirstSixteenAreVerified) {
  struct Case {
    std::string_view name;
    std::size_t count, good;  // the good signature's place, from 1
    bool verified;
    std::size_t reported;  // the place of the signature the result reports
  };
  // The rows sit on both sides of the bound. With 17 signatures and the good one last, the first
  // 16 are the stranger's and use up the bound, so the result is unverified and reports place 16.
  const Case cases[] = {
      {"GoodFirstOfTwenty", 20, 1, true, 1},
      {"GoodSixteenthOfSixteen", 16, 16, true, 16},
      {"GoodSixteenthOfTwenty", 20, 16, true, 16},
      {"GoodSeventeenthOfSeventeen", 17, 17, false, 16},
      {"GoodTwentiethOfTwenty", 20, 20, false, 16},
  };
  for (const auto& c : cases) {
    std::vector<SignaturePacket> sigs;
    for (std::size_t i = 1; i <= c.count; ++i) sigs.push_back(signature(i, i == c.good));
    VerifiedData out = open(sigs);
    EXPECT_EQ(std::string(out.plaintext.view()), kText) << c.name;
    EXPECT_EQ(out.verification.ok(), c.verified) << c.name << ": " << out.verification.message;
    // When the good signature is out of reach, the ones examined all come from an unknown key, so
    // the outcome is NoVerifier and not a bad signature.
    EXPECT_EQ(out.verification.kind,
              c.verified ? VerificationResult::Kind::Success : VerificationResult::Kind::NoVerifier)
        << c.name;
    ASSERT_TRUE(out.verification.information) << c.name;
    EXPECT_EQ(out.verification.information->signature_creation_time, T + c.reported) << c.name;
    // The remaining signatures are listed even past the bound: with 20 of them and the good one
    // first, 19 are expected here.
    if (c.verified) { EXPECT_EQ(out.verification.other_signatures.size(), c.count - 1) << c.name; }
  }
}

// Thousands of signatures cost no more than the sixteen that are verified:
// a fraction of what the same message costs when every signature is checked.
// The ones after the sixteenth are the signer's over other data, so that each
// one checked costs a verification.
TEST_F(SignatureLimit, ManyBogusSignaturesOpenFast) {
  std::vector<SignaturePacket> sigs;
  // The stranger's signatures fill the whole bound at little cost, so with the default profile no
  // later one should be checked.
  for (std::size_t i = 1; i <= 16; ++i) sigs.push_back(signature(i, false));
  // Signed once and then copied 3984 times, which saves making thousands of signatures. The copies
  // all carry the creation time T + 17.
  const SignaturePacket rest = refused_signature(17);
  while (sigs.size() < 4000) sigs.push_back(rest);
  // The time includes building and sealing the message, which is the same work under either
  // profile, so the difference comes from the number of signatures checked.
  auto timed_open = [&](ProfileRef profile) {
    auto started = std::chrono::steady_clock::now();
    VerifiedData out = open(sigs, std::move(profile));
    return std::pair{std::move(out), std::chrono::steady_clock::now() - started};
  };
  auto [out, took] = timed_open(shared_default_profile());
  EXPECT_EQ(std::string(out.plaintext.view()), kText);
  EXPECT_EQ(out.verification.kind, VerificationResult::Kind::NoVerifier);
  ASSERT_TRUE(out.verification.information);
  // The last signature inside the bound is the one reported, which shows that verification stopped
  // there.
  EXPECT_EQ(out.verification.information->signature_creation_time, T + 16);
  // The quickest of three opens, so that a pause of a loaded machine in one
  // of them does not count.
  for (int i = 0; i < 2; ++i) took = std::min(took, timed_open(shared_default_profile()).second);

  // Works on a copy, because the default profile is shared and raising its bound in place would
  // affect the other tests.
  auto every = std::make_shared<Profile>(*shared_default_profile());
  every->max_signatures_verified = sigs.size();
  // One run is enough here. A pause of the machine can only lengthen it, and that cannot make the
  // comparison below fail.
  auto [checked, took_checking_all] = timed_open(every);
  ASSERT_TRUE(checked.verification.information);
  // With the bound raised to 4000, the result reports one of the signer's refused signatures from
  // after the sixteenth. This confirms that the slow run really did the extra work it is measured
  // for.
  EXPECT_EQ(checked.verification.information->signature_creation_time, T + 17);
  // Unloaded, with the sanitizers: some 50 ms against a second.
  EXPECT_LT(took * 4, took_checking_all) << "the open checked far more than sixteen signatures";
}

}  // namespace
}  // namespace ostrel::openpgp
