// Windows: a window from its configuration, holding the web view with the
// bridge scripts, and the Window handle the program gets.
#include "framework/app_core.h"
#include "util/log.h"

namespace tamsorin::fw {

namespace detail {

namespace {

constexpr const char* kHandlerName = "tamsorin";

GList* icon_list(const std::vector<IconImage>& images) {
  GList* list = nullptr;
  for (const auto& img : images) {
    // The pixbuf reads rows of width * 4 bytes, so the buffer must match exactly: 32 x 32 needs
    // 4096 bytes. The size_t cast keeps the product from overflowing int.
    if (img.width <= 0 || img.height <= 0 || img.rgba.size() != size_t(img.width) * img.height * 4) continue;
    // g_bytes_new copies the pixels and the pixbuf holds its own reference, so the list does not
    // depend on the images staying alive.
    GBytes* b = g_bytes_new(img.rgba.data(), img.rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height, img.width * 4);
    g_bytes_unref(b);
    list = g_list_append(list, pb);
  }
  return list;
}

}  // namespace

// Scripts, message handler and signal handlers are attached before the page load is requested, so
// the first document already has them. The handlers get a raw WindowImpl pointer, which keeps
// nothing alive: the returned object must outlive their use.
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
    // A side left unset becomes 0: a minimum width of 400 alone gives 400 x 0.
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
      // Injected at document start, ahead of the page's own scripts, and into the top frame only,
      // so embedded frames do not get these scripts.
      WebKitUserScript* s = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, s);
      webkit_user_script_unref(s);
    }
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_bridge_message), w.get());

  // The content manager can only be given at construction. The context must be the default one,
  // where register_scheme installed the handler for the address loaded below.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                            "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  w->view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!cfg.gpu_compositing)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (log::framework().should_log(spdlog::level::debug))
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  // A new document (a reload) starts with no listeners: the old page's are gone.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                     // Commit is when the new document replaces the old one; a load that fails
                     // earlier leaves the listeners in place.
                     if (e == WEBKIT_LOAD_COMMITTED) static_cast<WindowImpl*>(data)->listeners.clear();
                   }),
                   w.get());

  // Drops are taken by the window, so WebKit never navigates to a dropped file.
  gtk_drag_dest_unset(GTK_WIDGET(view));
  if (cfg.file_drop) take_file_drops(*w, win);

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  std::string page = cfg.page;
  // Keeps a single slash after the origin: "/index.html" and "index.html" give the same address,
  // and an empty page loads the origin's root.
  if (!page.empty() && page.front() == '/') page.erase(0, 1);
  webkit_web_view_load_uri(view, (std::string(kOrigin) + "/" + page).c_str());
  gtk_widget_show_all(win);
  // Showing everything first marks the web view visible, so a later show() on the top window is
  // enough to reveal it.
  if (!cfg.visible) gtk_widget_hide(win);
  // Presenting would show a hidden window, so focus counts only for a visible one.
  if (cfg.visible && cfg.focus) gtk_window_present(w->win);
  return w;
}

}  // namespace detail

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
// Presenting also restores a minimized window and shows a hidden one, besides asking for focus.
Status Window::set_focus() const {
  if (!impl_->win) return Error("window is gone");
  gtk_window_present(impl_->win);
  return {};
}

}  // namespace tamsorin::fw
