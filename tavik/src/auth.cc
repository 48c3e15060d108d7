#include "tavik/common/auth.h"

#include <fmt/format.h>

#include <array>

#include "tavik/error.h"

namespace tavik {

const TokenText& Tokens::ref_tok() const {
  return std::visit([](const auto& t) -> const TokenText& { return t.ref_tok; }, value);
}

const TokenText* Tokens::acc_tok() const {
  if (const Access* a = std::get_if<Access>(&value)) return &a->acc_tok;
  return nullptr;
}

std::string Tokens::debug() const { return is_access() ? "Tokens::Access" : "Tokens::Refresh"; }

const std::string* Auth::uid() const {
  struct V {
    const std::string* operator()(const None&) const { return nullptr; }
    const std::string* operator()(const External& e) const { return &e.uid; }
    const std::string* operator()(const Internal& e) const { return &e.uid; }
    const std::string* operator()(const Anonymous& e) const { return &e.uid; }
  };
  return std::visit(V{}, value);
}

const Tokens* Auth::tokens() const {
  if (const Internal* i = std::get_if<Internal>(&value)) return &i->tok;
  if (const Anonymous* a = std::get_if<Anonymous>(&value)) return &a->tok;
  return nullptr;
}

std::string Auth::debug() const {
  struct V {
    std::string operator()(const None&) const { return "Auth::None"; }
    std::string operator()(const External& e) const {
      return fmt::format("External {{ user_id: {}, uid: {} }}", debug_quote(e.user_id), debug_quote(e.uid));
    }
    std::string operator()(const Internal& e) const {
      return fmt::format("Internal {{ user_id: {}, uid: {}, tok: {} }}", debug_quote(e.user_id), debug_quote(e.uid),
                         e.tok.debug());
    }
    std::string operator()(const Anonymous& e) const {
      return fmt::format("Anonymous {{ uid: {}, tok: {} }}", debug_quote(e.uid), e.tok.debug());
    }
  };
  return std::visit(V{}, value);
}

Tokens SessionCredentials::tokens() const { return {Tokens::Access{access_token, refresh_token, scopes}}; }

std::string SessionCredentials::debug() const {
  std::string scope_list;
  for (const std::string& s : scopes) {
    if (!scope_list.empty()) scope_list += ", ";
    scope_list += debug_quote(s);
  }
  return fmt::format("SessionCredentials {{ uid: {}, user_id: {}, scopes: {{{}}} }}", debug_quote(uid),
                     user_id ? "Some(" + debug_quote(*user_id) + ")" : std::string("None"), scope_list);
}

std::optional<SessionCredentials> session_credentials_from_auth(Auth auth) {
  auto from = [](std::string uid, std::optional<std::string> user_id,
                 Tokens& tok) -> std::optional<SessionCredentials> {
    Tokens::Access* a = std::get_if<Tokens::Access>(&tok.value);
    if (a == nullptr) return std::nullopt;
    return SessionCredentials{std::move(uid), std::move(user_id), std::move(a->acc_tok), std::move(a->ref_tok),
                              std::move(a->scopes)};
  };
  if (auto* i = std::get_if<Auth::Internal>(&auth.value)) return from(std::move(i->uid), std::move(i->user_id), i->tok);
  if (auto* a = std::get_if<Auth::Anonymous>(&auth.value)) return from(std::move(a->uid), std::nullopt, a->tok);
  return std::nullopt;
}

bool auths_differ(const Auth& a, const Auth& b) { return !(a == b); }

base::Result<SessionCredentials> parse_session_credentials(std::string_view json) {
  return base::json::from_json<SessionCredentials>(json);
}

base::Result<SessionCredentials> parse_refresh_credentials(std::string_view json) {
  return base::json::parse_with(json, [](base::json::Reader& r) -> base::Result<SessionCredentials> {
    auto p = r.peek();
    if (p && *p != '{') return std::unexpected(r.invalid_type("struct SessionCredentials"));
    return base::json::read_record<SessionCredentials>(r);
  });
}

}  // namespace tavik

namespace base::json {

namespace {

using tavik::Auth;
using tavik::Tokens;

constexpr std::array<Variant, 2> kTokenVariants = {{{"Refresh", true}, {"Access", true}}};
constexpr std::array<Variant, 4> kAuthVariants = {
    {{"None", false}, {"External", true}, {"Internal", true}, {"Anonymous", true}}};

// A bare variant name: only a variant without fields may be given so.
template <std::size_t N>
Result<std::size_t> read_bare_name(Reader& r, const std::array<Variant, N>& variants) {
  auto index = detail::read_variant_name(r, variants);
  if (!index) return std::unexpected(std::move(index.error()));
  if (variants[*index].holds_value) {
    return std::unexpected(r.error_here("invalid type: unit variant, expected struct variant"));
  }
  return *index;
}

}  // namespace

Result<tavik::TokenText> Codec<tavik::TokenText>::read(Reader& r) {
  auto s = r.read_secret_string();
  if (!s) return std::unexpected(std::move(s.error()));
  return tavik::TokenText(std::move(*s));
}

Result<tavik::Scopes> Codec<tavik::Scopes>::read(Reader& r) {
  tavik::Scopes out;
  auto s = r.read_array("a sequence", [&](Reader& rr) -> Result<void> {
    auto v = rr.read_string();
    if (!v) return std::unexpected(std::move(v.error()));
    out.insert(std::move(*v));
    return {};
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

void Codec<tavik::Scopes>::write(Writer& w, const tavik::Scopes& v) {
  w.begin_array();
  for (const std::string& s : v) w.string(s);
  w.end_array();
}

Result<Tokens> Codec<Tokens>::read(Reader& r) {
  auto p = r.peek();
  if (p && *p == '"') {
    // Both variants hold fields, so a bare name never reads.
    auto index = read_bare_name(r, kTokenVariants);
    if (!index) return std::unexpected(std::move(index.error()));
    return std::unexpected(r.error_here("invalid type: unit variant, expected struct variant"));
  }
  return read_variant<Tokens>(r, kTokenVariants, [](std::size_t i, Reader* rr) -> Result<Tokens> {
    if (i == 0) {
      auto v = read_record<Tokens::Refresh>(*rr);
      if (!v) return std::unexpected(std::move(v.error()));
      return Tokens{std::move(*v)};
    }
    auto v = read_record<Tokens::Access>(*rr);
    if (!v) return std::unexpected(std::move(v.error()));
    return Tokens{std::move(*v)};
  });
}

void Codec<Tokens>::write(Writer& w, const Tokens& v) {
  if (const auto* a = std::get_if<Tokens::Access>(&v.value)) {
    write_variant(w, "Access", [&](Writer& ww) { write_record(ww, *a); });
  } else {
    write_variant(w, "Refresh", [&](Writer& ww) { write_record(ww, std::get<Tokens::Refresh>(v.value)); });
  }
}

Result<Auth> Codec<Auth>::read(Reader& r) {
  auto p = r.peek();
  if (p && *p == '"') {
    auto index = read_bare_name(r, kAuthVariants);
    if (!index) return std::unexpected(std::move(index.error()));
    return Auth::none();
  }
  return read_variant<Auth>(r, kAuthVariants, [](std::size_t i, Reader* rr) -> Result<Auth> {
    auto wrap = [](auto v) -> Result<Auth> {
      if (!v) return std::unexpected(std::move(v.error()));
      return Auth{std::move(*v)};
    };
    switch (i) {
      case 0: return Auth::none();
      case 1: return wrap(read_record<Auth::External>(*rr));
      case 2: return wrap(read_record<Auth::Internal>(*rr));
      default: return wrap(read_record<Auth::Anonymous>(*rr));
    }
  });
}

void Codec<Auth>::write(Writer& w, const Auth& v) {
  struct V {
    Writer& w;
    void operator()(const Auth::None&) const { write_unit_variant(w, "None"); }
    void operator()(const Auth::External& e) const {
      write_variant(w, "External", [&](Writer& ww) { write_record(ww, e); });
    }
    void operator()(const Auth::Internal& e) const {
      write_variant(w, "Internal", [&](Writer& ww) { write_record(ww, e); });
    }
    void operator()(const Auth::Anonymous& e) const {
      write_variant(w, "Anonymous", [&](Writer& ww) { write_record(ww, e); });
    }
  };
  std::visit(V{w}, v.value);
}

Result<std::optional<Auth>> Codec<std::optional<Auth>>::read(Reader& r) {
  auto is_null = r.read_null();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (*is_null) return std::optional<Auth>();
  auto v = Codec<Auth>::read(r);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<Auth>(std::move(*v));
}

void Codec<std::optional<Auth>>::write(Writer& w, const std::optional<Auth>& v) {
  if (v) {
    Codec<Auth>::write(w, *v);
  } else {
    w.null();
  }
}

}  // namespace base::json
