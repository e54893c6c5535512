#pragma once
// The console's debug forms: "text" quoted with escapes, Some("…")/None for an
// optional text, Ok("…")/Err("…") for a result.
#include <optional>
#include <string>
#include <string_view>

namespace tamsorin {

std::string debug_quote(std::string_view text);
std::string debug_option(const std::optional<std::string>& text);
std::string debug_ok(std::string_view text);
std::string debug_err(std::string_view text);

}  // namespace tamsorin
