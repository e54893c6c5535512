#pragma once
#include <string>
#include <string_view>

namespace tamsorin {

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
