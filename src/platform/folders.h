#pragma once
// The user's folders, in their Linux form.
#include <filesystem>
#include <optional>

namespace tamsorin {

// Roaming application data: $XDG_CONFIG_HOME, else ~/.config. None when
// neither can be found.
std::optional<std::filesystem::path> app_data_dir();

// The XDG download folder: $XDG_DOWNLOAD_DIR, else DOWNLOAD in
// ~/.config/user-dirs.dirs, else ~/Downloads. None without a home folder.
std::optional<std::filesystem::path> downloads_dir();

// $HOME, else the password database's entry.
std::optional<std::filesystem::path> home_dir();

// A private folder of this user's under $TMPDIR (default /tmp):
// Tamsorin-{uid}, created with mode 0700 when missing and used only when it is
// ours and exactly 0700; else a fresh one made by mkdtemp for this run. When
// no private folder can be made, /dev/null, under which nothing can be made
// either. Chosen on the first call only.
std::filesystem::path user_temp_dir();
// The choice itself, made afresh on every call (exposed for tests).
std::filesystem::path choose_user_temp_dir();

// The computer's host name; empty when it cannot be read.
std::optional<std::string> host_name();

// The folder of the running program's file.
std::optional<std::filesystem::path> program_dir();

}  // namespace tamsorin
