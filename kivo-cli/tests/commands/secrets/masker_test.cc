/*
 * Checks how resolved secret values are hidden in a child's output, first on plain strings and
 * then through the copier that moves the output between descriptors. The string tests build a
 * masker from a final environment and its list of variables, run a text through it and compare the
 * result with a written expectation or with a slow reference search over generated secrets. The
 * copier tests put the same kind of masker between in-memory files, adding line-break handling and
 * read boundaries, and use pipes for a failed write. The last test covers the child's environment
 * list and the decoding of its wait status.
 */
#include "commands/secrets/masker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

#include "base/process.h"
#include "commands/secrets/child_process.h"

namespace kivo::cli {
namespace {

// The text as the child's output copier writes it: masked, or unchanged
// without a masker.
std::string mask_secrets(std::string_view text, const OutputMasker* masker) {
  if (masker == nullptr) return std::string(text);
  base::ZeroingString out;
  masker->append_masked(text, out);
  return std::string(out);
}

// Written out here, so a changed placeholder in the masker makes the masking cases fail.
constexpr std::string_view kHidden = "<concealed by Ostrel Kivo>";

// A final environment in which each (name, value) held a reference.
struct Secrets {
  SecretEnvironment final_environment;
  std::vector<EnvironmentEntry> variables;
  void add(std::string name, std::string value) {
    // The two members must agree on the name: the list shows that the variable held a reference,
    // the environment holds the value to hide. Adding a name twice keeps both list entries but
    // only the later value.
    variables.push_back({name, "kivo://S/I/" + name});
    final_environment.insert_or_assign(name, base::SecretString(value));
  }
};

// A failed build and values that give nothing to mask both come back as none. The expectation
// inside marks the test as failed in the first case, so callers may read none as "nothing to
// mask".
std::optional<OutputMasker> masker_of(const std::vector<std::string>& values) {
  Secrets secrets;
  // The names V0, V1 and so on differ even when two values are equal, so the case with the same
  // secret twice really hands the builder two entries.
  for (std::size_t i = 0; i < values.size(); ++i) secrets.add("V" + std::to_string(i), values[i]);
  auto built = build_output_masker(secrets.final_environment, secrets.variables);
  EXPECT_TRUE(built) << built.error().message();
  return built ? std::move(*built) : std::nullopt;
}

std::string hidden(int n = 1) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kHidden;
  return out;
}

TEST(OutputMasker, Escaping) {
  EXPECT_EQ(escape_for_pattern("a.b+c*d?e(f)g|h[i]j{k}l^m$n#o&p-q~r\\s"),
            "a\\.b\\+c\\*d\\?e\\(f\\)g\\|h\\[i\\]j\\{k\\}l\\^m\\$n\\#o\\&p\\-q\\~r\\\\s");
  EXPECT_EQ(escape_for_pattern("plain text, 'quotes' \"too\" / % @ ! = <>"),
            "plain text, 'quotes' \"too\" / % @ ! = <>");
}

TEST(OutputMasker, MasksEveryOccurrenceLongestFirst) {
  struct Case {
    std::string name;
    std::vector<std::string> secrets;
    std::string line;
    std::string want;
  };
  // A value counts from five characters, measured after escaping: abcd stays visible, while ab.c
  // becomes ab\.c and is hidden. Among secrets that begin at one place the longest complete one
  // wins, and the search goes on behind it: in secret-value-0022 the secret secret-value-002 is
  // replaced and the final 2 stays.
  const Case cases[] = {
      {"inside a longer word", {"hunter22"}, "xhunter22y and hunter22", "x" + hidden() + "y and " + hidden()},
      {"four letters shown", {"abcd"}, "abcd", "abcd"},
      {"five characters masked", {"abcde"}, "abcde", hidden()},
      {"four characters with one to escape masked", {"ab.c"}, "xab.cx", "x" + hidden() + "x"},
      {"escaped dot is literal", {"ab.cd"}, "abXcd", "abXcd"},
      {"specials literal", {"(a|b)*$^"}, "(a|b)*$^ a", hidden() + " a"},
      {"the longer of two overlapping secrets wins", {"secret", "secret-longer"}, "secret-longer secret",
       hidden() + " " + hidden()},
      {"a prefix after the longer one", {"secret-longer", "secret"}, "secret secret-longer", hidden() + " " + hidden()},
      {"adjacent", {"alpha1", "beta22"}, "alpha1beta22alpha1", hidden(3)},
      {"case matters", {"Secret"}, "secret SECRET Secret", "secret SECRET " + hidden()},
      {"utf-8 secret", {"p\u00e4ss\u00e9"}, "[p\u00e4ss\u00e9]", "[" + hidden() + "]"},
      {"bytes that are not UTF-8 around it", {"hunter22"}, "\xff\xfehunter22\xc3", "\xff\xfe" + hidden() + "\xc3"},
      {"no match", {"hunter22"}, "nothing here", "nothing here"},
      {"a longer secret cut short by the end", {"abcde", "abcdefgh"}, "abcdefg", hidden() + "fg"},
      {"a secret cut short by the end", {"abcdef"}, "xxabcde", "xxabcde"},
      {"many secrets with one beginning",
       {"secret-value-001", "secret-value-002", "secret-value-0021"},
       "secret-value-0021 secret-value-002 secret-value-00 secret-value-0022",
       hidden() + " " + hidden() + " secret-value-00 " + hidden() + "2"},
      {"the same secret twice", {"hunter22", "hunter22"}, "hunter22", hidden()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The four-letter case yields no masker, so it takes the unmasked path through a null pointer.
    auto masker = masker_of(c.secrets);
    EXPECT_EQ(mask_secrets(c.line, masker ? &*masker : nullptr), c.want);
  }
}

// What the masker must find, the slow way: at each position the longest
// secret that begins there, else the byte itself.
std::string masked_plainly(std::string_view text, const std::vector<std::string>& secrets) {
  // This search has no rule for short or multi-line values, so it agrees with the masker only for
  // secrets of five or more characters without a line break, which is what the test below
  // generates.
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t longest = 0;
    for (const std::string& secret : secrets) {
      if (secret.size() > longest && text.substr(at).starts_with(secret)) longest = secret.size();
    }
    // Jumping over the whole match keeps matches from overlapping. With abcde and abcdefgh against
    // abcdefg, position 0 finds five bytes, then f and g are copied singly. An empty secret leaves
    // the length at 0, so the loop still advances by a byte.
    if (longest > 0) {
      out += kHidden;
      at += longest;
    } else {
      out += text[at++];
    }
  }
  return out;
}

TEST(OutputMasker, FindsWhatAPlainSearchFinds) {
  // Secrets over a few letters share long beginnings and overlap in the
  // text; the first letters choose how candidates are looked for.
  struct Case {
    std::string name;
    std::string first_letters;
    std::string letters;
  };
  const Case cases[] = {
      {"one first letter", "s", "sab-"},
      {"a few first letters", "abcd", "abcd."},
      {"many first letters", "abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},
  };
  // The fixed seed gives the same secrets and texts on each run, so a reported round can be
  // reproduced.
  std::uint32_t seed = 12345;
  auto next = [&seed](std::size_t below) {
    // A linear congruential step that relies on unsigned wrap-around. The lowest bits of such a
    // generator repeat after short periods, so eight are shifted out before the remainder is
    // taken.
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::size_t>(seed >> 8) % below;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 20; ++round) {
      std::vector<std::string> secrets;
      const std::size_t count = 1 + next(40);
      for (std::size_t i = 0; i < count; ++i) {
        std::string secret(1, c.first_letters[next(c.first_letters.size())]);
        // Gives 5 to 12 characters, and the alphabets hold no line break, so each secret is one
        // that the masker must accept. Duplicates may occur.
        const std::size_t size = 5 + next(8);
        while (secret.size() < size) secret += c.letters[next(c.letters.size())];
        secrets.push_back(secret);
      }
      std::string text;
      while (text.size() < 4000) {
        if (next(4) == 0) {
          const std::string& secret = secrets[next(secrets.size())];
          // Cutting 0, 1 or 2 characters off the end puts near misses beside full matches; at
          // least three characters remain.
          text += secret.substr(0, secret.size() - next(3));  // whole, or cut short
        } else {
          text += next(20) == 0 ? '\n' : c.letters[next(c.letters.size())];
        }
      }
      auto masker = masker_of(secrets);
      ASSERT_TRUE(masker.has_value());
      ASSERT_EQ(mask_secrets(text, &*masker), masked_plainly(text, secrets)) << "round " << round;
    }
  }
}

TEST(OutputMasker, WhichValuesCount) {
  // Short values and multi-line values give no masker at all.
  EXPECT_FALSE(masker_of({"abcd", ""}).has_value());
  EXPECT_FALSE(masker_of({"two\nlines"}).has_value());
  EXPECT_EQ(mask_secrets("two", nullptr), "two");

  // Only variables that held a reference in the list are masked; one whose
  // reference was replaced by a plain value is not a secret.
  Secrets secrets;
  secrets.add("SECRET", "hidden-value");
  secrets.variables.push_back({"PLAIN", "plain-value"});
  secrets.final_environment.insert_or_assign("PLAIN", base::SecretString("plain-value"));
  secrets.variables.push_back({"NOT_A_REF", "kivo:/bad"});
  secrets.final_environment.insert_or_assign("NOT_A_REF", base::SecretString("kivo:/bad"));
  // This reference names no field, yet the expected text below has its value hidden, so an entry
  // can count without being complete enough to name a field.
  secrets.variables.push_back({"NO_FIELD", "kivo://S/I"});
  secrets.final_environment.insert_or_assign("NO_FIELD", base::SecretString("kivo://S/I"));
  auto built = build_output_masker(secrets.final_environment, secrets.variables);
  // Two layers are checked: the build succeeded, and it produced a masker. Both must hold before
  // the double dereference below.
  ASSERT_TRUE(built && *built);
  EXPECT_EQ(mask_secrets("hidden-value plain-value kivo:/bad kivo://S/I", &**built),
            hidden() + " plain-value kivo:/bad " + hidden());
}

// The masker leaves patterns up to kMaskingPatternAlwaysFits to the literal
// search without compiling them: the hardest patterns of that size (most
// instructions or alternatives per byte) must compile.
TEST(OutputMasker, PatternsLeftUncheckedAlwaysCompile) {
  // Alternatives of `each` bytes from `bytes`, distinct from their first
  // byte on (nothing to factor out), joined as the masker joins them.
  auto joined = [](std::string_view bytes, std::size_t each, bool escape) {
    std::string pattern = "(";
    // The 2 leaves room for the separator and the closing parenthesis, and an escaped byte counts
    // double, so the result stays within the limit. With five-byte values at most ten bytes are
    // left unused, which meets the lower bound checked below.
    for (std::size_t n = 0; pattern.size() + each * (escape ? 2 : 1) + 2 <= kMaskingPatternAlwaysFits; ++n) {
      if (n > 0) pattern.push_back('|');
      std::string value;
      // Over the letters and digits, n = 0 gives abcde, and n = 1 takes indexes 7, 9, 11, 13 and
      // 15, which gives hjlnp. The factor 7 moves the first byte, and the step n + 1 varies the
      // rest.
      for (std::size_t i = 0; i < each; ++i) value.push_back(bytes[(n * 7 + i * (n + 1)) % bytes.size()]);
      pattern += escape ? escape_for_pattern(value) : value;
    }
    return pattern + ")";
  };
  std::string high;
  for (int c = 0x80; c <= 0xff; ++c) high.push_back(static_cast<char>(c));
  const struct {
    const char* name;
    std::string pattern;
  } cases[] = {
      {"one long secret", "(" + std::string(kMaskingPatternAlwaysFits - 2, 'a') + ")"},
      {"shortest secrets", joined("abcdefghijklmnopqrstuvwxyz0123456789", 5, false)},
      {"escaped punctuation", joined("\\.+*?()|[]{}^$#&-~", 5, true)},
      {"bytes above ASCII", joined(high, 5, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.pattern.size(), kMaskingPatternAlwaysFits);
    // Without this lower bound a pattern far below the limit would compile easily and prove
    // nothing about the hardest size.
    ASSERT_GT(c.pattern.size(), kMaskingPatternAlwaysFits - 16);
    auto checked = check_masking_pattern(c.pattern);
    EXPECT_TRUE(checked) << checked.error().message();
  }
}

// The copier between two in-memory files.
std::string copied(const std::string& input, const OutputMasker* masker) {
  // In-memory files take the whole input before the copier starts. A pipe would block once full,
  // as nothing reads it yet.
  int in = ::memfd_create("in", 0);
  int out = ::memfd_create("out", 0);
  // Writing leaves the offset at the end, so the seek that follows is needed: without it the
  // copier would meet the end of the file at once.
  EXPECT_TRUE(base::write_all(in, input));
  ::lseek(in, 0, SEEK_SET);
  EXPECT_TRUE(copy_child_output(in, out, masker, ChildStream::Stdout));
  // Seeking to the end returns the size of the output, and the positioned read then starts at 0
  // whatever the offset is.
  std::string text(static_cast<std::size_t>(::lseek(out, 0, SEEK_END)), '\0');
  EXPECT_EQ(::pread(out, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(out);
  return text;
}

TEST(ChildOutputCopier, LinesOutWithLineBreaksAndMasking) {
  auto masker = masker_of({"hunter22"});
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // More than 64 KiB (65536 bytes), so a single line goes past what the first read takes.
  const std::string long_line(100000, 'x');
  const std::string longer_line(3 << 20, 'x');
  // Only a carriage return directly before a line break is dropped: the one inside c\rd stays, and
  // so does the one that ends the input, which then gets a line break of its own. Masking works
  // line by line, hence the secret split by a line break remains visible.
  const Case cases[] = {
      {"empty", "", ""},
      {"one line", "a hunter22\n", "a " + hidden() + "\n"},
      {"last line gets a line break", "a\nhunter22", "a\n" + hidden() + "\n"},
      {"carriage returns before line breaks dropped", "a\r\nb\r\n\r\nc\rd\r\n", "a\nb\n\nc\rd\n"},
      {"a carriage return at the very end stays", "end\r", "end\r\n"},
      {"a secret before a carriage return", "hunter22\r\n", hidden() + "\n"},
      {"a secret split across lines is not masked", "hunt\ner22\n", "hunt\ner22\n"},
      {"lines that are not UTF-8 are written", "\xff\xfe hunter22\n\xc3\n", "\xff\xfe " + hidden() + "\n\xc3\n"},
      {"a long line", long_line + "hunter22" + long_line + "\nz", long_line + hidden() + long_line + "\nz\n"},
      {"a line longer than the read buffer", longer_line + "hunter22" + longer_line + "\nz",
       longer_line + hidden() + longer_line + "\nz\n"},
      {"empty lines", "\n\n", "\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(copied(c.input, &*masker), c.want);
  }
  // Line-break handling does not depend on a masker: the carriage return goes and the last line is
  // ended here too.
  EXPECT_EQ(copied("hunter22\r\nx", nullptr), "hunter22\nx\n");
}

TEST(ChildOutputCopier, SecretsAcrossReadBoundariesAreMasked) {
  auto masker = masker_of({"hunter22"});
  std::string input;
  std::string want;
  for (int i = 0; i < 200000; ++i) {
    input += "line " + std::to_string(i) + " hunter22 end\n";
    want += "line " + std::to_string(i) + " " + hidden() + " end\n";
  }
  // The first read takes 64 KiB, the buffer then grows and the second read
  // takes the next MiB: a secret lies across the end of each, or across
  // neither.
  const std::size_t boundaries[] = {64 << 10, (64 << 10) + (1 << 20), 1 << 20};
  for (std::size_t boundary : boundaries) {
    SCOPED_TRACE(boundary);
    // The secret starts 4 bytes before the boundary, so its 8 bytes lie half on each side. For
    // 65536 the head has 65532 bytes and the secret covers offsets 65532 to 65539. The line break
    // at the end of the head puts the secret at the start of a line.
    std::string head(boundary - 4, '.');
    head.back() = '\n';
    const std::string across = "hunter22\n";
    EXPECT_EQ(copied(head + across + input, &*masker), head + hidden() + "\n" + want);
  }
}

TEST(ChildOutputCopier, AFailedWriteEndsTheCopierAndClosesItsInput) {
  int from[2];
  int to[2];
  ASSERT_EQ(::pipe(from), 0);
  ASSERT_EQ(::pipe(to), 0);
  ::close(to[0]);  // nobody reads what the copier writes
  ::signal(SIGPIPE, SIG_IGN);
  // The write end stays open during the copy, so the copier cannot finish by reaching the end of
  // its input; it has to return because of its failed write.
  ASSERT_TRUE(base::write_all(from[1], "line\n"));
  // With no reader on the other pipe the write fails with EPIPE. SIGPIPE is ignored above, since
  // its default action would end the test process.
  EXPECT_FALSE(copy_child_output(from[0], to[1], nullptr, ChildStream::Stdout));
  // The child's next write fails: the copier closed its end.
  EXPECT_FALSE(base::write_all(from[1], "more\n"));
  ::close(from[1]);
  ::close(to[1]);
}

TEST(ChildProcessHelpers, EnvironmentAndExitStatus) {
  // The first PATH wins over the later duplicate, an overridden name keeps its place in the list,
  // a byte that is not UTF-8 passes through, and a name known only to the overrides comes at the
  // end.
  const char* inherited_entries[] = {"PATH=/bin", "SECRET=kivo://S/I/f", "ODD=\xff", "PATH=/dup", nullptr};
  SecretEnvironment overrides;
  overrides.insert_or_assign("SECRET", base::SecretString("resolved"));
  overrides.insert_or_assign("NEW", base::SecretString("n"));
  auto environment = child_environment(const_cast<char**>(inherited_entries), overrides);
  std::vector<std::string> texts;
  for (const auto& entry : environment) texts.emplace_back(entry);
  EXPECT_EQ(texts, (std::vector<std::string>{"PATH=/bin", "SECRET=resolved", "ODD=\xff", "NEW=n"}));

  // These are raw wait statuses: an exit code sits in the second byte, so 3 << 8 is exit 3, while
  // a bare signal number in the low bits means death by that signal. SIGKILL is 9 and gives 137,
  // the shell's convention.
  EXPECT_EQ(exit_status_of(3 << 8), 3);
  EXPECT_EQ(exit_status_of(0), 0);
  EXPECT_EQ(exit_status_of(SIGKILL), 128 + SIGKILL);
}

}  // namespace
}  // namespace kivo::cli
