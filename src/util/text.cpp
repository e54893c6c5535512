/*
 * Validates, trims, repairs and lower-cases UTF-8 text without keeping state between calls. The
 * first three rest on seq_len, which decodes one sequence and returns 0 for a malformed one; each
 * caller decides what that means: failure, a stop or a replacement mark.
 */
#include "util/text.h"

#include <cstdint>

namespace tamsorin {
namespace {

// Takes a decoded code point, so a stray byte 0x85 or 0xA0 doesn't count as white space.
bool is_white(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of a well-formed UTF-8 sequence at s[i], or 0.
size_t seq_len(std::string_view s, size_t i, uint32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t v = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  // Rejects overlong forms by length: C0 80 decodes to 0, below the two-byte minimum 0x80.
  // Surrogates and values above 0x10FFFF fail too.
  static const uint32_t min_for[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < min_for[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  if (cp) *cp = v;
  return n;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = seq_len(s, i, nullptr);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string_view trim_unicode(std::string_view s) {
  size_t a = 0;
  while (a < s.size()) {
    uint32_t cp = 0;
    size_t n = seq_len(s, a, &cp);
    if (!n || !is_white(cp)) break;
    a += n;
  }
  size_t b = s.size();
  while (b > a) {
    // Step back to the start of the last sequence.
    size_t k = b - 1;
    while (k > a && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    uint32_t cp = 0;
    size_t n = seq_len(s, k, &cp);
    // The sequence must end exactly at b; malformed bytes at the end stop the trim and are kept.
    if (!n || k + n != b || !is_white(cp)) break;
    b = k;
  }
  return s.substr(a, b - a);
}

std::string utf8_lossy(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = seq_len(s, i, nullptr)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Writes one U+FFFD per bad byte, so a cut-off E2 82 becomes two marks.
      out += "\xEF\xBF\xBD";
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
