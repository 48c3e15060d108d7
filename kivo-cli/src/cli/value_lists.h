// The fixed word lists of the command line and the three item-list selectors.
//
// Each value list is an enumeration whose values have exactly one accepted
// word each. The order of the words is the order of the enumeration: help
// shows them in that order, input is compared in that order and a refused
// word is answered with the whole list in that order. Words are compared
// exactly (case-sensitive, no prefixes, no trimming).
//
// The item-list selectors (`ItemTypeFilter`, `ItemStateFilter`,
// `ItemSortOrder`) are different: their parsers lower-case the input with
// the full Unicode mapping first and answer a refused word with a message
// of their own that quotes the word as typed.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kivo::cli {

enum class OutputFormat { Human, Json };
enum class ShareRoleArg { Viewer, Editor, Manager };
enum class TokenExpirationArg { OneHour, OneDay, OneWeek, OneMonth, ThreeMonths, SixMonths, OneYear };
enum class CompletionShellArg { Bash, Elvish, Fish, Powershell, Zsh };
enum class WordSeparatorArg { Hyphens, Spaces, Periods, Commas, Underscores, Numbers, NumbersAndSymbols };
enum class SshKeyType { Ed25519, Rsa2048, Rsa4096 };

// Other names under which callers know the same lists.
using MemberRole = ShareRoleArg;
using TokenExpiration = TokenExpirationArg;
using CompletionShell = CompletionShellArg;
using WordSeparator = WordSeparatorArg;

enum class ItemTypeFilter { Note, Login, Alias, CreditCard, Identity, SshKey, Wifi, Custom };
enum class ItemStateFilter { Active, Trashed };
enum class ItemSortOrder { AlphabeticAsc, AlphabeticDesc, CreatedAsc, CreatedDesc };

// The words of a value list, indexed by the enumeration's value.
template <class E>
struct ValueList;

template <>
struct ValueList<OutputFormat> {
  static constexpr std::array<std::string_view, 2> kWords{"human", "json"};
};
template <>
struct ValueList<ShareRoleArg> {
  static constexpr std::array<std::string_view, 3> kWords{"viewer", "editor", "manager"};
};
template <>
struct ValueList<TokenExpirationArg> {
  static constexpr std::array<std::string_view, 7> kWords{"1h", "1d", "1w", "1m", "3m", "6m", "1y"};
};
template <>
struct ValueList<CompletionShellArg> {
  static constexpr std::array<std::string_view, 5> kWords{"bash", "elvish", "fish", "powershell", "zsh"};
};
template <>
struct ValueList<WordSeparatorArg> {
  static constexpr std::array<std::string_view, 7> kWords{
      "hyphens", "spaces", "periods", "commas", "underscores", "numbers", "numbers-and-symbols"};
};
template <>
struct ValueList<SshKeyType> {
  static constexpr std::array<std::string_view, 3> kWords{"ed25519", "rsa2048", "rsa4096"};
};
template <>
struct ValueList<ItemTypeFilter> {
  static constexpr std::array<std::string_view, 8> kWords{"note",     "login",   "alias", "credit-card",
                                                          "identity", "ssh-key", "wifi",  "custom"};
};
template <>
struct ValueList<ItemStateFilter> {
  static constexpr std::array<std::string_view, 2> kWords{"active", "trashed"};
};
template <>
struct ValueList<ItemSortOrder> {
  static constexpr std::array<std::string_view, 4> kWords{"alphabetic-asc", "alphabetic-desc", "created-asc",
                                                          "created-desc"};
};

// All words of E's list, in order.
template <class E>
constexpr std::span<const std::string_view> value_words() {
  return ValueList<E>::kWords;
}

// The word of one value.
template <class E>
constexpr std::string_view word_of(E value) {
  return ValueList<E>::kWords[static_cast<std::size_t>(value)];
}

// The value whose word is exactly `word`, if any.
template <class E>
constexpr std::optional<E> value_of_word(std::string_view word) {
  const auto& words = ValueList<E>::kWords;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The parse operations of `item list --filter-type`, `--filter-state` and
// `--sort-by`: the text is lower-cased (full Unicode mapping, no trimming)
// and compared with the accepted words. A refused text fails with
// "Invalid filter type '{}'. Valid types are: note, login, alias,
// credit-card, identity, ssh-key, wifi, custom" (and the like for states and
// sort orders), quoting the text as typed.
base::Result<ItemTypeFilter> parse_item_type_filter(std::string_view text);
base::Result<ItemStateFilter> parse_item_state_filter(std::string_view text);
base::Result<ItemSortOrder> parse_item_sort_order(std::string_view text);

// Lower-cases UTF-8 text with the full Unicode lower-case mapping.
std::string unicode_lower(std::string_view text);

}  // namespace kivo::cli
