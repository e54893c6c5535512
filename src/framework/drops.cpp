// File drops: the window takes dropped files and tells the page as events.
#include "framework/app_core.h"
#include "framework/byte_names.h"

namespace tamsorin::fw::detail {

namespace {

// The event leaves through the application's handle, so listeners in every window's page get it,
// not only those in the window under the pointer.
void emit_from(WindowImpl& w, const char* event, nlohmann::json payload) {
  (void)w.core->handle().emit(event, payload);
}

// GTK calls this again and again while the pointer moves; drag_inside lets just the first call
// raise "drag-enter". A motion that follows a leave cancels the queued fire_leave, so the page
// sees neither a leave nor a second enter.
gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (w->pending_leave) {
    g_source_remove(w->pending_leave);
    w->pending_leave = 0;
  }
  if (!w->drag_inside) {
    w->drag_inside = true;
    // The list is empty because the file names arrive only with the drop, in on_drag_data.
    emit_from(*w, "drag-enter", nlohmann::json{{"paths", nlohmann::json::array()}});
  }
  return FALSE;
}

gboolean fire_leave(gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  // Cleared because the source ends with this call; a later g_source_remove must not get its id.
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

// Only cancels the queued leave; drag_inside stays set until on_drag_data ends the drag.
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
  // Null when the data holds no URIs; the page then still gets "drag-drop", with an empty list.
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
  // No "drag-leave" follows a drop: for the page, "drag-drop" itself ends the drag.
  w->drag_inside = false;
  (void)w->core->handle().emit_text("drag-drop", "{\"paths\":[" + paths + "]}");
}

}  // namespace

void take_file_drops(WindowImpl& w, GtkWidget* win) {
  static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  // With GTK_DEST_DEFAULT_ALL GTK itself requests the data and finishes the drag, so the handlers
  // above do neither.
  gtk_drag_dest_set(win, GTK_DEST_DEFAULT_ALL, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(win, "drag-motion", G_CALLBACK(on_drag_motion), &w);
  g_signal_connect(win, "drag-leave", G_CALLBACK(on_drag_leave), &w);
  g_signal_connect(win, "drag-drop", G_CALLBACK(on_drag_drop), &w);
  g_signal_connect(win, "drag-data-received", G_CALLBACK(on_drag_data), &w);
}

}  // namespace tamsorin::fw::detail
