#include "commands/secrets/masker.h"

#include <fmt/format.h>
#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "commands/common/secret_ref.h"
#include "commands/secrets/env_file.h"

namespace kivo::cli {

base::Error masking_regex_error(std::string_view compile_error) {
  return base::Error(fmt::format("Failed to create masking regex: {}", compile_error));
}

base::Result<void> check_masking_pattern(std::string_view pattern) {
  re2::RE2::Options options;
  // The child's output is matched as bytes, whatever its encoding; the
  // secrets' UTF-8 bytes are literal bytes of the pattern.
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  if (re2::RE2 expression(re2::StringPiece(pattern.data(), pattern.size()), options); !expression.ok()) {
    // The engine's text names the failing part of the pattern, which is
    // secret: keep only the kind of failure.
    std::string_view reason = expression.error();
    reason = reason.substr(0, reason.find(':'));
    return base::fail(masking_regex_error(reason));
  }
  return {};
}

namespace {

constexpr std::size_t kMinimumEscapedLength = 5;

constexpr std::string_view kEscaped = "\\.+*?()|[]{}^$#&-~";

}  // namespace

std::string escape_for_pattern(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (kEscaped.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

struct OutputMasker::Secrets {
  struct Entry {
    std::uint32_t offset;
    std::uint32_t size;
  };
  struct Range {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
  };
  template <class T>
  using Table = std::vector<T, base::ZeroingAllocator<T>>;

  base::ZeroingString text;  // the distinct secrets in byte order, one after the other
  Table<Entry> entries;      // where each lies in `text`, in that order
  Table<Range> by_first_byte = Table<Range>(256);  // the entries that begin with each byte
  Table<unsigned char> first_bytes;                // the bytes that begin a secret, ascending

  unsigned char byte(std::uint32_t entry, std::size_t at) const {
    return static_cast<unsigned char>(text[entries[entry].offset + at]);
  }

  // The first position from `p` on where some secret may begin; `end` when
  // none does.
  const char* next_candidate(const char* p, const char* end) const {
    if (first_bytes.size() == 1) {
      const void* found = std::memchr(p, first_bytes[0], static_cast<std::size_t>(end - p));
      return found != nullptr ? static_cast<const char*>(found) : end;
    }
#if defined(__SSE2__)
    // Sixteen bytes at a time against each first byte.
    if (first_bytes.size() <= kVectorFirstBytes) {
      __m128i wanted[kVectorFirstBytes];
      const std::size_t count = first_bytes.size();
      for (std::size_t i = 0; i < count; ++i) wanted[i] = _mm_set1_epi8(static_cast<char>(first_bytes[i]));
      for (; end - p >= 16; p += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_cmpeq_epi8(chunk, wanted[0]);
        for (std::size_t i = 1; i < count; ++i) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(chunk, wanted[i]));
        if (const int mask = _mm_movemask_epi8(hit); mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
      }
    }
#endif
    while (p < end) {
      const Range& range = by_first_byte[static_cast<unsigned char>(*p)];
      if (range.begin != range.end) break;
      ++p;
    }
    return p;
  }

  // The length of the longest secret that `p` begins with (up to `end`); 0
  // when none. A walk down the sorted entries as down a tree: the entries
  // that share the first `depth` bytes with the text are one run, ordered by
  // their byte `depth`, and the one of exactly `depth` bytes, if any, stands
  // first. Bytes that the whole run shares are compared at once.
  std::size_t longest_at(const char* p, const char* end) const {
    const Range& range = by_first_byte[static_cast<unsigned char>(*p)];
    std::uint32_t lo = range.begin;
    std::uint32_t hi = range.end;
    const std::size_t room = static_cast<std::size_t>(end - p);
    std::size_t longest = 0;
    std::size_t depth = 1;
    while (lo < hi) {
      if (entries[lo].size == depth) {
        longest = depth;
        if (++lo == hi) break;
      }
      // The run is sorted: what its first and last entries share, every
      // entry shares, and none is shorter.
      std::size_t shared = depth;
      const std::size_t limit = std::min(entries[lo].size, entries[hi - 1].size);
      while (shared < limit && byte(lo, shared) == byte(hi - 1, shared)) ++shared;
      if (shared > depth) {
        if (shared > room || std::memcmp(p + depth, text.data() + entries[lo].offset + depth, shared - depth) != 0) {
          break;
        }
        depth = shared;
        continue;
      }
      if (depth == room) break;
      const auto next = static_cast<unsigned char>(p[depth]);
      lo = first_entry(lo, hi, depth, [next](unsigned char b) { return b >= next; });
      hi = first_entry(lo, hi, depth, [next](unsigned char b) { return b > next; });
      ++depth;
    }
    return longest;
  }

  // The first entry of [lo, hi) whose byte `at` satisfies `pred`, which
  // holds from some entry on.
  template <class Pred>
  std::uint32_t first_entry(std::uint32_t lo, std::uint32_t hi, std::size_t at, Pred pred) const {
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (pred(byte(mid, at))) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }

  static constexpr std::size_t kVectorFirstBytes = 8;
};

void OutputMasker::find_matches(std::string_view lines, std::vector<Match>& out) const {
  const Secrets& secrets = *secrets_;
  const char* const end = lines.data() + lines.size();
  const char* at = lines.data();
  while ((at = secrets.next_candidate(at, end)) < end) {
    const std::size_t found = secrets.longest_at(at, end);
    if (found == 0) {
      ++at;
      continue;
    }
    out.push_back({static_cast<std::size_t>(at - lines.data()), found});
    at += found;
  }
}

void OutputMasker::append_masked(std::string_view lines, base::ZeroingString& out) const {
  std::vector<Match> matches;
  find_matches(lines, matches);
  out.reserve(out.size() + lines.size());
  std::size_t copied = 0;
  for (const Match& match : matches) {
    out.append(lines.substr(copied, match.offset - copied));
    out.append(kConcealedText);
    copied = match.offset + match.size;
  }
  out.append(lines.substr(copied));
}

base::Result<std::optional<OutputMasker>> build_output_masker(const SecretEnvironment& final_environment,
                                                              const std::vector<EnvironmentEntry>& variables) {
  std::unordered_set<std::string_view> held_references;
  for (const auto& variable : variables) {
    if (holds_reference(variable.value) && parse_reference_uri(variable.value)) held_references.insert(variable.name);
  }
  return build_output_masker(final_environment, held_references);
}

base::Result<std::optional<OutputMasker>> build_output_masker(
    const SecretEnvironment& final_environment, const std::unordered_set<std::string_view>& held_references) {
  std::vector<base::SecretString> alternatives;
  std::vector<std::string_view> values;
  for (const auto& [name, value] : final_environment) {
    if (!held_references.contains(name)) continue;
    // Lines never hold a line break, so such a value can never match.
    if (value.view().find('\n') != std::string_view::npos) continue;
    base::SecretString escaped = base::SecretString::take(escape_for_pattern(value.view()));
    if (escaped.size() < kMinimumEscapedLength) continue;
    alternatives.push_back(std::move(escaped));
    values.push_back(value.view());
  }
  if (alternatives.empty()) return std::optional<OutputMasker>{};

  // The expression of all secrets is checked by the engine when it may be
  // too large for it (matching is the literal search below, which finds the
  // same spans, but a set of secrets the engine cannot take still fails).
  std::size_t pattern_size = 1;  // the parentheses and a bar between two alternatives
  for (const base::SecretString& alternative : alternatives) pattern_size += alternative.size() + 1;
  if (pattern_size > kMaskingPatternAlwaysFits) {
    base::SecretString pattern("(");
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
      if (i > 0) pattern.push_back('|');
      pattern.append(alternatives[i].view());
    }
    pattern.push_back(')');
    auto checked = check_masking_pattern(pattern.view());
    if (!checked) return std::unexpected(std::move(checked.error()));
  }

  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  auto secrets = std::make_shared<OutputMasker::Secrets>();
  std::size_t total = 0;
  for (std::string_view value : values) total += value.size();
  secrets->text.reserve(total);
  secrets->entries.reserve(values.size());
  for (std::string_view value : values) {
    const auto index = static_cast<std::uint32_t>(secrets->entries.size());
    auto& range = secrets->by_first_byte[static_cast<unsigned char>(value.front())];
    if (range.begin == range.end) {
      range.begin = index;
      secrets->first_bytes.push_back(static_cast<unsigned char>(value.front()));
    }
    range.end = index + 1;
    secrets->entries.push_back({static_cast<std::uint32_t>(secrets->text.size()), static_cast<std::uint32_t>(value.size())});
    secrets->text.append(value);
  }
  return std::optional<OutputMasker>(OutputMasker(std::move(secrets)));
}

}  // namespace kivo::cli
