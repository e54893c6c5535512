// The framework's own commands ("plugin:NAME|COMMAND"): event listeners, the
// opener, message dialogs, the application's and the window's facts.
#include "framework/app_core.h"
#include "framework/opener.h"

namespace tamsorin::fw::detail {

namespace {

// Arguments that are not an object end up here as missing too, since find then gives end().
Result<std::string> string_arg(const nlohmann::json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return Error(std::string("missing or invalid argument `") + name + "`");
  return it->get<std::string>();
}

// Accepts only what the JSON parser stored as unsigned: 7 passes, while -7, 7.0 and "7" are
// refused.
Result<uint64_t> id_arg(const nlohmann::json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_number_unsigned())
    return Error(std::string("missing or invalid argument `") + name + "`");
  return it->get<uint64_t>();
}

// The response code is ignored, so closing the dialog answers the page just as OK does. This
// handler owns the heap copy of the reply made when the dialog was opened.
void on_message_dialog(GtkDialog* d, gint, gpointer data) {
  auto* reply = static_cast<Reply*>(data);
  (*reply)(nlohmann::json(nullptr));
  delete reply;
  gtk_widget_destroy(GTK_WIDGET(d));
}

}  // namespace

// Each branch answers through reply, at once or later from a pool task or a dialog's signal. The
// scopes are consulted for the opener alone; every other command relies on the caller having
// settled that the page may call it.
void run_framework_command(WindowImpl& w, const std::string& plugin, const std::string& command,
                           const std::vector<Scope>& scopes, const nlohmann::json& args, Reply reply) {
  Core& core = *w.core;
  const std::string key = plugin + "|" + command;
  if (key == "event|listen") {
    auto event = string_arg(args, "event");
    auto id = id_arg(args, "handler");
    if (!event) return reply(event.take_error());
    if (!id) return reply(id.take_error());
    // The same test as in emit_text, so no listener is kept for a name that could not be emitted.
    if (!valid_event_name(*event)) return reply(Error("invalid event name"));
    w.listeners[*event].insert(*id);
    // The page gets its own handler id back, and passes it as "eventId" to unlisten.
    return reply(nlohmann::json(*id));
  }
  if (key == "event|unlisten") {
    auto event = string_arg(args, "event");
    auto id = id_arg(args, "eventId");
    if (!event) return reply(event.take_error());
    if (!id) return reply(id.take_error());
    // An unknown event or id is no error; the answer is null either way.
    if (auto it = w.listeners.find(*event); it != w.listeners.end()) it->second.erase(*id);
    return reply(nlohmann::json(nullptr));
  }
  if (key == "event|emit") {
    auto event = string_arg(args, "event");
    if (!event) return reply(event.take_error());
    // value() throws on anything but an object, but string_arg has by now found a member in args,
    // so it is one. A missing payload is sent as null.
    auto st = core.handle().emit(*event, args.value("payload", nlohmann::json(nullptr)));
    return reply(st ? Result<nlohmann::json>(nlohmann::json(nullptr)) : Result<nlohmann::json>(st.take_error()));
  }
  if (key == "opener|open_url") {
    auto url = string_arg(args, "url");
    if (!url) return reply(url.take_error());
    if (!scopes_allow(scopes, *url)) return reply(Error("Not allowed to open url " + *url));
    // Opening may block, so it runs on the pool. The task holds its own copies of the address and
    // the reply, as this call returns first; the reply brings the answer back to the GTK thread
    // itself.
    core.pool->spawn([u = *url, reply] {
      auto st = open_uri(u);
      reply(st ? Result<nlohmann::json>(nlohmann::json(nullptr)) : Result<nlohmann::json>(st.take_error()));
    });
    return;
  }
  if (key == "dialog|message") {
    auto text = string_arg(args, "message");
    if (!text) return reply(text.take_error());
    GtkWidget* d =
        gtk_message_dialog_new(w.win, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text->c_str());
    if (auto it = args.find("title"); it != args.end() && it->is_string())
      gtk_window_set_title(GTK_WINDOW(d), it->get<std::string>().c_str());
    // The dialog is shown without waiting, so the reply moves to the heap to outlive this call
    // until the user responds.
    g_signal_connect(d, "response", G_CALLBACK(on_message_dialog), new Reply(std::move(reply)));
    gtk_widget_show(d);
    return;
  }
  if (key == "app|name") return reply(nlohmann::json(core.ctx.product_name));
  if (key == "app|version") return reply(nlohmann::json(core.ctx.version));
  if (key == "app|identifier") return reply(nlohmann::json(core.ctx.identifier));
  if (key == "window|title")
    return reply(nlohmann::json(gtk_window_get_title(w.win) ? gtk_window_get_title(w.win) : ""));
  if (key == "window|inner_size") {
    int width = 0, height = 0;
    // GTK counts in logical pixels: a window of 800 by 600 on a display scaled by 2 still reports
    // 800 by 600.
    gtk_window_get_size(w.win, &width, &height);
    return reply(nlohmann::json{{"width", width}, {"height", height}});
  }
  reply(Error("command " + key + " not found"));
}

}  // namespace tamsorin::fw::detail
