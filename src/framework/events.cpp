// Events: raised from any thread, delivered on the GTK thread to the listeners
// each window's page registered.
#include <cctype>

#include "framework/app_core.h"

namespace tamsorin::fw {

namespace {

using detail::dump;

// The weak pointer keeps a queued event from holding the core alive; if the core is gone by
// delivery, the event is dropped.
struct EmitPost {
  std::weak_ptr<Core> core;
  std::string event, payload;
};

void deliver(WindowImpl& w, const std::string& event, const std::string& payload) {
  auto it = w.listeners.find(event);
  // An entry can be present but empty, since unlisten erases ids and leaves the event's key in
  // place.
  if (it == w.listeners.end() || it->second.empty() || !w.view) return;
  nlohmann::json ids = nlohmann::json::array();
  for (auto id : it->second) ids.push_back(id);
  // Values travel as arguments: no page text is ever built from the data.
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "name", "s", event.c_str());
  g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
  g_variant_dict_insert(&dict, "ids", "s", dump(ids).c_str());
  webkit_web_view_call_async_javascript_function(
      w.view, "window.__tamsorin_emit(name, JSON.parse(payload), JSON.parse(ids));", -1, g_variant_dict_end(&dict),
      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Runs once per post and reaches all windows; the post itself is freed by the destroy callback
// given in emit_text, also on the early return.
gboolean emit_on_gtk(gpointer data) {
  auto* post = static_cast<EmitPost*>(data);
  // g_main_context_invoke_full may run this directly on the calling thread when no thread owns the
  // main context, and the web views must not be touched from there.
  if (!on_gtk_thread()) return G_SOURCE_REMOVE;
  if (auto core = post->core.lock())
    for (auto& w : core->windows) deliver(*w, post->event, post->payload);
  return G_SOURCE_REMOVE;
}

}  // namespace

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  // Taken as unsigned char because isalnum is undefined for negative values. "drag-drop" passes,
  // "drag drop" does not.
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

Status AppHandle::emit(const std::string& event, const nlohmann::json& payload) const {
  return emit_text(event, dump(payload));
}

Status AppHandle::emit(const std::string& event, const nlohmann::ordered_json& payload) const {
  return emit_text(event, dump(payload));
}

// The payload must already be JSON text: it is not checked here, and the page parses it. Success
// means the event was handed over, not that a listener got it. Called on the thread that owns the
// main context, it delivers before returning.
Status AppHandle::emit_text(const std::string& event, std::string payload_json) const {
  if (!valid_event_name(event)) return Error("invalid event name");
  auto* post = new EmitPost{core_, event, std::move(payload_json)};
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, emit_on_gtk, post,
                             [](gpointer d) { delete static_cast<EmitPost*>(d); });
  return {};
}

}  // namespace tamsorin::fw
