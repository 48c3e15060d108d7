// The field lists of the command-line records, read by `from_matches`.
//
// A leaf record lists its members with `static constexpr auto arg_fields()`:
// each member with the id of the argument whose value it receives (the id
// is the member's name), in declaration order, which is the order the
// conversion reads them in. A command with subcommands names them in
// `subcommand_names`, in the order of the alternatives of its `value`
// variant. A record that only holds a command names that member in
// `held_command`. A record with no member lists nothing.
#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>

namespace kivo::cli {

template <class C, class M>
struct ArgField {
  std::string_view id;
  M C::*member;
};

template <class C, class M>
constexpr ArgField<C, M> arg_field(std::string_view id, M C::*member) {
  return {id, member};
}

namespace detail {
template <class T>
struct is_tuple : std::false_type {};
template <class... Ts>
struct is_tuple<std::tuple<Ts...>> : std::true_type {};

template <class P>
constexpr auto as_field_tuple(P part) {
  if constexpr (is_tuple<P>::value) {
    return part;
  } else {
    return std::tuple<P>(part);
  }
}
}  // namespace detail

// The field list made of single fields and of the groups below, in order.
template <class... Parts>
constexpr auto arg_list(Parts... parts) {
  return std::tuple_cat(detail::as_field_tuple(parts)...);
}

// `--share-id` and `--vault-name`: the vault a command works on.
template <class R>
constexpr auto vault_choice_fields() {
  return std::tuple(arg_field("share_id", &R::share_id), arg_field("vault_name", &R::vault_name));
}

// The vault, then `--item-id` and `--item-title`: the item a command works on.
template <class R>
constexpr auto item_target_fields() {
  return arg_list(vault_choice_fields<R>(), arg_field("item_id", &R::item_id), arg_field("item_title", &R::item_title));
}

// Whom a vault or an item is shared with: an email address or a group (by
// id or name), and the role.
template <class R>
constexpr auto share_with_fields() {
  return std::tuple(arg_field("email", &R::email), arg_field("group_id", &R::group_id),
                    arg_field("group_name", &R::group_name), arg_field("role", &R::role));
}

// `--pat-id` and `--pat-name`: the token a command works on.
template <class R>
constexpr auto token_choice_fields() {
  return std::tuple(arg_field("personal_access_token_id", &R::personal_access_token_id),
                    arg_field("personal_access_token_name", &R::personal_access_token_name));
}

}  // namespace kivo::cli
