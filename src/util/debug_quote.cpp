#include "util/debug_quote.h"

#include <cstdint>
#include <cstdio>

#include <utf8proc.h>

#include "util/text.h"

namespace tamsorin {
namespace {

// Marks that extend the character before them (combining marks, variation
// selectors and their kin). Emoji skin-tone modifiers extend a cluster too,
// but they are symbols that print on their own.
bool is_combining(uint32_t c) {
  const auto cp = static_cast<utf8proc_int32_t>(c);
  return utf8proc_get_property(cp)->boundclass == UTF8PROC_BOUNDCLASS_EXTEND &&
         utf8proc_category(cp) != UTF8PROC_CATEGORY_SK;
}

// Code points that print nothing visible: controls, format characters,
// surrogates, private use, unassigned code points and every separator but the
// blank.
bool is_unprintable(uint32_t c) {
  if (c == ' ') return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const auto [c, n] = utf8_at(text, i);
    if (n == 0) {  // a byte that is no text shows as U+FFFD
      out += kReplacementChar;
      ++i;
      continue;
    }
    const std::string_view seq = text.substr(i, n);
    i += n;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (is_unprintable(c) || is_combining(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out.append(seq);
    }
  }
  out += '"';
  return out;
}

std::string debug_option(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quote(*text) + ")" : "None";
}
std::string debug_ok(std::string_view text) { return "Ok(" + debug_quote(text) + ")"; }
std::string debug_err(std::string_view text) { return "Err(" + debug_quote(text) + ")"; }

}  // namespace tamsorin
