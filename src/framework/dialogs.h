#pragma once
// File and folder pickers. The dialog lives on the GTK thread; these calls
// block the calling pool thread until the user answers.
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

namespace tamsorin::fw {

enum class PickKind { Files, Folder };

// Chosen local paths (entries that are not local files are left out); empty
// when cancelled. Without a start folder the picker opens where the last
// choice was, else in the user's home. Refuses, with an empty answer, when called on the GTK
// thread, where waiting would hang the window.
std::vector<std::string> pick_blocking(PickKind kind, GtkWindow* parent, const std::string& start_folder = "");

}  // namespace tamsorin::fw
