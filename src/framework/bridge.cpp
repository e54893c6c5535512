// The page's calls: each message from the bridge script is checked and goes to
// a framework command or to the program's own handler.
#include "framework/app_core.h"
#include "framework/byte_names.h"
#include "util/log.h"

namespace tamsorin::fw::detail {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

bool is_local(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  const std::string origin = std::string(kOrigin) + "/";
  return uri && std::string_view(uri).substr(0, origin.size()) == origin;
}

}  // namespace

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  char* text = jsc_value_to_json(value, 0);
  nlohmann::json msg = parse_page_json(text ? text : "");
  g_free(text);
  const bool named = msg.is_object() && msg.contains("cmd") && msg["cmd"].is_string();
  Reply answer = make_reply(reply, value, named ? msg["cmd"].get<std::string>() : "(unnamed)");
  if (!named) {
    answer(Error("invalid bridge message"));
    return TRUE;
  }
  const std::string cmd = msg["cmd"].get<std::string>();
  nlohmann::json args = msg.value("args", nlohmann::json::object());
  if (!args.is_object()) {
    answer(Error("command arguments must be an object"));
    return TRUE;
  }
  const bool local = is_local(w->view);
  if (cmd.rfind(kPluginPrefix, 0) == 0) {
    std::string rest = cmd.substr(kPluginPrefix.size());
    size_t bar = rest.find('|');
    if (bar == std::string::npos) {
      answer(Error("invalid plugin command " + cmd));
      return TRUE;
    }
    std::string plugin = rest.substr(0, bar), command = rest.substr(bar + 1);
    if ((plugin == "opener" || plugin == "dialog") && !w->core->has_plugin(plugin)) {
      answer(Error("plugin " + plugin + " not found"));
      return TRUE;
    }
    auto scopes = check_command(w->core->ctx.grant, plugin, command, CallOrigin{w->config.label, local});
    if (!scopes) {
      answer(scopes.take_error());
      return TRUE;
    }
    run_framework_command(*w, plugin, command, *scopes, args, std::move(answer));
    return TRUE;
  }
  // The program's own commands are for our own page only.
  if (!local) {
    answer(Error("calls from this page are not allowed"));
    return TRUE;
  }
  if (!w->core->handler) {
    answer(Error("command " + cmd + " not found"));
    return TRUE;
  }
  try {
    w->core->handler(w->core->handle(), cmd, args, std::move(answer));
  } catch (const std::exception& e) {
    log::framework().error("command {} failed: {}", cmd, e.what());
  }
  return TRUE;
}

}  // namespace tamsorin::fw::detail
