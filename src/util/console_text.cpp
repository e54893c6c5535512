#include "util/console_text.h"

#include <cstdint>
#include <cstdio>

#include "util/debug_quote.h"

namespace tamsorin {

namespace {

// A byte that starts no UTF-8 character (which a terminal of another
// encoding could take for a control) becomes U+FFFD.
constexpr const char* kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at `i`, 0 when the byte there
// starts none.
size_t sequence_length(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  if (n == 2 && b < 0xC2) return 0;  // overlong
  return n;
}

uint32_t code_point(std::string_view seq) {
  const auto b = static_cast<unsigned char>(seq[0]);
  uint32_t cp = seq.size() == 1 ? b : seq.size() == 2 ? (b & 0x1F) : seq.size() == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < seq.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
  return cp;
}

bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; }

// The debug form of one character, without its quotes.
std::string quoted(std::string_view seq) {
  std::string q = debug_quote(seq);
  return q.substr(1, q.size() - 2);
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = sequence_length(text, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::string_view seq = text.substr(i, n);
    if (is_control(code_point(seq)))
      out += quoted(seq);
    else
      out.append(seq);
    i += n;
  }
  return out;
}

std::string escape_controls_json(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    size_t n = sequence_length(json, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::string_view seq = json.substr(i, n);
    const uint32_t cp = code_point(seq);
    if (is_control(cp)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      out.append(seq);
    }
    i += n;
  }
  return out;
}

}  // namespace tamsorin
