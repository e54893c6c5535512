#pragma once
// File names travel to the page and back as JSON text, but a Linux file name
// is bytes and need not be UTF-8. A byte that is not part of UTF-8 (and each
// byte of the noncharacter U+FDD0, which the reading side uses as its marker)
// goes to the page as the lone surrogate U+DC80 + (byte - 0x80), which a JavaScript
// string holds unchanged, and comes back from the page as that byte, so the
// core finds the file the page was given. Only arguments that name files
// carry such bytes: every other text the page sends is Unicode.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tamsorin::fw {

// A JSON string literal (quotes included) for `s`, bytes kept as above.
std::string json_string_keeping_bytes(std::string_view s);

// The page's JSON text, parsed, with each of those surrogates held as a
// mark that restore_path_bytes turns back into its byte; a discarded value
// when the text is not JSON.
nlohmann::json parse_page_json(std::string_view text);

// A command's arguments: the marks in the arguments that name files ("path",
// "paths") become their bytes again. Any other text with a lone surrogate
// is refused, so that a name that is not Unicode never reaches the core.
Status restore_path_bytes(nlohmann::json& args);

// The refusal of restore_path_bytes.
inline constexpr const char* kNotUnicode = "a text argument holds a lone surrogate and is not valid Unicode";

}  // namespace tamsorin::fw
