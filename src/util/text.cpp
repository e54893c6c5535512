#include "util/text.h"

#include <cstdint>

#include <utf8proc.h>

namespace tamsorin {
namespace {

// Takes a decoded code point, so a stray byte 0x85 or 0xA0 doesn't count as white space.
bool is_white(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

Utf8Char utf8_at(std::string_view s, size_t i) {
  if (i >= s.size()) return {};
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {};
  return {static_cast<uint32_t>(cp), static_cast<size_t>(n)};
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_at(s, i).length;
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string_view trim_unicode(std::string_view s) {
  size_t a = 0;
  while (a < s.size()) {
    const Utf8Char c = utf8_at(s, a);
    if (!c.length || !is_white(c.code_point)) break;
    a += c.length;
  }
  size_t b = s.size();
  while (b > a) {
    // Step back to the start of the last sequence.
    size_t k = b - 1;
    while (k > a && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    const Utf8Char c = utf8_at(s, k);
    if (!c.length || k + c.length != b || !is_white(c.code_point)) break;
    b = k;
  }
  return s.substr(a, b - a);
}

std::string utf8_lossy(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (const size_t n = utf8_at(s, i).length) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += kReplacementChar;
      ++i;
    }
  }
  return out;
}

// Bytes of multi-byte sequences lie outside A to Z and pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tamsorin
