#pragma once
// The headless run's two console commands: "text …" sends a text to the
// phone, "send …" a file or folder; each prints "CMD {line} -> {result}".
#include <functional>
#include <istream>
#include <memory>
#include <string>

namespace tamsorin {

struct AppState;

using LinePrinter = std::function<void(const std::string&)>;

// Reads commands until the input ends or cannot be read (a line that is not
// UTF-8 counts as such), printing one line per command through `print`.
void headless_stdin_loop(std::shared_ptr<AppState> state, std::istream& in, const LinePrinter& print);

// One command line; the "CMD" line to print, or empty for an ignored line.
std::string headless_command(AppState& state, const std::string& line);

}  // namespace tamsorin
