#include "framework/app.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "framework/appearance.h"
#include "framework/byte_names.h"
#include "framework/fonts.h"
#include "framework/opener.h"
#include "framework/page_request.h"
#include "util/log.h"

namespace tamsorin::fw {

namespace {
constexpr const char* kHandlerName = "tamsorin";
std::atomic<std::thread::id> g_gtk_thread{};
constexpr std::string_view kPluginPrefix = "plugin:";

template <class J>
std::string dump(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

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

namespace {

// ---- replies -------------------------------------------------------------

// The page's promise for one call; answered on the GTK thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::atomic<bool> done{false};
  std::string cmd;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), js(c) {
    g_object_ref(js);
  }
  // WebKit's objects are let go on the GTK thread only; elsewhere (the process
  // is ending) they are left to the process's end.
  void release() {
    if (!on_gtk_thread()) return;
    if (reply) webkit_script_message_reply_unref(reply);
    if (js) g_object_unref(js);
    reply = nullptr;
    js = nullptr;
  }
  ~PendingReply() { release(); }
};

struct ReplyPost {
  std::shared_ptr<PendingReply> pending;
  std::string envelope;
};

gboolean finish_reply(gpointer data) {
  auto* post = static_cast<ReplyPost*>(data);
  if (!on_gtk_thread()) return G_SOURCE_REMOVE;
  // The envelope goes over as its JSON text, which the bridge script parses:
  // an object handed over as a value reaches the page with its members in
  // an order of WebKit's own.
  JSCValue* v = jsc_value_new_string(post->pending->js, post->envelope.c_str());
  webkit_script_message_reply_return_value(post->pending->reply, v);
  g_object_unref(v);
  // Copies of the reply function may be dropped on other threads later.
  post->pending->release();
  return G_SOURCE_REMOVE;
}

void post_reply(const std::shared_ptr<PendingReply>& pending, const Result<nlohmann::ordered_json>& r) {
  if (pending->done.exchange(true)) return;
  if (r.ok())
    log::framework().debug("reply to {}: ok", pending->cmd);
  else
    log::framework().debug("reply to {}: error: {}", pending->cmd, r.error().message());
  nlohmann::ordered_json env = r.ok() ? nlohmann::ordered_json{{"ok", true}, {"v", r.value()}}
                                      : nlohmann::ordered_json{{"ok", false}, {"e", r.error().message()}};
  auto* post = new ReplyPost{pending, dump(env)};
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, finish_reply, post,
                             [](gpointer d) { delete static_cast<ReplyPost*>(d); });
}

Reply make_reply(WebKitScriptMessageReply* reply, JSCValue* value, std::string cmd) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  pending->cmd = std::move(cmd);
  // A handler that drops its reply unanswered still settles the page's promise.
  struct Guard {
    std::shared_ptr<PendingReply> p;
    ~Guard() {
      if (p && !p->done.load()) post_reply(p, Error("the command gave no reply"));
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->p = std::move(pending);
  return [guard](Result<nlohmann::ordered_json> r) { post_reply(guard->p, r); };
}

// ---- events --------------------------------------------------------------

struct EmitPost {
  std::weak_ptr<Core> core;
  std::string event, payload;
};

void deliver(WindowImpl& w, const std::string& event, const std::string& payload) {
  auto it = w.listeners.find(event);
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

gboolean emit_on_gtk(gpointer data) {
  auto* post = static_cast<EmitPost*>(data);
  if (!on_gtk_thread()) return G_SOURCE_REMOVE;
  if (auto core = post->core.lock())
    for (auto& w : core->windows) deliver(*w, post->event, post->payload);
  return G_SOURCE_REMOVE;
}

// ---- framework commands --------------------------------------------------

Result<std::string> string_arg(const nlohmann::json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return Error(std::string("missing or invalid argument `") + name + "`");
  return it->get<std::string>();
}

Result<uint64_t> id_arg(const nlohmann::json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_number_unsigned())
    return Error(std::string("missing or invalid argument `") + name + "`");
  return it->get<uint64_t>();
}

void on_message_dialog(GtkDialog* d, gint, gpointer data) {
  auto* reply = static_cast<Reply*>(data);
  (*reply)(nlohmann::json(nullptr));
  delete reply;
  gtk_widget_destroy(GTK_WIDGET(d));
}

void run_framework_command(WindowImpl& w, const std::string& plugin, const std::string& command,
                           const std::vector<Scope>& scopes, const nlohmann::json& args, Reply reply) {
  Core& core = *w.core;
  const std::string key = plugin + "|" + command;
  if (key == "event|listen") {
    auto event = string_arg(args, "event");
    auto id = id_arg(args, "handler");
    if (!event) return reply(event.take_error());
    if (!id) return reply(id.take_error());
    if (!valid_event_name(*event)) return reply(Error("invalid event name"));
    w.listeners[*event].insert(*id);
    return reply(nlohmann::json(*id));
  }
  if (key == "event|unlisten") {
    auto event = string_arg(args, "event");
    auto id = id_arg(args, "eventId");
    if (!event) return reply(event.take_error());
    if (!id) return reply(id.take_error());
    if (auto it = w.listeners.find(*event); it != w.listeners.end()) it->second.erase(*id);
    return reply(nlohmann::json(nullptr));
  }
  if (key == "event|emit") {
    auto event = string_arg(args, "event");
    if (!event) return reply(event.take_error());
    auto st = core.handle().emit(*event, args.value("payload", nlohmann::json(nullptr)));
    return reply(st ? Result<nlohmann::json>(nlohmann::json(nullptr)) : Result<nlohmann::json>(st.take_error()));
  }
  if (key == "opener|open_url") {
    auto url = string_arg(args, "url");
    if (!url) return reply(url.take_error());
    if (!scopes_allow(scopes, *url)) return reply(Error("Not allowed to open url " + *url));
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
    gtk_window_get_size(w.win, &width, &height);
    return reply(nlohmann::json{{"width", width}, {"height", height}});
  }
  reply(Error("command " + key + " not found"));
}

bool is_local(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  const std::string origin = std::string(kOrigin) + "/";
  return uri && std::string_view(uri).substr(0, origin.size()) == origin;
}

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
  if (auto st = restore_path_bytes(args); !st) {
    answer(st.take_error());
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

// ---- the custom scheme ---------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<Core*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string origin = std::string(kOrigin) + "/";
  if (!uri || std::string_view(uri).substr(0, origin.size()) != origin || !core->ctx.assets) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  PageResponse page = resolve_page_request(*core->ctx.assets, path ? path : "", core->ctx.csp);
  log::framework().debug("serving {} as {} ({} {}, {} bytes)", path ? path : "", page.key, page.status, page.mime,
                         page.body.size());
  auto* body = new std::string(std::move(page.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, page.status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, page.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (page.csp) soup_message_headers_append(headers, "Content-Security-Policy", page.csp->c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- navigation ----------------------------------------------------------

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

// ---- file drops ----------------------------------------------------------

void emit_from(WindowImpl& w, const char* event, nlohmann::json payload) {
  (void)w.core->handle().emit(event, payload);
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (w->pending_leave) {
    g_source_remove(w->pending_leave);
    w->pending_leave = 0;
  }
  if (!w->drag_inside) {
    w->drag_inside = true;
    emit_from(*w, "drag-enter", nlohmann::json{{"paths", nlohmann::json::array()}});
  }
  return FALSE;
}

gboolean fire_leave(gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  w->pending_leave = 0;
  if (w->drag_inside) {
    w->drag_inside = false;
    emit_from(*w, "drag-leave", nullptr);
  }
  return G_SOURCE_REMOVE;
}

// GTK sends a leave just before every drop: wait a turn so that a drop can
// cancel it.
void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (!w->pending_leave) w->pending_leave = g_idle_add(fire_leave, w);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (w->pending_leave) {
    g_source_remove(w->pending_leave);
    w->pending_leave = 0;
  }
  return FALSE;
}

void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* sel, guint, guint, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  // Written by hand: a name that is not UTF-8 keeps its bytes.
  std::string paths;
  if (gchar** uris = gtk_selection_data_get_uris(sel)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* p = g_filename_from_uri(*u, nullptr, nullptr)) {
        if (!paths.empty()) paths += ',';
        paths += json_string_keeping_bytes(p);
        g_free(p);
      }
    }
    g_strfreev(uris);
  }
  w->drag_inside = false;
  (void)w->core->handle().emit_text("drag-drop", "{\"paths\":[" + paths + "]}");
}

// ---- windows -------------------------------------------------------------

GList* icon_list(const std::vector<IconImage>& images) {
  GList* list = nullptr;
  for (const auto& img : images) {
    if (img.width <= 0 || img.height <= 0 || img.rgba.size() != size_t(img.width) * img.height * 4) continue;
    GBytes* b = g_bytes_new(img.rgba.data(), img.rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height, img.width * 4);
    g_bytes_unref(b);
    list = g_list_append(list, pb);
  }
  return list;
}

std::shared_ptr<WindowImpl> create_window(Core& core, const WindowConfig& cfg) {
  auto w = std::make_shared<WindowImpl>();
  w->core = &core;
  w->config = cfg;
  GtkWidget* win = gtk_application_window_new(core.gapp);
  w->win = GTK_WINDOW(win);
  gtk_window_set_title(w->win, cfg.title.c_str());
  gtk_window_set_default_size(w->win, cfg.width, cfg.height);
  if (cfg.min_width || cfg.min_height) {
    GdkGeometry g{};
    g.min_width = cfg.min_width.value_or(0);
    g.min_height = cfg.min_height.value_or(0);
    gtk_window_set_geometry_hints(w->win, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (cfg.center) gtk_window_set_position(w->win, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(w->win, cfg.resizable);
  gtk_window_set_decorated(w->win, cfg.decorations);
  gtk_window_set_deletable(w->win, cfg.closable);
  gtk_window_set_accept_focus(w->win, TRUE);
  if (GList* icons = icon_list(core.ctx.default_window_icon)) {
    gtk_window_set_icon_list(w->win, icons);
    g_list_free_full(icons, g_object_unref);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (core.ctx.global_bridge) {
    for (const auto& src : core.ctx.bridge_scripts) {
      WebKitUserScript* s = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, s);
      webkit_user_script_unref(s);
    }
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_bridge_message), w.get());

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                            "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  w->view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (log::framework().should_log(spdlog::level::debug))
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  // A new document (a reload) starts with no listeners: the old page's are gone.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                     if (e == WEBKIT_LOAD_COMMITTED) static_cast<WindowImpl*>(data)->listeners.clear();
                   }),
                   w.get());

  // Drops are taken by the window, so WebKit never navigates to a dropped file.
  gtk_drag_dest_unset(GTK_WIDGET(view));
  if (cfg.file_drop) {
    static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_dest_set(win, GTK_DEST_DEFAULT_ALL, targets, 1, GDK_ACTION_COPY);
    g_signal_connect(win, "drag-motion", G_CALLBACK(on_drag_motion), w.get());
    g_signal_connect(win, "drag-leave", G_CALLBACK(on_drag_leave), w.get());
    g_signal_connect(win, "drag-drop", G_CALLBACK(on_drag_drop), w.get());
    g_signal_connect(win, "drag-data-received", G_CALLBACK(on_drag_data), w.get());
  }

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  std::string page = cfg.page;
  if (!page.empty() && page.front() == '/') page.erase(0, 1);
  webkit_web_view_load_uri(view, (std::string(kOrigin) + "/" + page).c_str());
  gtk_widget_show_all(win);
  if (!cfg.visible) gtk_widget_hide(win);
  if (cfg.visible && cfg.focus) gtk_window_present(w->win);
  return w;
}

void register_scheme(Core& core) {
  static bool done = false;  // WebKit allows one registration per scheme per process
  if (done) return;
  done = true;
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, kScheme, on_scheme_request, &core, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
}

[[noreturn]] void fail_start(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

void start_primary(Core& core) {
  core.started = true;
  follow_color_scheme();
  register_scheme(core);
  for (const auto& cfg : core.ctx.windows) {
    auto w = create_window(core, cfg);
    if (!core.main_window.load()) core.main_window = w->win;
    core.windows.push_back(std::move(w));
  }
  if (core.setup) {
    Status st = Status{};
    try {
      st = core.setup(core.handle());
    } catch (const std::exception& e) {
      st = Error(e.what());
    }
    if (!st) fail_start("error while running the set-up hook: " + st.error().full());
  }
  if (core.on_event) core.on_event(core.handle(), RunEvent::Ready);
}

int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (!g_application_command_line_get_is_remote(cl)) {
    if (!core->started) start_primary(*core);
    return 0;
  }
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cl);
  for (const auto& p : core->plugins)
    if (p.second_start) p.second_start(core->handle(), args, cwd ? cwd : "");
  return 0;
}

}  // namespace

bool on_gtk_thread() {
  const auto id = g_gtk_thread.load();
  return id != std::thread::id() && id == std::this_thread::get_id();
}

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

Plugin single_instance_plugin(SecondStart on_second_start) {
  return Plugin{"single-instance", std::move(on_second_start)};
}
Plugin opener_plugin() { return Plugin{"opener", {}}; }
Plugin dialog_plugin() { return Plugin{"dialog", {}}; }

// ---- Window --------------------------------------------------------------

const std::string& Window::label() const { return impl_->config.label; }
GtkWindow* Window::gtk() const { return impl_->win; }

Status Window::unminimize() const {
  if (!impl_->win) return Error("window is gone");
  gtk_window_deiconify(impl_->win);
  return {};
}
Status Window::show() const {
  if (!impl_->win) return Error("window is gone");
  gtk_widget_show(GTK_WIDGET(impl_->win));
  return {};
}
Status Window::set_focus() const {
  if (!impl_->win) return Error("window is gone");
  gtk_window_present(impl_->win);
  return {};
}

// ---- AppHandle -----------------------------------------------------------

Status AppHandle::emit(const std::string& event, const nlohmann::json& payload) const {
  return emit_text(event, dump(payload));
}

Status AppHandle::emit(const std::string& event, const nlohmann::ordered_json& payload) const {
  return emit_text(event, dump(payload));
}

Status AppHandle::emit_text(const std::string& event, std::string payload_json) const {
  if (!valid_event_name(event)) return Error("invalid event name");
  auto* post = new EmitPost{core_, event, std::move(payload_json)};
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, emit_on_gtk, post,
                             [](gpointer d) { delete static_cast<EmitPost*>(d); });
  return {};
}

std::optional<Window> AppHandle::get_window(const std::string& label) const {
  for (const auto& w : core_->windows)
    if (w->config.label == label) return Window(w);
  return std::nullopt;
}

bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lk(core_->state_mu);
  return core_->managed.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
  std::lock_guard lk(core_->state_mu);
  auto it = core_->managed.find(type);
  return it == core_->managed.end() ? nullptr : it->second;
}

BlockingPool& AppHandle::pool() const { return *core_->pool; }
const AppContext& AppHandle::context() const { return core_->ctx; }

std::vector<std::string> AppHandle::pick(PickKind kind, const std::string& start_folder) const {
  if (!core_->has_plugin("dialog")) {
    log::framework().error("dialog plug-in not installed");
    return {};
  }
  return pick_blocking(kind, core_->main_window.load(), start_folder);
}

// ---- Builder and App -----------------------------------------------------

Builder::Builder() : core_(std::make_shared<Core>()) {}
Builder& Builder::plugin(Plugin p) {
  core_->plugins.push_back(std::move(p));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  core_->handler = std::move(handler);
  return *this;
}

Result<App> Builder::build(AppContext context) {
  if (context.identifier.empty() || !g_application_id_is_valid(context.identifier.c_str()))
    return Error("invalid application identifier \"" + context.identifier + "\"");
  if (context.windows.empty()) return Error("no window configured");
  if (!context.assets) return Error("no embedded files");
  core_->ctx = std::move(context);
  const bool unique = core_->has_plugin("single-instance");
  auto flags =
      static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | (unique ? 0 : G_APPLICATION_NON_UNIQUE));
  core_->gapp = gtk_application_new(core_->ctx.identifier.c_str(), flags);
  if (!core_->gapp) return Error("cannot create the application");
  g_signal_connect(core_->gapp, "command-line", G_CALLBACK(on_command_line), core_.get());
  return App(core_);
}

AppHandle App::handle() const { return AppHandle(core_); }

void App::run(RunEventHandler on_event, int argc, char** argv) {
  core_->on_event = on_event;
  if (core_->ctx.assets) share_page_fonts(*core_->ctx.assets);
  g_gtk_thread = std::this_thread::get_id();
  int status = g_application_run(G_APPLICATION(core_->gapp), argc, argv);
  g_gtk_thread = std::thread::id();
  if (on_event) {
    try {
      on_event(handle(), RunEvent::Exit);
    } catch (const std::exception& e) {
      log::framework().error("exit handler failed: {}", e.what());
    }
  }
  // Detached threads of the core still run: end at once, without static
  // destructors racing them.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace tamsorin::fw
