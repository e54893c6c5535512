#pragma once
// The seventeen commands the page calls by name, and what they need of the
// window: the blocking pool, the dialogs and the opener.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_state.h"
#include "util/result.h"

namespace tamsorin {

class AppServices {
 public:
  virtual ~AppServices() = default;
  // Runs `fn` on the pool for blocking work, never on the window's thread.
  virtual void run_blocking(std::function<void()> fn) = 0;
  // Dialogs; call from the pool only. Chosen local paths; empty when cancelled.
  virtual std::vector<std::string> pick_files() = 0;
  virtual std::optional<std::string> pick_folder() = 0;
  // Shows an item in the file manager (selected where it can), never runs it.
  virtual Status reveal_item(const std::string& path) = 0;
  // Opens a folder or a web address with its default handler.
  virtual Status open_folder(const std::string& path) = 0;
  virtual Status open_url(const std::string& url) = 0;
};

// Called exactly once, from any thread. The reply keeps its members in the
// order it holds them: the state snapshot's in field order, objects built as
// maps in sorted key order.
using CommandReply = std::function<void(Result<nlohmann::ordered_json>)>;

// Runs the command `cmd` with its JSON arguments object and answers through
// `reply`: at once for the inline commands, from the blocking pool for the
// ones that wait (dialogs, camera registration, sending). `services` must
// outlive those pool tasks. A `core` without state (the window is up, the
// core not yet) still serves open_link; every other command is refused.
void invoke_handler(const CoreHandle& core, AppServices& services, const std::string& cmd, const nlohmann::json& args,
                    CommandReply reply);

// True when the address, trimmed, starts with "http://" or "https://" in any
// letter case: the only addresses open_link hands to the browser.
bool is_web_link(std::string_view url);

}  // namespace tamsorin
