/*
 * Shows a GTK file chooser on behalf of another thread, which sleeps until the user answers. The
 * request is passed to the GTK main context, where the dialog is built and shown; its response
 * handler collects the paths and fulfils a promise, and that wakes the caller.
 */
#include "framework/dialogs.h"

#include <future>

#include "framework/app.h"
#include "util/log.h"

namespace tamsorin::fw {
namespace {

constexpr const char* kFilesTitle = "Choose files";
constexpr const char* kFolderTitle = "Choose a folder";

// Where the last picker's choice was, so that the next starts there rather
// than on an empty "Recent" view. GTK thread only.
std::string& last_folder() {
  // Held by a pointer that is never deleted, so no destructor runs on it at exit.
  static std::string* folder = new std::string();
  return *folder;
}

// Lives on the stack of pick_blocking and is only borrowed by the two callbacks, which stays valid
// because that call waits for `done`.
struct Pick {
  PickKind kind;
  GtkWindow* parent;
  std::string start;
  std::promise<std::vector<std::string>> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pick = static_cast<Pick*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      char* p = g_file_get_path(G_FILE(f->data));
      if (p) {
        paths.emplace_back(p);
        g_free(p);
      }
    }
    g_slist_free_full(files, g_object_unref);
    // Cancelling leaves the remembered folder alone. The parent is stored for both kinds: choosing
    // "/a/b.txt" or the folder "/a/b" makes the next picker start in "/a".
    if (!paths.empty()) {
      gchar* parent = g_path_get_dirname(paths.front().c_str());
      last_folder() = parent;
      g_free(parent);
    }
  }
  g_object_unref(dialog);
  // Must be the last use of pick: once the value is set, the waiting thread may return and its
  // stack frame is gone.
  pick->done.set_value(std::move(paths));
}

gboolean show_pick(gpointer data) {
  auto* pick = static_cast<Pick*>(data);
  if (!on_gtk_thread()) return G_SOURCE_REMOVE;  // the loop has ended: the process is on its way out
  const bool folder = pick->kind == PickKind::Folder;
  GtkFileChooserNative* d = gtk_file_chooser_native_new(
      folder ? kFolderTitle : kFilesTitle, pick->parent,
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), !folder);
  // The last branch is a temporary, so the whole expression yields a copy, and the reference keeps
  // that copy alive to the end of the function.
  const std::string& start = !pick->start.empty()     ? pick->start
                             : !last_folder().empty() ? last_folder()
                                                      : std::string();
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), start.empty() ? g_get_home_dir() : start.c_str());
  if (pick->parent) gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
  g_signal_connect(d, "response", G_CALLBACK(on_response), pick);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  return G_SOURCE_REMOVE;
}

}  // namespace

std::vector<std::string> pick_blocking(PickKind kind, GtkWindow* parent, const std::string& start_folder) {
  if (on_gtk_thread()) {
    log::framework().error("a dialog was asked for on the window's thread; refused");
    return {};
  }
  Pick pick{kind, parent, start_folder, {}};
  auto answer = pick.done.get_future();
  g_main_context_invoke(nullptr, show_pick, &pick);
  return answer.get();
}

}  // namespace tamsorin::fw
