// Navigation: the page stays on our own origin and opens no windows.
#include "framework/app_core.h"
#include "util/log.h"

namespace tamsorin::fw::detail {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  const std::string origin = std::string(kOrigin) + "/";
  const bool ours = uri && std::string_view(uri).substr(0, origin.size()) == origin;
  // No new windows, and the page never leaves our origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !ours) {
    log::framework().warn("navigation to {} refused", uri ? uri : "(none)");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

}  // namespace tamsorin::fw::detail
