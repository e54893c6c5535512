#pragma once
// Text from phones, file names and device names on a console line: control
// characters (C0, DEL, C1) and the line and paragraph separators are written
// in the quoted form of the debug forms (\n, \u{1b}), and bytes that are not
// UTF-8 as U+FFFD, so that such a text can neither start a line of its own nor
// reach the terminal as an escape code. Everything else stays as it is.
#include <string>
#include <string_view>

namespace tamsorin {

std::string escape_controls(std::string_view text);

// The same for compact JSON text: what JSON leaves raw inside its strings
// (DEL, C1, U+2028, U+2029) is written as a \u escape, so the line stays
// valid JSON.
std::string escape_controls_json(std::string_view json);

}  // namespace tamsorin
