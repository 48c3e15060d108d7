// The SSH-key steps of `item create ssh-key`: the passphrase sources, the
// key file and the generated key, with a scripted console.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "base/test_temp.h"
#include "commands/item/create_ssh.h"
#include "kivo/ssh/generate.h"
#include "kivo/ssh/key.h"

namespace kivo::cli {
namespace {

// Answers prompts from a script and records what was asked and written.
struct ScriptedConsole {
  std::deque<std::string> answers;
  std::vector<std::string> asked;
  std::string errors;

  SshKeyConsole console() {
    return SshKeyConsole{[this](std::string_view prompt) -> base::Result<base::SecretString> {
                           asked.emplace_back(prompt);
                           if (answers.empty()) return base::fail("Error prompting for password");
                           base::SecretString a(answers.front());
                           answers.pop_front();
                           return a;
                         },
                         [this](std::string_view text) { errors += text; }};
  }
};

class SshKeySteps : public testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kSshKeyPasswordVariable);
    ::unsetenv(kSshKeyPasswordFileVariable);
    dir_ = base::make_test_temp_dir("kivo-ssh-cli-");
  }
  void TearDown() override {
    ::unsetenv(kSshKeyPasswordVariable);
    ::unsetenv(kSshKeyPasswordFileVariable);
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& name, std::string_view text) {
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    return path;
  }
  std::string dir_;
};

std::optional<std::string> text_of(const std::optional<base::SecretString>& s) {
  return s ? std::optional<std::string>(s->view()) : std::nullopt;
}

TEST_F(SshKeySteps, PassphraseSources) {
  struct Case {
    std::string name;
    std::optional<std::string> variable, file_content;
    bool file_missing = false;
    bool enabled = false;
    std::deque<std::string> answers;
    std::optional<std::string> want;
    std::vector<std::string> want_asked;
    std::string want_errors;
    std::string want_error;  // the failure, when there is one
  };
  const std::string file = dir_ + "/pass";
  const std::vector<std::string> both = {"Enter SSH key passphrase: ", "Confirm SSH key passphrase: "};
  const Case cases[] = {
      {"EmptyVariableWithoutFlag",
       "",
       {},
       false,
       false,
       {},
       "",
       {},
       "Reading password from environment variable OSTREL_KIVO_SSH_KEY_PASSWORD\n"},
      {"VariableUntrimmed",
       " sp ",
       {},
       false,
       true,
       {},
       " sp ",
       {},
       "Reading password from environment variable OSTREL_KIVO_SSH_KEY_PASSWORD\n"},
      {"VariableBeatsFile",
       "env",
       {},
       true,
       true,
       {},
       "env",
       {},
       "Reading password from environment variable OSTREL_KIVO_SSH_KEY_PASSWORD\n"},
      {"FileTrimmed",
       {},
       "from file\n",
       false,
       false,
       {},
       "from file",
       {},
       "Reading password from file " + file + "\n"},
      {"MissingFile",
       {},
       {},
       true,
       true,
       {},
       {},
       {},
       "Reading password from file " + file + "\n",
       "Error opening password file"},
      {"NotUtf8File",
       {},
       "\xff\xfe",
       false,
       false,
       {},
       {},
       {},
       "Reading password from file " + file + "\n",
       "Error reading password file"},
      {"NothingWithoutFlag", {}, {}, false, false, {"never asked"}, {}, {}, ""},
      {"PromptedTwice", {}, {}, false, true, {"pw", "pw"}, "pw", both, ""},
      {"EntriesTrimmed", {}, {}, false, true, {" pw ", "pw"}, "pw", both, ""},
      {"TwoEmptyEntries", {}, {}, false, true, {"", ""}, "", both, ""},
      {"AskedAgainUntilTheyMatch",
       {},
       {},
       false,
       true,
       {"a", "b", "c", "c"},
       "c",
       {both[0], both[1], both[0], both[1]},
       "Passphrases do not match. Please try again.\n"},
      {"PromptFails", {}, {}, false, true, {}, {}, {both[0]}, "", "Error prompting for password"},
  };
  for (const auto& c : cases) {
    ::unsetenv(kSshKeyPasswordVariable);
    ::unsetenv(kSshKeyPasswordFileVariable);
    std::filesystem::remove(file);
    if (c.variable) ::setenv(kSshKeyPasswordVariable, c.variable->c_str(), 1);
    if (c.file_content) write("pass", *c.file_content);
    if (c.file_content || c.file_missing) ::setenv(kSshKeyPasswordFileVariable, file.c_str(), 1);
    ScriptedConsole console;
    console.answers = c.answers;
    auto got = read_ssh_key_passphrase(c.enabled, true, console.console());
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(text_of(*got), c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want_error) << c.name;
    }
    EXPECT_EQ(console.asked, c.want_asked) << c.name;
    EXPECT_EQ(console.errors, c.want_errors) << c.name;
  }
}

TEST_F(SshKeySteps, PromptsOnceWithoutConfirmation) {
  ScriptedConsole console;
  console.answers = {"once"};
  auto got = read_ssh_key_passphrase(true, false, console.console());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->view(), "once");
  EXPECT_EQ(console.asked, std::vector<std::string>{"Enter SSH key passphrase: "});
}

TEST(SshKeyGenerationError, RendersTheDebugFormWithoutCause) {
  auto e = ssh_key_generation_error(
      ssh::ssh_key_error(ssh::SshKeyError::Kind::GenerationFailed, "RSA key generation failed"));
  EXPECT_EQ(e.message(), R"(Failed to generate SSH key: GenerationFailed("RSA key generation failed"))");
  EXPECT_EQ(e.cause(), nullptr);
}

TEST_F(SshKeySteps, ImportKeepsTheKeyTextAndWarnsForAnEncryptedKeyWithoutPassphrase) {
  auto encrypted = ssh::generate_ssh_key_pair(ssh::KeyType::Ed25519, "enc", base::SecretString("pw"));
  auto clear = ssh::generate_ssh_key_pair(ssh::KeyType::Ed25519, "clear", std::nullopt);
  ASSERT_TRUE(encrypted && clear);
  const std::string warning =
      "Warning: Private key is encrypted but password was not provided. The key will be stored encrypted.\n";
  struct Case {
    std::string name;
    const ssh::GeneratedKeyPair* key;
    std::optional<std::string> variable;
    bool flag;
    std::deque<std::string> answers;
    std::optional<std::string> want_passphrase;
    std::string want_public, want_errors;
  };
  const std::string env_line = "Reading password from environment variable OSTREL_KIVO_SSH_KEY_PASSWORD\n";
  // The public key of an encrypted key is known without its comment.
  std::string encrypted_public = encrypted->public_key.substr(0, encrypted->public_key.rfind(' '));
  const Case cases[] = {
      {"EncryptedNoPassphrase", &*encrypted, {}, false, {}, {}, encrypted_public, warning},
      {"EncryptedPrompted", &*encrypted, {}, true, {"pw", "pw"}, "pw", encrypted_public, ""},
      // Not checked against the key: stored as given.
      {"EncryptedWrongPassphrase", &*encrypted, "other", false, {}, "other", encrypted_public, env_line},
      {"ClearWithPassphrase", &*clear, "given", true, {}, "given", clear->public_key, env_line},
      {"ClearWithout", &*clear, {}, false, {}, {}, clear->public_key, ""},
  };
  for (const auto& c : cases) {
    ::unsetenv(kSshKeyPasswordVariable);
    if (c.variable) ::setenv(kSshKeyPasswordVariable, c.variable->c_str(), 1);
    std::string path = write("key", c.key->private_key.view());
    ScriptedConsole console;
    console.answers = c.answers;
    SshKeyCommand::Import args{path, c.flag, {}, {}, "My key", {}};
    auto input = prepare_ssh_key_import(args, console.console());
    ASSERT_TRUE(input) << c.name << ": " << input.error().message();
    EXPECT_EQ(input->title, "My key") << c.name;
    EXPECT_EQ(input->private_key.view(), c.key->private_key.view()) << c.name;
    EXPECT_EQ(input->public_key, c.want_public) << c.name;
    EXPECT_EQ(text_of(input->passphrase), c.want_passphrase) << c.name;
    EXPECT_EQ(console.errors, c.want_errors) << c.name;
  }
}

TEST_F(SshKeySteps, ImportFailures) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::string error, cause;
  };
  const Case cases[] = {
      {"NoFile", {}, "Error reading private key file: PATH", "No such file or directory (os error 2)"},
      {"NotUtf8", "\xff-----BEGIN", "Error reading private key file: PATH", "stream did not contain valid UTF-8"},
      {"NotAKey", "ssh-ed25519 AAAA user@host\n", "Failed to parse SSH private key", "PEM: no BEGIN and END lines"},
  };
  for (const auto& c : cases) {
    std::string path = dir_ + "/key";
    std::filesystem::remove(path);
    if (c.content) write("key", *c.content);
    ScriptedConsole console;
    console.answers = {"never asked"};
    SshKeyCommand::Import args{path, true, {}, {}, "t", {}};
    auto input = prepare_ssh_key_import(args, console.console());
    ASSERT_FALSE(input) << c.name;
    std::string want = c.error;
    if (auto at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, path);
    EXPECT_EQ(input.error().message(), want) << c.name;
    ASSERT_NE(input.error().cause(), nullptr) << c.name;
    EXPECT_EQ(input.error().cause()->message(), c.cause) << c.name;
    EXPECT_TRUE(console.asked.empty()) << c.name;  // no passphrase asked before the key is read
  }
}

TEST_F(SshKeySteps, GenerateMakesTheKeyOfTheOptions) {
  struct Case {
    std::string name;
    SshKeyType type;
    std::optional<std::string> comment;
    std::optional<std::string> variable;
    std::string want_prefix, want_comment;
  };
  const Case cases[] = {
      {"DefaultEd25519", SshKeyType::Ed25519, {}, {}, "ssh-ed25519 ", ""},
      {"Rsa2048", SshKeyType::Rsa2048, "rsa key", {}, "ssh-rsa ", "rsa key"},
      {"TwoLineComment", SshKeyType::Ed25519, "one\ntwo", {}, "ssh-ed25519 ", "one two"},
      {"SpacesOnlyComment", SshKeyType::Ed25519, "   ", {}, "ssh-ed25519 ", ""},
      {"WithPassphrase", SshKeyType::Ed25519, "c", "secret", "ssh-ed25519 ", "c"},
  };
  for (const auto& c : cases) {
    ::unsetenv(kSshKeyPasswordVariable);
    if (c.variable) ::setenv(kSshKeyPasswordVariable, c.variable->c_str(), 1);
    ScriptedConsole console;
    SshKeyCommand::Generate args{c.comment, c.type, false, {}, {}, "Title", {}};
    auto input = prepare_ssh_key_generate(args, console.console());
    ASSERT_TRUE(input) << c.name << ": " << input.error().message();
    EXPECT_EQ(input->title, "Title");
    EXPECT_TRUE(input->public_key.starts_with(c.want_prefix)) << c.name;
    EXPECT_EQ(text_of(input->passphrase), c.variable) << c.name;
    auto key = ssh::read_openssh_private_key(input->private_key.view());
    ASSERT_TRUE(key) << c.name;
    EXPECT_EQ(key->is_encrypted(), c.variable.has_value()) << c.name;
    auto pair = key->decrypt(c.variable.value_or(""));
    ASSERT_TRUE(pair) << c.name;
    EXPECT_EQ(pair->comment(), c.want_comment) << c.name;
    EXPECT_EQ(pair->public_key().to_openssh(), input->public_key) << c.name;
    EXPECT_EQ(input->private_key.view().find('\r'), std::string_view::npos) << c.name;
  }
}

}  // namespace
}  // namespace kivo::cli
