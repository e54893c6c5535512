#pragma once
// Where received files go, and how a path named by the phone becomes names
// that cannot leave that folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tamsorin {

struct AppState;

// The chosen receive folder as stored, or the download folder (else the
// user's temporary folder) joined with "Tamsorin". Never creates anything.
std::filesystem::path resolve_receive_dir(AppState& state);
// The same rule over a receive_dir setting's text.
std::filesystem::path receive_dir_from_setting(const std::string& receive_dir);

// Splits at '/' and '\', drops empty, "." and ".." pieces and cleans the
// rest: no part holds a separator or a parent reference, none is empty.
std::vector<std::string> safe_relative_parts(std::string_view text);

// Control characters and < > : " / \ | ? * become '_'; trailing dots and
// spaces go; reserved device names get a leading '_'; never empty.
std::string sanitize_file_name(std::string_view name);
void replace_forbidden_chars(std::string_view name, std::string& out);

// The most bytes one name in a folder can have.
inline constexpr size_t kMaxNameBytes = 255;

// The first bytes of `s`, at most `max_bytes`, without cutting a character.
std::string utf8_prefix(const std::string& s, size_t max_bytes);

// "{stem} ({i}){ext}", the extension being the part from the last dot on
// (none when the name has no dot or only a leading one); the stem is
// shortened when the whole would be longer than a name can be.
std::string numbered_name(const std::string& name, uint64_t i);

// The path itself when nothing is there (a dangling link counts as
// something), else the first free "name (i)" variant beside it.
std::filesystem::path unique_path(const std::filesystem::path& path);

}  // namespace tamsorin
