// What makes a stored session whole: the rule itself, and the look at the
// file a session's kind needs, which takes a file that is there but does not
// read as what it is for a missing one.
#include "kivo/auth/whole_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/testing/run.h"
#include "kivo/account/user_keys.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/personal_access_token/token_key.h"
#include "kivo/testing/account/fakes.h"

namespace kivo::auth {
namespace {

using testing_support::bytes;
using testing_support::local_key;
using testing_support::MemoryFileSystem;

// The three flags are, in order: authenticated, no extra password pending, and the needed file
// readable. Each of the middle rows clears one flag, so a rule that forgot one of them would fail
// on exactly that row.
TEST(WholeSession, NeedsEachOfItsParts) {
  struct Case {
    const char* name;
    SessionLook look;
    bool whole;
  };
  const Case cases[] = {
      {"all three", {true, true, true}, true},
      {"not authenticated", {false, true, true}, false},
      {"extra password pending", {true, false, true}, false},
      {"its file missing or unreadable", {true, true, false}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_whole_session(c.look), c.whole);
  }
}

// A key provider whose key is gone (a logout of another process removed
// it), or whose read fails.
class MissingKeyProvider final : public LocalKeyProvider {
 public:
  // Selects between two situations the look has to keep apart: false means the key is gone, true
  // means that reading it fails.
  explicit MissingKeyProvider(bool fails) : fails_(fails) {}
  // A look that asked for a key to be made would get this error. The rows with the key gone expect
  // a plain "not readable", so the look has to go through read_key.
  boost::asio::awaitable<base::Result<LocalKey>> get_key() override { co_return base::fail("not made here"); }
  boost::asio::awaitable<base::Result<std::optional<LocalKey>>> read_key() override {
    if (fails_) co_return base::fail("Platform failure: no bus");
    // Success with an empty optional: the read worked and there is no key.
    co_return std::optional<LocalKey>{};
  }
  boost::asio::awaitable<base::Result<void>> remove_key() override { co_return base::Result<void>{}; }

 private:
  bool fails_;
};

// Encrypts test content the way the stored files are encrypted. The default fill of 7 has to give
// the same key as local_key() without an argument, which the key provider in the test below hands
// out; a fill of 9 stands for a file left by another key.
base::Bytes sealed(std::string_view plain, EncryptionTagKind label, std::uint8_t key_fill = 7) {
  auto blob = encrypt_symmetric(bytes(plain), local_key(key_fill).span(), label);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one. A failure gives an empty file and is still reported.
  EXPECT_TRUE(blob.has_value());
  return blob ? *blob : base::Bytes{};
}

const std::string kTokenKey(32, 'k');
// A list with one entry. The look requires a JSON list, and an empty one is enough.
constexpr std::string_view kPassphrases = R"([{"key_id":"k1","passphrase":"cDE="}])";

// A function and not a constant, so each case seals its own file at the time it is arranged. The
// label belongs to the content: the same key bytes sealed under None are refused.
base::Bytes token_key_file() { return sealed(kTokenKey, EncryptionTagKind::PersonalAccessTokenKey); }
base::Bytes passphrases_file() { return sealed(kPassphrases, EncryptionTagKind::None); }

// Another file of the same length, every byte changed.
base::Bytes flipped(base::Bytes file) {
  // XOR with a nonzero value changes whatever byte it meets, so no part of the old file is left.
  for (auto& b : file) b ^= 0x5a;
  return file;
}

base::Bytes cut_short(base::Bytes file) {
  // Needs a file that is not empty, since size() - 1 would wrap around at zero.
  file.resize(file.size() - 1);
  return file;
}

// What the key provider does in a case: hands out the key the files are sealed with, reports none,
// or fails to read.
enum class Key { Right, Gone, Fails };

struct FileCase {
  const char* name;
  AccountType type;
  // Prepares the empty file system before the look; it may add files or make a later operation
  // fail.
  std::function<void(MemoryFileSystem&)> arrange;
  Key key;
  std::optional<bool> readable;  // none: the look fails
};

// Separates three outcomes. A file that reads as what it should be gives true; a missing, damaged
// or wrongly sealed one gives false; and a look that could not be carried out gives an error, so
// trouble with the disk or the key store is not taken for a missing file.
TEST(SessionNeededFile, ReadsAsWhatItIsOrCountsAsMissing) {
  const std::string pat(kPatKeyFile);
  const std::string passphrases(kPassphrasesFile);
  const AccountType token = AccountType::PersonalAccessToken;
  const AccountType user = AccountType::User;
  // Returns a function that stores the made file under the name. Both are captured by value,
  // because the function runs later, when put's arguments are gone.
  auto put = [](const std::string& name, std::function<base::Bytes()> make) {
    return [name, make](MemoryFileSystem& files) { files.files[name] = make(); };
  };
  // Token and agent sessions need the token key file, and user sessions need the passphrases file.
  // The row for missing passphrases puts good content under the name of the user keys file, so the
  // look must go by the right name. When the local key is gone the answer is false even if the
  // file is intact, as nothing can decrypt it.
  const FileCase cases[] = {
      {"token key", token, put(pat, token_key_file), Key::Right, true},
      {"agent's token key", AccountType::AgentSession, put(pat, token_key_file), Key::Right, true},
      {"token key missing", token, [](MemoryFileSystem&) {}, Key::Right, false},
      {"token key emptied", token, put(pat, [] { return base::Bytes{}; }), Key::Right, false},
      {"token key cut short", token, put(pat, [] { return cut_short(token_key_file()); }), Key::Right, false},
      {"token key of other bytes", token, put(pat, [] { return flipped(token_key_file()); }), Key::Right, false},
      {"token key under another local key", token,
       put(pat, [] { return sealed(kTokenKey, EncryptionTagKind::PersonalAccessTokenKey, 9); }), Key::Right, false},
      {"token key without its label", token, put(pat, [] { return sealed(kTokenKey, EncryptionTagKind::None); }),
       Key::Right, false},
      // The user's files are not what a token's session needs.
      {"token session with passphrases only", token, put(passphrases, passphrases_file), Key::Right, false},
      {"passphrases", user, put(passphrases, passphrases_file), Key::Right, true},
      {"no passphrases listed", user, put(passphrases, [] { return sealed("[]", EncryptionTagKind::None); }),
       Key::Right, true},
      {"passphrases missing", user, put(std::string(kUserKeysFile), passphrases_file), Key::Right, false},
      {"passphrases emptied", user, put(passphrases, [] { return base::Bytes{}; }), Key::Right, false},
      {"passphrases cut short", user, put(passphrases, [] { return cut_short(passphrases_file()); }), Key::Right,
       false},
      {"passphrases of other bytes", user, put(passphrases, [] { return flipped(passphrases_file()); }), Key::Right,
       false},
      {"passphrases under another local key", user,
       put(passphrases, [] { return sealed(kPassphrases, EncryptionTagKind::None, 9); }), Key::Right, false},
      {"passphrases that are not a list", user,
       put(passphrases, [] { return sealed(R"({"key_id":"k1"})", EncryptionTagKind::None); }), Key::Right, false},
      {"local key gone", token, put(pat, token_key_file), Key::Gone, false},
      {"local key gone, no file", user, [](MemoryFileSystem&) {}, Key::Gone, false},
      {"local key read fails", user, put(passphrases, passphrases_file), Key::Fails, std::nullopt},
      {"look fails", token, [&](MemoryFileSystem& files) { files.fail_exists = pat; }, Key::Right, std::nullopt},
      {"read fails", user,
       [&](MemoryFileSystem& files) {
         // The file itself is good, so the error can only come from the failing read.
         files.files[passphrases] = passphrases_file();
         files.fail_read = passphrases;
       },
       Key::Right, std::nullopt},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file system for each case, so no file or set failure carries over to the next one.
    MemoryFileSystem files;
    c.arrange(files);
    std::shared_ptr<LocalKeyProvider> keys;
    if (c.key == Key::Right) {
      keys = std::make_shared<testing_support::FixedKeyProvider>(local_key());
    } else {
      keys = std::make_shared<MissingKeyProvider>(c.key == Key::Fails);
    }
    auto readable = base::testing::run(reads_session_needed_file(files, *keys, c.type), 1);
    // An empty expectation means that the look must fail. The loop moves on here because
    // *c.readable below would read an empty optional.
    if (!c.readable) {
      EXPECT_FALSE(readable.has_value());
      continue;
    }
    ASSERT_TRUE(readable.has_value()) << readable.error().message();
    EXPECT_EQ(*readable, *c.readable);
  }
}

}  // namespace
}  // namespace kivo::auth
