#pragma once
// File names travel to the page and back as JSON text, but a Linux file name
// is bytes and need not be UTF-8. A byte that is not part of UTF-8 (and each
// byte of the noncharacter U+FDD0, which the reading side uses as its marker)
// goes to the page as the lone surrogate U+DC80 + (byte - 0x80), which a JavaScript
// string holds unchanged, and comes back from the page as that byte, so the
// core finds the file the page was given.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tamsorin::fw {

// A JSON string literal (quotes included) for `s`, bytes kept as above.
std::string json_string_keeping_bytes(std::string_view s);

// The page's JSON text, parsed, with those surrogates turned back into their
// bytes; a discarded value when the text is not JSON.
nlohmann::json parse_page_json(std::string_view text);

}  // namespace tamsorin::fw
