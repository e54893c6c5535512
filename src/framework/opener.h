#pragma once
// Opening files, folders and addresses with their default handlers, and
// showing an item in the file manager. Argument lists only, never a shell.
// Safe from any thread.
#include <string>

#include "util/result.h"

namespace tamsorin::fw {

Status open_uri(const std::string& uri);
// A local file or folder, by path.
Status open_path(const std::string& path);
// Asks the file manager to show the item selected; when no file manager
// answers on the session bus, opens the folder that holds it.
Status reveal_item(const std::string& path);

}  // namespace tamsorin::fw
