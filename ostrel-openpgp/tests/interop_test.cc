// Interoperability with two independent implementations: GnuPG (`gpg`) and
// Sequoia (`sq`), each with a private home in a temporary directory.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "ostrel/openpgp/key.h"
#include "ostrel/openpgp/keygen.h"
#include "ostrel/openpgp/sign.h"
#include "ostrel/openpgp/verify.h"
#include "test_util.h"

namespace ostrel::openpgp {
namespace {

using namespace testing_util;

// Moves keys and detached signatures between this library and the command-line tools gpg and sq,
// so that what one side makes the other side judges. Gpg and Sq are callables that run their tool
// against a temporary home; files pass through that home, and results come back as exit status,
// captured output or files. sign_here and verify_here do the library's half over kData, which is
// also written to a file for the tool. The gpg-made and sq-made keys are locked with kPassphrase,
// so both wrappers and the unlocking calls must use that one value. The tests need gpg, gpgconf,
// sq, timeout and script to be runnable from the shell.
constexpr std::string_view kPassphrase = "interop passphrase";
constexpr std::string_view kData = "signed by one, checked by another\n";

class Gpg {
 public:
  // gpg-agent reads its configuration when it starts, so the file is written before any gpg
  // command can launch an agent for this home.
  Gpg() { write_text(home_ / "gpg-agent.conf", "allow-loopback-pinentry\n"); }
  // The destructor body runs before home_ is destroyed, so the agent is told to stop while its
  // directory still exists. Without this an agent would outlive each test.
  ~Gpg() { run("gpgconf --homedir " + quote(home_.path().string()) + " --kill gpg-agent"); }
  // Loopback mode with the passphrase on the command line keeps gpg from opening a prompt, and
  // --yes lets it overwrite output files from an earlier call. The caller quotes its own
  // arguments, because args goes to the shell as it stands.
  CommandResult operator()(const std::string& args) const {
    return run("gpg --homedir " + quote(home_.path().string()) + " --batch --yes --pinentry-mode loopback --passphrase " +
               quote(std::string(kPassphrase)) + " " + args);
  }
  std::filesystem::path file(std::string_view name) const { return home_ / name; }

 private:
  TempDir home_;
};

PublicKey public_of(const PrivateKey& k) { return public_key_of(k); }

// The signer holds a pointer to key, so key must stay alive during the call. A failure is recorded
// by EXPECT and gives empty bytes, so the caller carries on and its own checks then fail as well.
Bytes sign_here(const PrivateKey& key, std::optional<SigningContext> context) {
  Signer signer(shared_default_profile());
  signer.signing_keys.push_back(&key);
  signer.context = std::move(context);
  auto sig = sign_detached(signer, base::as_bytes(kData), false);
  EXPECT_TRUE(sig.has_value()) << (sig ? "" : sig.error().text());
  return sig ? *sig : Bytes{};
}

// Leaving out context means that the caller expects none. The result is returned without any
// check, since several callers want a failure.
VerificationResult verify_here(const PublicKey& key, std::span<const std::uint8_t> sig,
                               std::optional<VerificationContext> context = std::nullopt) {
  Verifier v(shared_default_profile());
  // Checking a minute ahead keeps a signature that was made a moment ago from lying after the
  // check time.
  v.date = local_time_now() + 60;
  v.verification_keys.push_back(&key);
  v.verification_context = std::move(context);
  return verify_detached(v, base::as_bytes(kData), sig, DataEncoding::Auto);
}

// The second field makes the context mandatory: a signature that carries none is then refused, as
// the ContextMissing row shows.
VerificationContext required(std::string value) { return VerificationContext{std::move(value), true, std::nullopt}; }

// One row gives the gpg names of a signing primary key and of an encryption sub-key. They differ
// for Ed25519, which only signs and so is paired with cv25519.
struct GpgKeyCase {
  std::string_view name;
  std::string_view primary;  // gpg --quick-gen-key algorithm
  std::string_view subkey;   // gpg --quick-add-key algorithm
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing parameter is printed as raw bytes.
void PrintTo(const GpgKeyCase& c, std::ostream* os) { *os << c.name; }

const GpgKeyCase kGpgKeys[] = {
    {"Rsa", "rsa2048", "rsa2048"},
    {"Ed25519Cv25519", "ed25519", "cv25519"},
    {"NistP256", "nistp256", "nistp256"},
    {"NistP384", "nistp384", "nistp384"},
    {"NistP521", "nistp521", "nistp521"},
    {"BrainpoolP256", "brainpoolP256r1", "brainpoolP256r1"},
};

class GpgKeys : public testing::TestWithParam<GpgKeyCase> {};

// A locked key made by gpg imports and unlocks here; gpg and this layer each
// verify the other's detached signatures, with and without notations.
TEST_P(GpgKeys, UnlockSignAndVerifyBothWays) {
  const auto& c = GetParam();
  Gpg gpg;
  std::string uid = "Interop <interop@example.org>";
  // The primary key may sign and certify but not encrypt, and has no expiry. The encryption
  // sub-key is added separately below, once the fingerprint is known.
  ASSERT_EQ(gpg("--quick-gen-key " + quote(uid) + " " + std::string(c.primary) + " sign,cert never").status, 0);
  auto fpr_out = gpg("--with-colons --list-keys");
  std::string fpr;
  std::istringstream lines(fpr_out.output);
  // In gpg's colon format the fingerprint is the tenth field and the fields between are empty, so
  // it starts after "fpr" and nine colons, at offset 12. The first such record is the primary
  // key's, since the home holds one key and no sub-key has been added yet.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("fpr:") && fpr.empty()) fpr = line.substr(12, line.find(':', 12) - 12);
  ASSERT_FALSE(fpr.empty()) << fpr_out.output;
  ASSERT_EQ(gpg("--quick-add-key " + fpr + " " + std::string(c.subkey) + " encr never").status, 0);
  // The export stays protected by the passphrase and is armored, so the imports below also
  // exercise DataEncoding::Auto on text input.
  ASSERT_EQ(gpg("--armor --export-secret-keys -o " + quote(gpg.file("secret.asc").string())).status, 0);
  Bytes locked = read_bytes(gpg.file("secret.asc"));

  // Locked: import_private_key refuses it, a wrong passphrase fails, the right one unlocks.
  auto refused = import_private_key(locked, DataEncoding::Auto);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Key is locked");
  auto wrong = import_and_unlock_private_key(locked, base::as_bytes("wrong"), DataEncoding::Auto);
  ASSERT_FALSE(wrong);
  // Decoding and encoding again turns gpg's upper-case digits into the form that hex_encode
  // writes. A v4 fingerprint has 40 digits and its key id is the last 16, hence substr(24). Only
  // the start of the message is compared, which leaves the reason after the colon open.
  EXPECT_TRUE(wrong.error().text().starts_with("Failed to unlock private OpenPGP key with key id " +
                                               base::hex_encode(*base::hex_decode(fpr)).substr(24) + ": "))
      << wrong.error().text();
  auto key = import_and_unlock_private_key(locked, base::as_bytes(kPassphrase), DataEncoding::Auto);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->fingerprint().to_string(), base::hex_encode(*base::hex_decode(fpr)));
  PublicKey pub = public_of(*key);

  // Ours, checked by gpg (its own key, so its trust is ultimate).
  Bytes ours = sign_here(*key, std::nullopt);
  write_bytes(gpg.file("data"), base::as_bytes(kData));
  write_bytes(gpg.file("ours.sig"), ours);
  // The status lines are gpg's machine-readable output. Sending them to descriptor 1 puts them
  // into the captured output, where GOODSIG can be searched for without relying on translated
  // messages.
  auto check = gpg("--status-fd 1 --verify " + quote(gpg.file("ours.sig").string()) + " " + quote(gpg.file("data").string()));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("[GNUPG:] GOODSIG"), std::string::npos) << check.output;

  // Theirs, checked here: plain, with an ordinary notation, with the critical context notation.
  struct Sig {
    std::string_view name;
    std::string options;
    std::optional<VerificationContext> context;
    // Both kind and message are compared, so a row fails too when the right refusal comes with the
    // wrong explanation. Successful rows expect an empty message.
    VerificationResult::Kind want;
    std::string_view want_message;
  };
  const std::string ctx = std::string(context_notation_name());
  // A leading "!" makes gpg mark the notation as critical. CriticalContext and
  // CriticalContextUnexpected sign with the same options and differ just in what the verifier is
  // told to expect. A critical notation of another name gives Failed, not BadContext, and
  // ContextMissing pairs a plain signature with a required context.
  const Sig sigs[] = {
      {"Plain", "", std::nullopt, VerificationResult::Kind::Success, ""},
      {"Notation", "--sig-notation note@example.org=value", std::nullopt, VerificationResult::Kind::Success, ""},
      {"CriticalContext", "--sig-notation '!" + ctx + "=account.key-token.organization'",
       required("account.key-token.organization"), VerificationResult::Kind::Success, ""},
      {"CriticalContextUnexpected", "--sig-notation '!" + ctx + "=account.key-token.organization'", std::nullopt,
       VerificationResult::Kind::BadContext,
       "Signature contains a critical context account.key-token.organization, but no matching verification context "
       "was provided"},
      {"CriticalOther", "--sig-notation '!other@example.org=x'", std::nullopt, VerificationResult::Kind::Failed,
       "Signature has a non-accepted critical notation with name: other@example.org"},
      {"ContextMissing", "", required("account.key-token.organization"), VerificationResult::Kind::BadContext,
       "Signature context is required but is not provided: VerificationContext: account.key-token.organization "
       "[REQUIRED]"},
  };
  for (const auto& s : sigs) {
    SCOPED_TRACE(s.name);
    // Naming the digest keeps the hash from depending on what gpg prefers for the key type. The
    // output file is the same in each round, which works because the wrapper passes --yes.
    auto out = gpg("--digest-algo SHA512 -u " + fpr + " " + s.options + " --detach-sign -o " +
                   quote(gpg.file("theirs.sig").string()) + " " + quote(gpg.file("data").string()));
    ASSERT_EQ(out.status, 0) << out.output;
    // The file is read again in each round, so the verdict belongs to the signature just made. The
    // assertion on the status before it stops the test from judging an old file.
    auto result = verify_here(pub, read_bytes(gpg.file("theirs.sig")), s.context);
    EXPECT_EQ(result.kind, s.want) << result.message;
    EXPECT_EQ(result.message, s.want_message);
  }
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// unique, so a new row's name must follow that.
INSTANTIATE_TEST_SUITE_P(All, GpgKeys, testing::ValuesIn(kGpgKeys), [](const auto& i) { return std::string(i.param.name); });

// Our generated key imports into gpg; a signature with the critical context
// notation verifies there only when the notation is declared known.
TEST(GpgInterop, OurKeyAndContextSignatureInGpg) {
  Gpg gpg;
  KeyGenerator gen(shared_default_profile());
  gen.user_ids = {"Ours <ours@example.org>"};
  // The key is dated a minute back so that neither gpg nor the signatures that follow can see it
  // as created in the future.
  gen.creation_time = std::uint32_t(local_time_now() - 60);
  auto key = generate_key(gen);
  ASSERT_TRUE(key) << key.error().text();
  auto pub = export_public_key(public_key_of(*key), ExportForm::Armored);
  ASSERT_TRUE(pub);
  write_bytes(gpg.file("pub.asc"), *pub);
  ASSERT_EQ(gpg("--import " + quote(gpg.file("pub.asc").string())).status, 0);
  auto listed = gpg("--with-colons --list-keys");
  // gpg lists fingerprints in upper case, so the search text has to be encoded that way too.
  EXPECT_NE(listed.output.find(base::hex_encode_upper(key->fingerprint().bytes)), std::string::npos);

  // The secret key imports too (unprotected export).
  auto sec = export_private_key(*key, ExportForm::Binary);
  ASSERT_TRUE(sec);
  write_bytes(gpg.file("sec.pgp"), *sec);
  auto imported = gpg("--import " + quote(gpg.file("sec.pgp").string()));
  EXPECT_EQ(imported.status, 0) << imported.output;
  // A zero status would also fit an import that added nothing, since the public half is already in
  // the keyring. The counter shows that gpg took in the secret half.
  EXPECT_NE(imported.output.find("secret keys imported: 1"), std::string::npos) << imported.output;

  write_bytes(gpg.file("data"), base::as_bytes(kData));
  write_bytes(gpg.file("plain.sig"), sign_here(*key, std::nullopt));
  // The flag after the value marks the context notation as critical; the packet dump at the end of
  // the test confirms it.
  write_bytes(gpg.file("ctx.sig"), sign_here(*key, SigningContext{"zbzb.jxwfbx.csbzx.cpjovyix-elrc", true}));
  std::string data = quote(gpg.file("data").string());
  auto plain = gpg("--status-fd 1 --verify " + quote(gpg.file("plain.sig").string()) + " " + data);
  EXPECT_NE(plain.output.find("[GNUPG:] GOODSIG"), std::string::npos) << plain.output;
  // OpenPGP requires a verifier to reject a signature with a critical notation that it does not
  // know, so here the passing result is that GOODSIG is absent.
  auto unknown = gpg("--status-fd 1 --verify " + quote(gpg.file("ctx.sig").string()) + " " + data);
  EXPECT_EQ(unknown.output.find("[GNUPG:] GOODSIG"), std::string::npos) << unknown.output;
  // The same signature file is checked again and only the option is new, so a good result now can
  // be put down to the notation alone.
  auto known = gpg("--status-fd 1 --known-notation " + std::string(context_notation_name()) + " --verify " +
                   quote(gpg.file("ctx.sig").string()) + " " + data);
  EXPECT_NE(known.output.find("[GNUPG:] GOODSIG"), std::string::npos) << known.output;

  // The packet structure as gpg reads it: v4 EdDSA primary, positive
  // certification with preferences and the salt notation, ECDH subkey.
  auto dump = gpg("--list-packets " + quote(gpg.file("pub.asc").string()));
  // gpg puts a newline and a tab between the packet title and its fields, and the search text has
  // to match them exactly. Algorithm 22 is the legacy EdDSA identifier and 18 is ECDH.
  EXPECT_NE(dump.output.find(":public key packet:\n\tversion 4, algo 22"), std::string::npos) << dump.output;
  EXPECT_NE(dump.output.find("sigclass 0x13"), std::string::npos);
  // The numbers are OpenPGP algorithm identifiers, listed in order of preference. A changed order
  // fails these checks as surely as a changed set.
  EXPECT_NE(dump.output.find("pref-sym-algos: 9 7"), std::string::npos) << dump.output;
  EXPECT_NE(dump.output.find("pref-hash-algos: 10 8"), std::string::npos);
  EXPECT_NE(dump.output.find("pref-zip-algos: 0 2"), std::string::npos);
  EXPECT_NE(dump.output.find("primary user ID"), std::string::npos);
  EXPECT_NE(dump.output.find(std::string("notation: ") + std::string(salt_notation_name())), std::string::npos) << dump.output;
  EXPECT_NE(dump.output.find(":public sub key packet:\n\tversion 4, algo 18"), std::string::npos);
  // Signature class 0x18 is the one that binds a sub-key to its primary key, so this shows that
  // the ECDH sub-key came with a binding.
  EXPECT_NE(dump.output.find("sigclass 0x18"), std::string::npos);
  auto sigdump = gpg("--list-packets " + quote(gpg.file("ctx.sig").string()));
  // Subpacket type 20 holds notation data. The words "critical hashed" show both that the flag was
  // set and that the notation lies in the area covered by the signature.
  EXPECT_NE(sigdump.output.find("critical hashed subpkt 20"), std::string::npos) << sigdump.output;
  EXPECT_NE(sigdump.output.find("notation: " + std::string(context_notation_name()) + "=zbzb.jxwfbx.csbzx.cpjovyix-elrc"),
            std::string::npos)
      << sigdump.output;
}

// Runs sq with HOME set to a temporary directory, so that the user's own files under HOME stay out
// of the tests. The plain call has no way to answer a prompt; operations that use the locked key
// go through with_password.
class Sq {
 public:
  CommandResult operator()(const std::string& args) const {
    return run("HOME=" + quote(home_.path().string()) + " sq " + args);
  }
  // Runs sq under a pseudo-terminal, answering its password prompts.
  CommandResult with_password(const std::string& args) const {
    // The passphrase is sent twice because key generation asks for it a second time to confirm.
    // The pauses give sq time to show its prompt before the text arrives.
    std::string answers = "(sleep 1; printf '%s\\n' " + quote(std::string(kPassphrase)) + "; sleep 1; printf '%s\\n' " +
                          quote(std::string(kPassphrase)) + ")";
    // script supplies the terminal that the prompt is read from, and timeout ends the run after 60
    // seconds if sq keeps waiting. The whole sq command is quoted once more because script hands
    // it to a shell of its own.
    return run(answers + " | HOME=" + quote(home_.path().string()) + " timeout 60 script -qec " +
               quote("sq " + args) + " /dev/null");
  }
  std::filesystem::path file(std::string_view name) const { return home_ / name; }

 private:
  TempDir home_;
};

// A password-protected key made by sq unlocks here; sq and this layer check
// each other's detached signatures.
TEST(SqInterop, UnlockSignAndVerifyBothWays) {
  Sq sq;
  std::string key_file = sq.file("key.pgp").string();
  auto gen = sq.with_password("key generate --userid '<sq@example.org>' --with-password -e " + quote(key_file));
  // Success is judged by the file that sq leaves behind, and the terminal output is shown if there
  // is none.
  ASSERT_TRUE(std::filesystem::exists(key_file)) << gen.output;
  Bytes locked = read_bytes(key_file);
  auto key = import_and_unlock_private_key(locked, base::as_bytes(kPassphrase), DataEncoding::Auto);
  ASSERT_TRUE(key) << key.error().text();
  PublicKey pub = public_key_of(*key);

  std::string signer = quote(key_file);
  write_bytes(sq.file("data"), base::as_bytes(kData));
  std::string data = quote(sq.file("data").string());
  struct Sig {
    std::string_view name;
    std::string options;
    std::optional<VerificationContext> context;
    VerificationResult::Kind want;
  };
  const std::string ctx = std::string(context_notation_name());
  // sq takes the notation's name and value as two arguments, and a leading "!" on the name makes
  // it critical. WrongContext signs with the value "other" while the verifier requires a different
  // one, so the kind must be BadContext.
  const Sig sigs[] = {
      {"Plain", "", std::nullopt, VerificationResult::Kind::Success},
      {"Notation", "--notation note@example.org value", std::nullopt, VerificationResult::Kind::Success},
      {"CriticalContext", "--notation '!" + ctx + "' zbzb.jxwfbx.csbzx.cpjovyix-elrc",
       required("zbzb.jxwfbx.csbzx.cpjovyix-elrc"), VerificationResult::Kind::Success},
      {"WrongContext", "--notation '!" + ctx + "' other", required("zbzb.jxwfbx.csbzx.cpjovyix-elrc"),
       VerificationResult::Kind::BadContext},
  };
  for (const auto& s : sigs) {
    SCOPED_TRACE(s.name);
    std::string out = sq.file("theirs.sig").string();
    // The old output has to go before each round. Otherwise a failed sq run would still pass the
    // existence check below, with the previous round's signature.
    std::filesystem::remove(out);
    auto r = sq.with_password("sign --detached " + s.options + " --signer-key " + signer + " -o " + quote(out) + " " + data);
    ASSERT_TRUE(std::filesystem::exists(out)) << r.output;
    auto result = verify_here(pub, read_bytes(out), s.context);
    EXPECT_EQ(result.kind, s.want) << result.message;
  }

  // Ours, checked by sq.
  auto cert = export_public_key(pub, ExportForm::Armored);
  ASSERT_TRUE(cert);
  write_bytes(sq.file("cert.asc"), *cert);
  write_bytes(sq.file("ours.sig"), sign_here(*key, std::nullopt));
  write_bytes(sq.file("ctx.sig"), sign_here(*key, SigningContext{"account.key-token.organization", true}));
  std::string certf = quote(sq.file("cert.asc").string());
  auto plain = sq("verify --signer-cert " + certf + " --detached " + quote(sq.file("ours.sig").string()) + " " + data);
  EXPECT_EQ(plain.status, 0) << plain.output;
  // Both checks of ctx.sig go by exit status: it must be nonzero while the critical notation is
  // unknown to sq, and zero once it is declared.
  auto unknown = sq("verify --signer-cert " + certf + " --detached " + quote(sq.file("ctx.sig").string()) + " " + data);
  EXPECT_NE(unknown.status, 0) << unknown.output;
  // Here --known-notation is an option of sq itself, so it stands before the verify subcommand.
  auto known = sq("--known-notation " + ctx + " verify --signer-cert " + certf + " --detached " +
                  quote(sq.file("ctx.sig").string()) + " " + data);
  EXPECT_EQ(known.status, 0) << known.output;

  // The structure sq reads in our signature.
  auto dump = sq("packet dump " + quote(sq.file("ctx.sig").string()));
  EXPECT_NE(dump.output.find("Notation: " + ctx), std::string::npos) << dump.output;
  // The salt notation is there next to the context one, so signing with a context adds a notation
  // and does not replace the salt.
  EXPECT_NE(dump.output.find(std::string("Notation: ") + std::string(salt_notation_name())), std::string::npos) << dump.output;
}

// A key that we generate imports into sq and its self-signatures are valid there.
TEST(SqInterop, OurGeneratedKeysInSq) {
  Sq sq;
  // Both kinds share one home and write the same key.asc, so each round inspects the key that it
  // has just exported.
  for (KeyKind kind : {KeyKind::EdDsaLegacy, KeyKind::Rsa}) {
    KeyGenerator gen(shared_default_profile());
    gen.user_ids = {"Ours <ours@example.org>", "Second <second@example.org>"};
    gen.kind = kind;
    gen.creation_time = std::uint32_t(local_time_now() - 60);
    auto key = generate_key(gen);
    ASSERT_TRUE(key) << key.error().text();
    auto sec = export_private_key(*key, ExportForm::Armored);
    ASSERT_TRUE(sec);
    write_bytes(sq.file("key.asc"), *sec);
    auto inspect = sq("inspect " + quote(sq.file("key.asc").string()));
    EXPECT_EQ(inspect.status, 0) << inspect.output;
    EXPECT_NE(inspect.output.find("Transferable Secret Key."), std::string::npos) << inspect.output;
    EXPECT_NE(inspect.output.find("UserID: Ours <ours@example.org>"), std::string::npos) << inspect.output;
    // Unlike the searches around it, this one passes when the text is not found.
    EXPECT_EQ(inspect.output.find("Invalid"), std::string::npos) << inspect.output;
    // The two flag lines tell the parts apart: certification and signing stand together, and
    // encryption has a line of its own.
    EXPECT_NE(inspect.output.find("Key flags: certification, signing"), std::string::npos) << inspect.output;
    EXPECT_NE(inspect.output.find("Key flags: transport encryption, data-at-rest encryption"), std::string::npos)
        << inspect.output;
  }
}

}  // namespace
}  // namespace ostrel::openpgp
