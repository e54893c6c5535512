#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamsorin {

// One character of UTF-8 text: its code point and its length in bytes.
struct Utf8Char {
  uint32_t code_point = 0;
  size_t length = 0;  // 0: the byte at the place starts no well-formed character
};

// The character at s[i]. Surrogates, overlong forms, values past U+10FFFF,
// bytes F5-FF and stray or cut-off sequences are not characters: each such
// byte gives length 0, and the caller decides what the byte becomes. Every
// reader of UTF-8 in the program goes through here, so all agree on what
// counts as text.
Utf8Char utf8_at(std::string_view s, size_t i);

// The UTF-8 form of U+FFFD, which stands for a byte that is no text.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Removes leading and trailing Unicode white space (the White_Space property).
std::string_view trim_unicode(std::string_view s);

// True when the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view s);

// The text with each byte that does not belong to well-formed UTF-8 replaced
// by U+FFFD, so that it can go into JSON or onto a page.
std::string utf8_lossy(std::string_view s);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);

}  // namespace tamsorin
