#include "base/result.h"

#include <fmt/format.h>

#include "base/escape.h"

namespace base {

std::vector<std::string> Error::cause_messages() const {
  std::vector<std::string> out;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) out.push_back(e->message());
  return out;
}

namespace {

// Appends `text`, putting `indent` before every line after the first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.append(text.substr(start));
      return;
    }
    out.append(text.substr(start, nl + 1 - start));
    start = nl + 1;
    out.append(indent);
  }
}

}  // namespace

// Messages quote text from others (the service's answers, names from shared
// vaults): no control character of theirs reaches the terminal. The
// messages' own line breaks stay.
std::string format_error_report(const Error& error) {
  std::string out = "Error: ";
  out += escape_controls(error.message(), LineBreaks::Keep);
  out += '\n';
  std::vector<std::string> causes = error.cause_messages();
  for (std::string& cause : causes) cause = escape_controls(cause, LineBreaks::Keep);
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += "    ";
    append_indented(out, causes[0], "    ");
    out += '\n';
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += fmt::format("{:>5}: ", i);
    append_indented(out, causes[i], "       ");
    out += '\n';
  }
  return out;
}

}  // namespace base
