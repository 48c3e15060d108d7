/*
 * Checks the extra-password stage at two levels. The proof tests call
 * generate_extra_password_proofs directly, with moduli signed by a real gpg process, and one of
 * them compares the result with a Python reference server. The flow tests put
 * run_extra_password_flow on a scripted session and inspect the recorded events, request paths,
 * password asks and stored tokens. Both levels take their signed modulus from one shared Signer,
 * so gpg must be installed, and python3 too for the comparison with the reference.
 */
#include "kivo/auth/extra_password.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error_text.h"
#include "base/test_temp.h"
#include "base/testing/error_chain.h"
#include "login_test_support.h"

namespace kivo::auth {
namespace {

using namespace testing;
using base::testing::run;
namespace srp = ostrel::srp;

const std::string kKeysDir = std::string(KIVO_SOURCE_DIR) + "/tests/service/keys";

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns what the command writes to standard output, read in blocks until fread gives 0. The exit
// status is dropped and a failed popen gives "", so a command that fails shows up later as an
// empty or unexpected string in the caller's check.
std::string shell(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
  pclose(f);
  return out;
}

// Strips newlines and spaces from the end only. Text read from files and from command output tends
// to end in a newline, which would upset the exact comparisons and the base64 decoding done on it.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// gpg in a private home with the service's modulus signing key and one
// other signing key: the signer of every SRP modulus these tests use.
class Signer {
 public:
  // The order matters: each gpg call names home_, so the directory comes first, both keys must be
  // in the keyring before their fingerprints are looked up, and the export needs other_fpr_.
  Signer() {
    home_ = base::make_test_temp_dir("kivo-srp-gpg-");
    gpg("--import '" + kKeysDir + "/srp_modulus_signing_key.asc' 2>/dev/null");
    // The empty passphrase, together with batch mode and loopback pinentry, lets gpg make the key
    // without prompting. The last arguments ask for a signing key that does not expire.
    gpg("--passphrase '' --quick-gen-key other@signer.test ed25519 sign never 2>/dev/null");
    service_fpr_ = fingerprint("srp");
    other_fpr_ = fingerprint("other@signer.test");
    other_key_ = gpg("--armor --export " + other_fpr_);
  }
  ~Signer() {
    // The agent is stopped while its home still exists, because gpgconf finds it through that
    // directory. Removal then uses the error_code overload, so that a leftover file cannot make
    // the destructor throw.
    shell("gpgconf --homedir '" + home_ + "' --kill gpg-agent 2>/dev/null");
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  std::string clearsign(const std::string& text, bool by_service = true) {
    std::string in = home_ + "/in.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before gpg opens it. Each call overwrites the same in.txt, which is fine because gpg
    // has finished by the time the call returns.
    std::ofstream(in) << text << "\n";
    return gpg("--local-user " + (by_service ? service_fpr_ : other_fpr_) + " --clearsign --output - '" + in + "'");
  }
  const std::string& other_key() const { return other_key_; }

 private:
  // The arguments are pasted into a shell command as they are, so callers add their own quotes and
  // redirections.
  std::string gpg(const std::string& args) {
    return shell("gpg --batch --yes --quiet --pinentry-mode loopback --homedir '" + home_ + "' " + args);
  }
  // The primary key's fingerprint: field 10 of the first "fpr" line.
  std::string fingerprint(const std::string& who) {
    std::istringstream out(gpg("--with-colons --list-keys '" + who + "'"));
    for (std::string line; std::getline(out, line);) {
      if (!line.starts_with("fpr:")) continue;
      std::vector<std::string> fields;
      std::stringstream split(line);
      for (std::string f; std::getline(split, f, ':');) fields.push_back(f);
      // Index 9 is the tenth field, since fields[0] is "fpr" itself. A line that splits into fewer
      // fields gives an empty fingerprint, as does a listing without such a line.
      return fields.size() > 9 ? fields[9] : "";
    }
    return "";
  }
  std::string home_, service_fpr_, other_fpr_, other_key_;
};

// Made on first use and destroyed at exit, which stops its gpg-agent.
Signer& signer() {
  // A function-local static is built once, so the costly key generation happens a single time per
  // process, and not at all when no selected test needs a signature.
  static Signer s;
  return s;
}

std::string modulus_text() { return trim(read_text(kKeysDir + "/srp_modulus.b64")); }
base::Bytes modulus_bytes() { return *base::base64_decode(modulus_text()); }

std::string hex(std::span<const std::uint8_t> b) { return base::hex_encode(b); }

// Single quotes keep an empty argument, or a password with spaces, as one argument of the script.
// An argument must therefore not contain a single quote itself.
std::string reference(const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/python3 '" + std::string(SRP_REFERENCE_SCRIPT) + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  return trim(shell(cmd));
}

const base::Bytes kSalt10 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// Gives the baseline that the tests depart from: protocol version 4 and a 10-byte salt, with the
// modulus and server ephemeral supplied by the caller.
api::ExtraPasswordSrpInfo info_with(std::string signed_modulus, std::string ephemeral_b64) {
  api::ExtraPasswordSrpInfo info;
  info.modulus = std::move(signed_modulus);
  info.server_ephemeral = std::move(ephemeral_b64);
  info.srp_session_id = "srp-session";
  info.version = 4;
  info.srp_salt = base::base64_encode(kSalt10);
  return info;
}

// The proofs of the extra password agree with an SRP server written
// independently from the protocol; a wrong password's proofs do not.
TEST(ExtraPasswordProofs, AgreeWithAnIndependentServer) {
  base::Bytes n = modulus_bytes();
  // The reference is started anew for "begin" and for "verify" and keeps nothing in between, so
  // both runs are handed the same server secret: 62 hex digits, which is 31 bytes.
  const std::string b_secret = std::string(60, '5') + "2e";
  std::vector<std::string> common = {"4", "", "bob extra secret", hex(kSalt10), hex(n), b_secret,
                                     std::string(srp::srp_salt_suffix())};
  std::vector<std::string> begin = {"begin"};
  begin.insert(begin.end(), common.begin(), common.end());
  // The reply to "begin" is the server's ephemeral in hex. It is decoded here and re-encoded as
  // base64 below, the form the SRP information carries.
  auto b = base::hex_decode(reference(begin));
  ASSERT_TRUE(b.has_value());
  api::ExtraPasswordSrpInfo info = info_with(signer().clearsign(modulus_text()), base::base64_encode(*b));

  // The arguments in common hold the right password in both rounds, so the reference keeps
  // expecting "bob extra secret" while the client tries "wrong" in the second.
  for (const std::string password : {"bob extra secret", "wrong"}) {
    auto proofs = generate_extra_password_proofs(password, info);
    ASSERT_TRUE(proofs.has_value()) << base::format_with_causes(proofs.error());
    std::vector<std::string> verify = {"verify"};
    verify.insert(verify.end(), common.begin(), common.end());
    verify.push_back(hex(proofs->client_ephemeral));
    verify.push_back(hex(proofs->client_proof));
    if (password == "wrong") {
      EXPECT_EQ(reference(verify), "bad");
    } else {
      // The reference answers with its own proof after "ok", so this one comparison covers both
      // directions: the server accepts the client, and the client would accept the server.
      EXPECT_EQ(reference(verify), "ok " + hex(proofs->expected_server_proof));
    }
  }
}

// What is checked before any proof is computed, and the error each check
// gives.
TEST(ExtraPasswordProofs, ParametersAreCheckedFirst) {
  base::Bytes n = modulus_bytes();
  // A well-formed value of the right length is enough here, since each row is expected to fail
  // before a server would have to agree with it.
  std::string good_b = base::base64_encode(base::Bytes(256, 3));
  std::string signed_ok = signer().clearsign(modulus_text());
  // These two moduli are one byte short and one byte long. They are signed by the service key in
  // the table, so the signature passes and the length check is what rejects them.
  base::Bytes n255(n.begin(), n.end() - 1);
  base::Bytes n257 = n;
  n257.push_back(1);
  base::Bytes even = n;
  // Byte 0 holds the lowest bits of the number, so clearing its last bit makes the modulus even
  // while its length stays the same; a first byte of 0x6B, say, would become 0x6A.
  even[0] &= 0xFE;
  struct Case {
    std::string name;
    api::ExtraPasswordSrpInfo info;
    std::string key;
    srp::SrpErrorKind kind;
    std::string message_start;
  };
  // Starts from valid information and applies a row's change to a fresh copy, so an error can be
  // put down to what that row altered. The parameter is auto because each lambda in the table has
  // its own type.
  auto with = [&](auto change) {
    api::ExtraPasswordSrpInfo info = info_with(signed_ok, good_b);
    change(info);
    return info;
  };
  const std::string service_key = std::string(srp_modulus_key());
  std::vector<Case> cases = {
      {"version 5 before the signature", with([](auto& i) {
         // Both fields are bad on purpose: getting the version error shows that the version is
         // examined before the signature.
         i.version = 5;
         i.modulus = "not signed";
       }),
       service_key, srp::SrpErrorKind::UnsupportedVersion,
       "The SRP protocol version is not supported by this implementation"},
      {"signed by another key", with([&](auto& i) { i.modulus = signer().clearsign(modulus_text(), false); }),
       service_key, srp::SrpErrorKind::ModulusVerify, "Invalid SRP modulus: Modulus signature verification failed: "},
      {"checked against another key", with([](auto&) {}), signer().other_key(), srp::SrpErrorKind::ModulusVerify,
       "Invalid SRP modulus: Modulus signature verification failed: "},
      {"not a signed message", with([&](auto& i) { i.modulus = modulus_text(); }), service_key,
       srp::SrpErrorKind::ModulusVerify,
       "Invalid SRP modulus: Error occurred while processing the cleartext message of the modulus: "},
      {"no key", with([](auto&) {}), "garbage", srp::SrpErrorKind::ModulusVerify,
       "Invalid SRP modulus: Failed to import the server key for verifying the modulus: "},
      // What a build that names no modulus key carries: it trusts no modulus.
      {"no key built in", with([](auto&) {}), "", srp::SrpErrorKind::ModulusVerify,
       "Invalid SRP modulus: Failed to import the server key for verifying the modulus: "},
      {"255 bytes", with([&](auto& i) { i.modulus = signer().clearsign(base::base64_encode(n255)); }), service_key,
       srp::SrpErrorKind::InvalidModulus, "Invalid SRP modulus: length does not match"},
      {"257 bytes", with([&](auto& i) { i.modulus = signer().clearsign(base::base64_encode(n257)); }), service_key,
       srp::SrpErrorKind::InvalidModulus, "Invalid SRP modulus: length does not match"},
      {"signed text not base64", with([&](auto& i) { i.modulus = signer().clearsign("not base64"); }), service_key,
       srp::SrpErrorKind::Base64Decode, "Failed decode base64 encoded parameter: "},
      {"even modulus", with([&](auto& i) { i.modulus = signer().clearsign(base::base64_encode(even)); }),
       service_key, srp::SrpErrorKind::InvalidModulus, "Invalid SRP modulus: "},
      {"salt of 16 bytes", with([](auto& i) { i.srp_salt = base::base64_encode(base::Bytes(16, 1)); }), service_key,
       srp::SrpErrorKind::InvalidSalt, "Invalid SRP salt: wrong size"},
      {"salt not base64", with([](auto& i) { i.srp_salt = "%%"; }), service_key, srp::SrpErrorKind::Base64Decode,
       "Failed decode base64 encoded parameter: "},
      {"server ephemeral of 255 bytes",
       with([](auto& i) { i.server_ephemeral = base::base64_encode(base::Bytes(255, 3)); }), service_key,
       srp::SrpErrorKind::InvalidServerEphemeral, "Invalid SRP server ephemeral"},
      {"version 1 needs a user name", with([](auto& i) { i.version = 1; }), service_key,
       srp::SrpErrorKind::MissingUsername, "Missing username: version 1 requires a username for the password hash"},
  };
  for (const Case& c : cases) {
    auto got = generate_extra_password_proofs("pw", c.info, c.key);
    ASSERT_FALSE(got.has_value()) << c.name;
    // The typed error is looked up inside the general one so that its kind can be compared. The
    // assertion below stops the test before a null pointer is used.
    const srp::SrpError* e = got.error().find<srp::SrpError>();
    ASSERT_NE(e, nullptr) << c.name << ": " << got.error().message();
    EXPECT_EQ(e->kind, c.kind) << c.name << ": " << got.error().message();
    // The message is compared by its start, because some of the expected texts end in ": " and are
    // followed by details that the table does not fix.
    EXPECT_TRUE(got.error().message().starts_with(c.message_start)) << c.name << ": " << got.error().message();
  }
}

// The stage over a scripted service: one entry per proof request (its
// status), the SRP information always served well.
struct SrpScript {
  std::vector<std::uint16_t> proof_statuses;
  std::uint16_t info_status = 200;
};

struct FlowRun {
  // Starts out as a failure, so a run that did not fill it in could not pass for a success.
  base::Result<void> result = base::fail("not run");
  std::vector<std::string> events;
  std::vector<std::string> paths;
  int asked = 0;
  tavik::Auth stored;
};

FlowRun run_flow(const SrpScript& script, std::vector<std::string> passwords) {
  std::string signed_modulus = signer().clearsign(modulus_text());
  // The signed modulus spans several lines, so it goes through escape_string, which also supplies
  // the surrounding quotes. The base64 fields need no escaping and have their quotes written out
  // here.
  std::string info_body = R"({"Code":1000,"SRPData":{"Modulus":)" + base::json::escape_string(signed_modulus) +
                          R"(,"ServerEphemeral":")" + base::base64_encode(base::Bytes(256, 3)) +
                          R"(","SrpSessionID":"sid","Version":4,"SrpSalt":")" + base::base64_encode(kSalt10) + R"("}})";
  std::size_t proof = 0;
  // The lambda captures script, info_body and proof by reference. That holds because the session
  // and the coroutine are both finished with before this function returns.
  auto loop = [&](const std::string& path, const HttpReq&) -> base::Result<HttpRes> {
    if (path == "kivo/v1/user/srp/info") return answer(script.info_status, info_body);
    if (path == "kivo/v1/user/srp/auth") {
      // Proof requests use up the list in order, and any beyond its end are answered 400. With
      // {400, 200} the first proof is refused, the second accepted, and a third would be refused
      // again.
      std::uint16_t status = proof < script.proof_statuses.size() ? script.proof_statuses[proof] : 400;
      ++proof;
      return answer(status);
    }
    if (path == "auth/v4/refresh") {
      return answer(200, R"({"Code":1000,"UID":"uid-1","AccessToken":"acc-new","RefreshToken":"ref-new",)"
                         R"("Scopes":["full","kivo"]})");
    }
    return answer(200);
  };
  // The session starts with the scope "full" alone. The scripted refresh answer adds "kivo" and
  // new tokens, which lets a test tell refreshed tokens from the first ones.
  ScriptedSession s(loop, tavik::Auth::internal("user-1", "uid-1", tavik::Tokens::access("acc-1", "ref-1", {"full"})));
  auto handler = std::make_shared<RecordingHandler>();
  auto provider = std::make_shared<ListedPasswords>(std::move(passwords));
  FlowRun out;
  out.result = run(run_extra_password_flow(s.session(), handler, provider));
  out.events = handler->events;
  out.paths = s.loop->paths();
  out.asked = provider->asked;
  out.stored = s.store->current();
  return out;
}

// "ok", or the message and its causes joined by ": " as the reports show them.
std::string chain(const base::Result<void>& r) { return base::testing::chain(r, ": "); }

TEST(ExtraPasswordFlow, ThreeWrongPasswordsLogTheSessionOut) {
  FlowRun r = run_flow({{400, 400, 400}}, {"a", "b", "c"});
  EXPECT_EQ(chain(r.result), "Error in extra password flow");
  EXPECT_EQ(r.asked, 3);
  EXPECT_EQ(r.events, (std::vector<std::string>{"extra", "warning Incorrect extra password",
                                                "warning Incorrect extra password", "warning Incorrect extra password",
                                                "error Too many incorrect extra password attempts"}));
  // Guards the next line, since back() on an empty vector is undefined.
  ASSERT_FALSE(r.paths.empty());
  EXPECT_EQ(r.paths.back(), "DELETE auth/v4");
  EXPECT_TRUE(r.stored.is_none());
}

TEST(ExtraPasswordFlow, AcceptedPasswordRefreshesTheTokens) {
  FlowRun r = run_flow({{400, 200}}, {"wrong", "right"});
  EXPECT_EQ(chain(r.result), "ok");
  EXPECT_EQ(r.asked, 2);
  EXPECT_EQ(r.events, (std::vector<std::string>{"extra", "warning Incorrect extra password"}));
  // The SRP information is fetched again for each attempt, so two passwords give two pairs of
  // requests. The refresh comes after the accepted proof, not after the refused one.
  EXPECT_EQ(r.paths, (std::vector<std::string>{"GET kivo/v1/user/srp/info", "POST kivo/v1/user/srp/auth",
                                               "GET kivo/v1/user/srp/info", "POST kivo/v1/user/srp/auth",
                                               "POST auth/v4/refresh", "GET tests/ping"}));
  const tavik::Tokens* tokens = r.stored.tokens();
  ASSERT_NE(tokens, nullptr);
  ASSERT_NE(tokens->acc_tok(), nullptr);
  // The session began with "acc-1", so "acc-new" shows that the refreshed token reached the store.
  EXPECT_EQ(tokens->acc_tok()->view(), "acc-new");
}

TEST(ExtraPasswordFlow, StepFailuresEndTheStageAtOnce) {
  struct Case {
    std::string name;
    SrpScript script;
    std::vector<std::string> passwords;
    std::string expected;
    int asked;
  };
  // A 500 is not taken for a wrong password: the spare second password in the first row stays
  // unused. The second row counts one ask although the information request fails, so the password
  // is asked for before that failure ends the stage. In the last row two passwords are refused and
  // the third ask fails, hence 3.
  const std::vector<Case> cases = {
      {"proof answered 500", {{500}, 200}, {"pw", "pw"}, "Error in extra password flow: Invalid status code received: 500", 1},
      {"information answered 201", {{200}, 201}, {"pw"}, "Error in extra password flow: Invalid status code received: 201", 1},
      // The provider's own failure comes back unchanged.
      {"no password to give", {{400, 400}}, {"a", "b"}, "no more passwords", 3},
  };
  for (const Case& c : cases) {
    FlowRun r = run_flow(c.script, c.passwords);
    EXPECT_EQ(chain(r.result), c.expected) << c.name;
    EXPECT_EQ(r.asked, c.asked) << c.name;
  }
}

}  // namespace
}  // namespace kivo::auth
