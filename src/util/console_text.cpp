#include "util/console_text.h"

#include <cstdint>
#include <cstdio>

#include "util/debug_quote.h"
#include "util/text.h"

namespace tamsorin {

namespace {

bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; }

// The debug form of one character, without its quotes.
std::string quoted(std::string_view seq) {
  std::string q = debug_quote(seq);
  return q.substr(1, q.size() - 2);
}

// Walks the text one character at a time: a byte that starts no character
// (which a terminal of another encoding could take for a control) becomes
// U+FFFD, a control takes the form `control_form` gives it, the rest stays.
template <class ControlForm>
std::string escape_with(std::string_view text, ControlForm control_form) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto [cp, n] = utf8_at(text, i);
    if (n == 0) {
      out += kReplacementChar;
      ++i;
      continue;
    }
    const std::string_view seq = text.substr(i, n);
    if (is_control(cp))
      control_form(seq, cp, out);
    else
      out.append(seq);
    i += n;
  }
  return out;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  return escape_with(text, [](std::string_view seq, uint32_t, std::string& out) { out += quoted(seq); });
}

std::string escape_controls_json(std::string_view json) {
  return escape_with(json, [](std::string_view, uint32_t cp, std::string& out) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    out += buf;
  });
}

}  // namespace tamsorin
