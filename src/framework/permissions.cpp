/*
 * Decides whether a page may call a plugin command, and whether a value lies within the scopes
 * granted to that call. check_command turns a grant and the call's origin into a list of scopes,
 * and scopes_allow tests a value against such a list. Both rely on glob_match, and nothing is kept
 * between calls.
 */
#include "framework/permissions.h"

#include <algorithm>

namespace tamsorin::fw {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear enough for short patterns.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The last star takes one more character and matching resumes behind it: "*bc" on "abbc"
      // fails at the second b, then succeeds from there.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<std::vector<Scope>> check_command(const WindowGrant& grant, const std::string& plugin,
                                         const std::string& command, const CallOrigin& origin) {
  const std::string key = plugin + "|" + command;
  const Error refused(plugin + "." + command + " not allowed on window \"" + origin.window + "\"");
  // A denial beats every allowed entry and is compared exactly, without globs.
  if (std::find(grant.denied.begin(), grant.denied.end(), key) != grant.denied.end()) return refused;
  auto it = grant.allowed.find(key);
  if (it == grant.allowed.end()) return refused;
  std::vector<Scope> scopes;
  bool matched = false;
  for (const auto& e : it->second) {
    if (e.local && !origin.local) continue;
    bool window_ok = std::any_of(e.windows.begin(), e.windows.end(),
                                 [&](const std::string& w) { return glob_match(w, origin.window); });
    if (!window_ok) continue;
    // Kept apart from the scopes, since an entry without a scope still permits the call; the list
    // returned may then be empty, and scopes_allow refuses every value for it.
    matched = true;
    if (e.scope_id) {
      if (auto s = grant.command_scopes.find(*e.scope_id); s != grant.command_scopes.end()) scopes.push_back(s->second);
    }
  }
  if (!matched) return refused;
  if (auto g = grant.global_scopes.find(plugin); g != grant.global_scopes.end()) scopes.push_back(g->second);
  return scopes;
}

bool scopes_allow(const std::vector<Scope>& scopes, std::string_view value) {
  bool allowed = false;
  for (const auto& s : scopes) {
    for (const auto& d : s.deny)
      if (glob_match(d, value)) return false;
    for (const auto& a : s.allow)
      if (glob_match(a, value)) allowed = true;
  }
  return allowed;
}

}  // namespace tamsorin::fw
