/*
 * Reads console lines, queues the text or path they name for the phone and reports the outcome
 * through the caller's printer.
 */
#include "lib/headless_console.h"

#include <string_view>

#include "lib/app_state.h"
#include "transfer/transfer_api.h"
#include "util/debug_quote.h"
#include "util/text.h"

namespace tamsorin {

namespace {
constexpr std::string_view kTextCommand = "text ";
constexpr std::string_view kSendCommand = "send ";
}  // namespace

std::string headless_command(AppState& state, const std::string& line) {
  const std::string_view cmd = trim_unicode(line);
  // Both command words are five bytes long with their space. Trimming comes first, so "text " with
  // nothing after it shrinks to four bytes and is ignored.
  if (cmd.size() < 5) return "";
  const std::string rest(cmd.substr(5));
  std::string result;
  if (cmd.substr(0, 5) == kTextCommand) {
    auto r = queue_text(state, rest);
    result = r ? debug_ok("") : debug_err(r.error().message());
  } else if (cmd.substr(0, 5) == kSendCommand) {
    // Everything after the command word is one path, so spaces inside it need no quoting.
    auto r = queue_paths(state, {rest});
    result = r ? debug_ok(*r) : debug_err(r.error().message());
  } else {
    return "";
  }
  return "CMD " + std::string(cmd) + " -> " + result;
}

void headless_stdin_loop(std::shared_ptr<AppState> state, std::istream& in, const LinePrinter& print) {
  std::string line;
  while (std::getline(in, line)) {
    if (!valid_utf8(line)) return;
    std::string out = headless_command(*state, line);
    line.clear();
    if (!out.empty()) print(out);
  }
}

}  // namespace tamsorin
