#pragma once
#include <string>
#include <string_view>

namespace tamsorin {

// Removes leading and trailing Unicode white space (the White_Space property).
std::string_view trim_unicode(std::string_view s);

// True when the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view s);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);

}  // namespace tamsorin
