#pragma once
// Inside the framework: the application's core and a window's own state, and
// the pieces each concept's file offers the others (replies, events, the page's
// calls, the scheme, navigation, drops, windows).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "framework/app.h"

namespace tamsorin::fw {

namespace detail {
template <class J>
std::string dump(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace detail

struct WindowImpl {
  Core* core = nullptr;
  WindowConfig config;
  GtkWindow* win = nullptr;
  WebKitWebView* view = nullptr;
  // event name -> listener ids the page registered
  std::map<std::string, std::set<uint64_t>> listeners;
  guint pending_leave = 0;
  bool drag_inside = false;
};

struct Core : std::enable_shared_from_this<Core> {
  AppContext ctx;
  std::vector<Plugin> plugins;
  SetupHook setup;
  CommandHandler handler;
  GtkApplication* gapp = nullptr;
  std::vector<std::shared_ptr<WindowImpl>> windows;  // GTK thread only
  std::atomic<GtkWindow*> main_window{nullptr};
  bool started = false;
  RunEventHandler on_event;

  std::mutex state_mu;
  std::map<std::type_index, std::shared_ptr<void>> managed;

  // Lives for the process: its detached workers may still run at the end.
  BlockingPool* pool = new BlockingPool();

  bool has_plugin(const std::string& name) const {
    for (const auto& p : plugins)
      if (p.name == name) return true;
    return false;
  }
  AppHandle handle() { return AppHandle(shared_from_this()); }
};

namespace detail {

// The page's promise for one call, answered once from any thread.
Reply make_reply(WebKitScriptMessageReply* reply, JSCValue* value, std::string cmd);

// The page's calls, as the bridge script sends them to the window's handler.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);
// A framework command ("plugin:NAME|COMMAND") the window's grant allows.
void run_framework_command(WindowImpl& w, const std::string& plugin, const std::string& command,
                           const std::vector<Scope>& scopes, const nlohmann::json& args, Reply reply);

// The embedded files under our own origin, registered once per process.
void register_scheme(Core& core);

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);

// Files dropped on the window reach the page as events.
void take_file_drops(WindowImpl& w, GtkWidget* win);

std::shared_ptr<WindowImpl> create_window(Core& core, const WindowConfig& cfg);

}  // namespace detail
}  // namespace tamsorin::fw
