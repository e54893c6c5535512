#pragma once
// The window's permission grant: which framework commands the page may call,
// and which addresses the opener may open.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tamsorin::fw {

struct Scope {
  std::vector<std::string> allow;  // glob patterns; "*" stands for any rest
  std::vector<std::string> deny;
};

struct GrantEntry {
  bool local = true;                 // only our own page, never one from the network
  std::vector<std::string> windows;  // window label patterns
  std::optional<int> scope_id;
};

struct WindowGrant {
  // "plugin|command" -> its entries.
  std::map<std::string, std::vector<GrantEntry>> allowed;
  std::vector<std::string> denied;
  std::map<int, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;  // by plugin name
};

struct CallOrigin {
  std::string window;
  bool local = false;
};

// "*" matches any run of characters (also none); everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The scopes a call gets (its entries' command scopes, then its plugin's
// global scope), or the refusal.
Result<std::vector<Scope>> check_command(const WindowGrant& grant, const std::string& plugin,
                                         const std::string& command, const CallOrigin& origin);

// Allowed when some allow pattern fits and no deny pattern does.
bool scopes_allow(const std::vector<Scope>& scopes, std::string_view value);

}  // namespace tamsorin::fw
