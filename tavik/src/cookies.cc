#include <algorithm>
#include <optional>
#include <unordered_set>

#include "base/log.h"
#include "base/text.h"
#include "tavik/transport/http/req.h"
#include "unicode.h"

namespace tavik {

namespace {

constexpr std::string_view kTarget = "tavik::transport::http::req";

struct Piece {
  std::string text;                 // as written, trimmed
  std::optional<std::string> name;  // absent: no "=" or an empty name
};

}  // namespace

HttpReq merge_jar_cookies(HttpReq req, std::vector<CookiePair> jar, const std::vector<std::string>& authoritative) {
  // 1. The caller's pieces, in header order.
  std::vector<Piece> pieces;
  for (const Header& h : req.headers) {
    if (!base::equals_ignore_ascii_case(h.name, "cookie")) continue;
    std::string_view value = h.value;
    for (;;) {
      std::size_t semi = value.find(';');
      std::string_view text = base::trim_white_space(value.substr(0, semi));
      if (!text.empty()) {
        Piece piece{std::string(text), std::nullopt};
        if (std::size_t eq = text.find('='); eq != std::string_view::npos) {
          std::string_view name = base::trim_white_space(text.substr(0, eq));
          if (!name.empty()) piece.name = std::string(name);
        }
        pieces.push_back(std::move(piece));
      }
      if (semi == std::string_view::npos) break;
      value.remove_prefix(semi + 1);
    }
  }

  // 2. Survivors, chosen from the last piece to the first.
  std::vector<bool> keep(pieces.size(), false);
  std::unordered_set<std::string> caller_names;
  for (std::size_t i = pieces.size(); i-- > 0;) {
    const Piece& p = pieces[i];
    if (!p.name) {
      keep[i] = true;
      continue;
    }
    bool jar_owned = std::any_of(authoritative.begin(), authoritative.end(),
                                 [&](const std::string& a) { return base::equals_ignore_ascii_case(a, *p.name); });
    if (jar_owned) {
      LOG_DEBUG(kTarget, "dropping caller cookie: the jar is authoritative for it name={}", *p.name);
      continue;
    }
    if (caller_names.insert(*p.name).second) keep[i] = true;
  }

  // 3. No cookie header stays.
  std::erase_if(req.headers, [](const Header& h) { return base::equals_ignore_ascii_case(h.name, "cookie"); });

  // 4. The jar's cookies, then the caller's.
  std::string merged;
  auto add = [&merged](std::string_view item) {
    if (!merged.empty()) merged += "; ";
    merged += item;
  };
  for (const CookiePair& c : jar) {
    if (caller_names.contains(c.name)) continue;
    add(c.name + "=" + c.value);
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (keep[i]) add(pieces[i].text);
  }

  // 5.
  if (!merged.empty()) req.headers.push_back({"cookie", std::move(merged)});
  return req;
}

}  // namespace tavik
