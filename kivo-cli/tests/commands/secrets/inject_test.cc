/*
 * Tests template injection from parsing to output. The first half renders templates against a fake
 * vault that logs its fetches: the whole text is checked first, then each distinct reference is
 * fetched once and its value put in place. The second half reads templates and writes results,
 * with in-memory descriptors for the standard streams and a temporary directory for files. The
 * order of checks matters there: an existing target is refused before the mode is parsed, and the
 * target stays untouched until both checks pass.
 */
#include "commands/secrets/inject.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/error_text.h"
#include "base/process.h"
#include "base/runtime.h"
#include "base/test_temp.h"
#include "base/testing/run.h"

namespace kivo::cli {
namespace {

// A resolver whose fetches are counted and answered from a table of
// reference names ("share:item:field:totp").
struct FakeVault {
  // A key ends in a colon when the reference asks for no totp form, as in "S:I:password:", because
  // the fourth part is then empty.
  std::map<std::string, std::string> values;
  std::vector<std::string> fetched;
  SecretResolver resolver() {
    // The coroutine uses this vault through the captured pointer, so the vault must outlive the
    // resolver and its fetches.
    return SecretResolver([this](const SecretReference& reference)
                              -> boost::asio::awaitable<base::Result<base::SecretString>> {
      const std::string name = reference_name(reference);
      // Logged before the lookup, so a fetch that fails appears in the list too.
      fetched.push_back(name);
      auto found = values.find(name);
      if (found == values.end()) co_return base::fail(base::Error("no such field").context("fetch failed"));
      co_return base::SecretString(found->second);
    });
  }
};

class InjectTest : public ::testing::Test, public base::testing::RuntimeFixture {
 protected:
  void SetUp() override { rt_ = std::move(*base::Runtime::build(2)); }
  void TearDown() override { rt_->shutdown(); }
  // Each call gets a new resolver, so nothing carries over between renders except the vault's log.
  // The coroutine has finished when run returns, so the local resolver and the caller's text live
  // long enough.
  base::Result<std::string> render(FakeVault& vault, std::string_view text) {
    SecretResolver resolver = vault.resolver();
    auto out = run(render_template(resolver, text));
    if (!out) return std::unexpected(std::move(out.error()));
    return std::string(out->data(), out->size());
  }
};

TEST_F(InjectTest, ExpressionsAndWhatIsNotOne) {
  struct Case {
    std::string name, text, want;
  };
  // Double braces form an expression only if the scheme follows, with or without white space
  // between; other braces are copied as they stand. Of three braces the outermost is plain text,
  // so "{{{...}}}" gives "{" + "pw" + "}". Values go in raw: the quotes and the backslash of the
  // second value are not escaped.
  const Case cases[] = {
      {"no expression, byte for byte", "a {b} {{ c }}\r\nno line break at the end", "a {b} {{ c }}\r\nno line break at the end"},
      {"tight", "x={{kivo://S/I/password}};", "x=pw;"},
      {"spaced", "x={{ kivo://S/I/password }};", "x=pw;"},
      {"line break before the closing braces", "x={{ kivo://S/I/password\n}}", "x=pw"},
      {"unicode white space", "x={{\u00a0kivo://S/I/password\u3000}}", "x=pw"},
      {"several, values not quoted", "{{kivo://S/I/password}}{{kivo://S/I/quote}}|{{kivo://S/I/password}}",
       "pw\"'\\n|pw"},
      {"text without the scheme stays", "{{ text }} {{ https://x/y/z }}", "{{ text }} {{ https://x/y/z }}"},
      {"three braces", "{{{kivo://S/I/password}}}", "{pw}"},
      {"names with spaces", "{{ kivo://Personal/Bank login/password }}", "bank"},
      {"totp forms", "{{kivo://S/I/totp}} {{kivo://S/I/totp?totp=uri}}", "123456 otpauth://x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVault vault;
    vault.values = {{"S:I:password:", "pw"},
                    {"S:I:quote:", "\"'\\n"},
                    {"Personal:Bank login:password:", "bank"},
                    {"S:I:totp:", "123456"},
                    {"S:I:totp:uri", "otpauth://x"}};
    auto out = render(vault, c.text);
    ASSERT_TRUE(out) << base::format_with_causes(out.error());
    EXPECT_EQ(*out, c.want);
  }
}

TEST_F(InjectTest, EachDistinctReferenceIsFetchedOnceInTemplateOrder) {
  FakeVault vault;
  vault.values = {{"S:I:password:", "pw"}, {"S:I:password:code", "pw"}};
  // Five expressions lead to two fetches. The doubled slash yields the same reference as the plain
  // form, while ?totp=code makes a different one, even though both give "pw" here.
  auto out = render(vault,
                    "{{kivo://S/I/password}} {{ kivo://S/I/password }} {{kivo://S/I//password}} "
                    "{{kivo://S/I/password?totp=code}} {{kivo://S/I/password}}");
  ASSERT_TRUE(out) << base::format_with_causes(out.error());
  EXPECT_EQ(*out, "pw pw pw pw pw");
  EXPECT_EQ(vault.fetched, (std::vector<std::string>{"S:I:password:", "S:I:password:code"}));

  // Vault "a:b" with item "c" and vault "a" with item "b:c" have one name but
  // are two references.
  FakeVault colons;
  colons.values = {{"a:b:c:f:", "same name"}};
  // %3A decodes to a colon, so both references have the name "a:b:c:f:" and find the same table
  // entry. Two fetches show that they are told apart by their parts and not by the joined name.
  auto both = render(colons, "{{kivo://a%3Ab/c/f}} {{kivo://a/b:c/f}}");
  ASSERT_TRUE(both);
  EXPECT_EQ(colons.fetched.size(), 2u);
}

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST_F(InjectTest, EveryProblemIsReportedAtOnceBeforeAnyFetch) {
  struct Case {
    std::string name, text, error;
  };
  const Case cases[] = {
      {"unterminated", "Token: {{ kivo://S/I/token",
       "Invalid secret references found in template:\n"
       "  line 1: Unterminated template expression, expected a closing '}}': {{ kivo://S/I/token"},
      {"a single closing brace ends the reference", "x {{ kivo://S/I/pw } }}",
       "Invalid secret references found in template:\n"
       "  line 1: Unterminated template expression, expected a closing '}}': {{ kivo://S/I/pw } }}"},
      {"the rest of its line, trailing white space removed", "a\nb {{kivo://S/I/x   \t\r\nnext}",
       "Invalid secret references found in template:\n"
       "  line 2: Unterminated template expression, expected a closing '}}': {{kivo://S/I/x"},
      {"a reference runs across lines up to the first closing brace",
       "{{ kivo://S/I/a\n{{ kivo://S/I }}\n",
       "Invalid secret references found in template:\n"
       "  line 1: Invalid reference format. Expected: kivo://SHARE_ID/ITEM_ID[/FIELD], got: "
       "[kivo://S/I/a\n{{ kivo://S/I]"},
      {"invalid ones first, then unterminated ones, each in template order",
       "{{ kivo://S/I/a }\n\n{{ kivo://S/I }}\n{{ kivo://b } x\n{{ kivo://S/ }}\n",
       "Invalid secret references found in template:\n"
       "  line 3: Secret reference requires a field name. Expected: kivo://SHARE_ID/ITEM_ID/FIELD_NAME, got: "
       "kivo://S/I\n"
       "  line 5: Invalid reference format: trailing slash not allowed. Expected: kivo://SHARE_ID/ITEM_ID[/FIELD], "
       "got: [kivo://S/]\n"
       "  line 1: Unterminated template expression, expected a closing '}}': {{ kivo://S/I/a }\n"
       "  line 4: Unterminated template expression, expected a closing '}}': {{ kivo://b } x"},
      {"causes joined", "{{ kivo://%FF/I/f }}",
       "Invalid secret references found in template:\n"
       "  line 1: Failed to URL-decode share_id: %FF: invalid utf-8 sequence of 1 bytes from index 0"},
      {"two unterminated on one line", "{{kivo://S/I/f {{ kivo://x",
       "Invalid secret references found in template:\n"
       "  line 1: Unterminated template expression, expected a closing '}}': {{kivo://S/I/f {{ kivo://x\n"
       "  line 1: Unterminated template expression, expected a closing '}}': {{ kivo://x"},
      {"an opening right before the closing brace", "{{kivo://}}",
       "Invalid secret references found in template:\n"
       "  line 1: Unterminated template expression, expected a closing '}}': {{kivo://}}"},
      {"at most 80 characters of the rest, then \"...\"", "{{ kivo://" + std::string(100, 'a') + "\nb",
       "Invalid secret references found in template:\n"
       "  line 1: Unterminated template expression, expected a closing '}}': {{ kivo://" + std::string(70, 'a') +
           "..."},
      {"80 characters then only white space are not cut", "{{ kivo://" + std::string(70, 'a') + "   \t",
       "Invalid secret references found in template:\n"
       "  line 1: Unterminated template expression, expected a closing '}}': {{ kivo://" + std::string(70, 'a')},
      {"characters, not bytes, and never half of one", "{{ kivo://" + std::string(35, 'a') + repeat("\u00e9", 40),
       "Invalid secret references found in template:\n"
       "  line 1: Unterminated template expression, expected a closing '}}': {{ kivo://" + std::string(35, 'a') +
           repeat("\u00e9", 35) + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVault vault;
    auto out = render(vault, c.text);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
    // The whole template is checked before the first fetch, so a broken one reaches the vault not
    // even once.
    EXPECT_TRUE(vault.fetched.empty());
  }
}

TEST_F(InjectTest, AFailedFetchStopsWithTheReferenceAsWritten) {
  FakeVault vault;
  // The last reference has a value too, so its absence from the log shows that rendering stopped
  // at the failed one.
  vault.values = {{"S:I:a:", "1"}, {"S:I:c:", "3"}};
  auto out = render(vault, "{{kivo://S/I/a}} {{  kivo://S/I/b  }} {{kivo://S/I/c}}");
  ASSERT_FALSE(out);
  EXPECT_EQ(base::format_with_causes(out.error()),
            "Failed to fetch secret for kivo://S/I/b: fetch failed: no such field");
  EXPECT_EQ(vault.fetched, (std::vector<std::string>{"S:I:a:", "S:I:b:"}));
}

TEST_F(InjectTest, ALargeTemplateWithOneUnterminatedOpeningIsOnePass) {
  std::string text = "head {{ kivo://S/I/open";
  // 100u << 20 is 104857600, so 100 MiB of text follow an opening that is never closed.
  text.append(100u << 20, 'a');
  FakeVault vault;
  const auto started = std::chrono::steady_clock::now();
  auto out = render(vault, text);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message().rfind(
                "Invalid secret references found in template:\n  line 1: Unterminated template expression", 0),
            0u);
  // Quadratic work would take hours here; one pass takes well under a minute
  // even with the sanitizers.
  EXPECT_LT(elapsed, std::chrono::seconds(60));

  // Many openings and no closing brace anywhere: still one pass.
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "{{ kivo://S/I/f\n";
  auto reported = render(vault, many);
  ASSERT_FALSE(reported);
  EXPECT_NE(reported.error().message().find("  line 200000: Unterminated"), std::string::npos);
}

class InjectFiles : public InjectTest {
 protected:
  // The base class is set up first and torn down last, so the runtime exists for as long as the
  // files do.
  void SetUp() override {
    InjectTest::SetUp();
    dir_ = base::make_test_temp_dir("kivo-inject-test-");
    // Memory files take the place of standard output and standard error, so what was written can
    // be read back.
    out_ = ::memfd_create("out", 0);
    err_ = ::memfd_create("err", 0);
  }
  void TearDown() override {
    ::close(out_);
    ::close(err_);
    std::filesystem::remove_all(dir_);
    InjectTest::TearDown();
  }
  // Returns what was written since the last call and empties the file. Finding the size moves the
  // offset to the end, so it must be set back after truncating; otherwise the next write would
  // land at the old offset, behind a gap of zero bytes.
  static std::string contents(int fd) {
    std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(::ftruncate(fd, 0), 0);
    ::lseek(fd, 0, SEEK_SET);
    return text;
  }
  static std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask also keeps the set-id and sticky bits, so an unwanted one would show up in the
    // comparison.
    return st.st_mode & 07777;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
  int out_ = -1;
  int err_ = -1;
};

TEST_F(InjectFiles, StandardOutputGetsTheTextUnchanged) {
  InjectCommand command;
  // This is no valid mode. Writing succeeds all the same, because the mode is not parsed when no
  // output file is set.
  command.file_mode = "not looked at";
  ASSERT_TRUE(write_output(command, "no line break", out_, err_));
  EXPECT_EQ(contents(out_), "no line break");
  EXPECT_EQ(contents(err_), "");

  // /dev/full can be opened normally, but writing to it fails with "no space left", which is error
  // 28.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto failed = write_output(command, "x", full, err_);
  ::close(full);
  ASSERT_FALSE(failed);
  EXPECT_EQ(base::format_with_causes(failed.error()), "Failed to flush stdout: No space left on device (os error 28)");
}

// A pipe whose reader has gone ends the program as on every command's
// standard output, whether SIGPIPE is at its default or ignored.
TEST_F(InjectFiles, StandardOutputWithoutReaderEndsTheProgramSilently) {
  for (const auto disposition : {SIG_DFL, SIG_IGN}) {
    SCOPED_TRACE(disposition == SIG_DFL ? "SIGPIPE at its default" : "SIGPIPE ignored");
    // The block runs in a child process, so the changed signal handling does not reach the other
    // tests. Exit code 141 is 128 + 13, the number a shell gives for SIGPIPE; codes 2 and 3 would
    // mean that the pipe failed or that write_output returned. The pattern "^$" demands an empty
    // standard error.
    EXPECT_EXIT(
        {
          ::signal(SIGPIPE, disposition);
          int closed[2];
          if (::pipe(closed) != 0) ::_exit(2);
          ::close(closed[0]);
          InjectCommand command;
          (void)write_output(command, "x", closed[1], err_);  // never returns
          ::_exit(3);
        },
        testing::ExitedWithCode(141), "^$");
  }
}

TEST_F(InjectFiles, OutputFileWithItsExactModeAndNoLeftovers) {
  struct Case {
    std::string mode_text;
    unsigned mode;
    mode_t umask_value;
  };
  // The umasks would spoil a mode that is merely passed when the file is created: 0640 under 0277
  // leaves 0400, and 0644 under 077 leaves 0600. The texts also show that a 0o prefix and
  // surrounding spaces are accepted.
  const Case cases[] = {{"0600", 0600, 022}, {"644", 0644, 077}, {"0o640", 0640, 0277}, {" 755 ", 0755, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode_text);
    InjectCommand command;
    // The mode is printed in decimal, so 0600 gives "out-384". Each case needs its own name,
    // because an existing file would be refused.
    command.out_file = dir_ + "/out-" + std::to_string(c.mode);
    command.file_mode = c.mode_text;
    // The umask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    const mode_t previous = ::umask(c.umask_value);
    auto written = write_output(command, "secret=pw\n", out_, err_);
    ::umask(previous);
    ASSERT_TRUE(written) << base::format_with_causes(written.error());
    EXPECT_EQ(file_text(*command.out_file), "secret=pw\n");
    EXPECT_EQ(mode_of(*command.out_file), c.mode);
    EXPECT_EQ(contents(out_), "");
    EXPECT_EQ(contents(err_), "Secrets injected successfully to: " + *command.out_file + "\n");
  }
  EXPECT_EQ(names().size(), 4u);  // no temporary file stayed

  // A bare file name lands in the current directory.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  InjectCommand bare;
  bare.out_file = "bare.txt";
  ASSERT_TRUE(write_output(bare, "b", out_, err_));
  std::filesystem::current_path(cwd);
  EXPECT_EQ(file_text(dir_ + "/bare.txt"), "b");
  EXPECT_EQ(mode_of(dir_ + "/bare.txt"), 0600u);
  contents(err_);
}

TEST_F(InjectFiles, ExistingFileNeedsForceAndModesAreCheckedOnlyForFiles) {
  const std::string path = dir_ + "/existing";
  std::ofstream(path) << "old";
  InjectCommand command;
  command.out_file = path;
  auto refused = write_output(command, "new", out_, err_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(base::format_with_causes(refused.error()), "Output file already exists");
  EXPECT_EQ(contents(err_), "File '" + path + "' already exists. Use --force to overwrite.\n");
  EXPECT_EQ(file_text(path), "old");

  // The existence check comes before the mode check.
  command.file_mode = "800";
  refused = write_output(command, "new", out_, err_);
  EXPECT_EQ(base::format_with_causes(refused.error()), "Output file already exists");
  contents(err_);

  // With force set, the existence check no longer stops the command and the mode errors become
  // visible.
  command.force = true;
  auto bad_mode = write_output(command, "new", out_, err_);
  ASSERT_FALSE(bad_mode);
  EXPECT_EQ(base::format_with_causes(bad_mode.error()),
            "Invalid file mode: 800: Invalid file mode '800': expected octal digits (e.g. 600)");
  // Octal 1000 is 512, one above the highest mode allowed, 777 or 511.
  command.file_mode = "1000";
  EXPECT_EQ(base::format_with_causes(write_output(command, "new", out_, err_).error()),
            "Invalid file mode: 1000: Invalid file mode '1000': must be between 000 and 777 (octal)");
  // Force allows overwriting, yet the bad modes left the old text alone, as the mode is parsed
  // before the file is replaced.
  EXPECT_EQ(file_text(path), "old");
  EXPECT_EQ(contents(err_), "");

  command.file_mode = "0600";
  ASSERT_TRUE(write_output(command, "new", out_, err_));
  EXPECT_EQ(file_text(path), "new");

  // A link to nowhere counts as nothing there.
  const std::string dangling = dir_ + "/dangling";
  std::filesystem::create_symlink(dir_ + "/nowhere", dangling);
  InjectCommand through_link;
  through_link.out_file = dangling;
  ASSERT_TRUE(write_output(through_link, "x", out_, err_));
  // symlink_status does not follow links, so this proves that the link itself was replaced by a
  // regular file.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dangling)));
}

TEST_F(InjectFiles, AtomicWriteFailuresNameTheirStep) {
  auto no_dir = write_file_atomically(dir_ + "/missing/out", "x", 0600);
  ASSERT_FALSE(no_dir);
  const std::string text = base::format_with_causes(no_dir.error());
  // The temporary file lies in the target's directory under a name that starts with a dot. The
  // rest of that name is not fixed here, so only the start and the end of the message are
  // compared.
  EXPECT_EQ(text.rfind("Failed to create temp file: " + dir_ + "/missing/.", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(": No such file or directory (os error 2)")) << text;

  std::filesystem::create_directory(dir_ + "/a-dir");
  std::ofstream(dir_ + "/a-dir/inside") << "x";
  auto over_dir = write_file_atomically(dir_ + "/a-dir", "x", 0600);
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(base::format_with_causes(over_dir.error()),
            "Failed to rename temp file to " + dir_ + "/a-dir: Is a directory (os error 21)");
  // The directory alone is left, so the temporary file was removed after the failed rename.
  EXPECT_EQ(names(), std::vector<std::string>{"a-dir"});
}

TEST_F(InjectFiles, TemplatesFromAFileOrStandardInput) {
  const std::string path = dir_ + "/t.txt";
  std::ofstream(path) << "from file";
  InjectCommand command;
  command.in_file = path;
  // The descriptor -1 could not be read, so success shows that a given file is used in its place.
  EXPECT_EQ(*read_template(command, -1), "from file");

  // A "-" at the end of a longer path is an ordinary file name and does not stand for standard
  // input.
  command.in_file = dir_ + "/-";
  auto missing = read_template(command, -1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::format_with_causes(missing.error()),
            "Failed to read input file: " + dir_ + "/-: No such file or directory (os error 2)");

  std::ofstream(path, std::ios::trunc | std::ios::binary) << "bad \xff";
  command.in_file = path;
  EXPECT_EQ(base::format_with_causes(read_template(command, -1).error()),
            "Failed to read input file: " + path + ": stream did not contain valid UTF-8");

  InjectCommand from_stdin;
  int in = ::memfd_create("in", 0);
  // Writing leaves the offset behind the text, so it has to go back to the start before the
  // template is read.
  ASSERT_TRUE(base::write_all(in, "piped"));
  ::lseek(in, 0, SEEK_SET);
  EXPECT_EQ(*read_template(from_stdin, in), "piped");
  ::lseek(in, 0, SEEK_SET);
  // These two bytes overwrite the start of "piped" and leave "\xc3(ped". The byte 0xC3 opens a
  // two-byte character that "(" cannot complete, so the text is not valid UTF-8.
  ASSERT_TRUE(base::write_all(in, "\xc3("));
  ::lseek(in, 0, SEEK_SET);
  EXPECT_EQ(base::format_with_causes(read_template(from_stdin, in).error()),
            "Failed to read from stdin: stream did not contain valid UTF-8");
  ::close(in);
  EXPECT_EQ(base::format_with_causes(read_template(from_stdin, -1).error()),
            "Failed to read from stdin: Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace kivo::cli
