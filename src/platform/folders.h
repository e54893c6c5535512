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

// A folder of this user's own under $TMPDIR (default /tmp): Tamsorin-{uid},
// mode 0700, created when missing. A folder there that is not ours is refused
// and the user's home is used instead.
std::filesystem::path user_temp_dir();

// The computer's host name; empty when it cannot be read.
std::optional<std::string> host_name();

// The folder of the running program's file.
std::optional<std::filesystem::path> program_dir();

}  // namespace tamsorin
