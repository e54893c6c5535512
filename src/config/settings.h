#pragma once
// What the PC remembers between runs: the user's settings and its device id.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace tamsorin {

inline constexpr uint16_t kDefaultPort = 47321;
inline constexpr const char* kSettingsFolder = "Tamsorin";
inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kDeviceIdFile = "device-id";
inline constexpr const char* kFallbackPcName = "My PC";

struct TrustedDevice {
  std::string id;
  std::string name;
  bool operator==(const TrustedDevice&) const = default;
};

// The field order is the key order of the settings file.
struct Settings {
  uint16_t port = kDefaultPort;
  std::string pc_name;
  uint32_t rotation = 0;
  bool mirror = false;
  bool flip = false;
  bool auto_rotate = true;
  bool vcam_enabled = true;
  bool mic_enabled = true;
  bool speaker_enabled = true;
  bool speaker_mirror = false;
  uint32_t vcam_width = 1280;
  uint32_t vcam_height = 720;
  bool preview_enabled = true;
  bool remember_devices = true;
  std::vector<TrustedDevice> trusted;
  bool onboarding_done = false;
  std::string language = "en";
  std::string receive_dir;
  bool operator==(const Settings&) const = default;
};

// The defaults, with the computer's host name (or "My PC") as pc_name.
Settings default_settings();

// Full path of settings.json; creates the settings folder when missing.
std::filesystem::path settings_path();
std::filesystem::path device_id_path();

// A settings file that was there at start but could not be read.
struct UnreadableSettings {
  std::string reason;         // the read error or the rule the file breaks
  std::filesystem::path kept;  // where the file was moved aside; empty when it could not be
  bool operator==(const UnreadableSettings&) const = default;
};

// The settings file, or the defaults when it is missing or cannot be read.
// A file that is there but cannot be read (no access, not UTF-8, a broken
// rule) is first moved aside as "settings.json.unreadable-YYYYMMDD-HHMMSS",
// so that the next save cannot take its trusted phones with it; the reason
// is logged and, when asked for, given in `unreadable`.
Settings load_settings(std::optional<UnreadableSettings>* unreadable = nullptr);

// Writes the whole record to the settings file; a failure is logged as
// "saving settings: {}" and not reported.
void save_settings(const Settings& s);

// The device id from its file, or a new 12-digit one written there.
std::string load_device_id();

// Reading rules shared by the file and update_settings.
Result<Settings> settings_from_text(std::string_view text);
Result<Settings> settings_from_json(const json::Value& v);
Result<Settings> settings_from_value(const nlohmann::json& v);

// The three written forms.
std::string settings_to_pretty(const Settings& s);
void settings_to_json(const Settings& s, std::string& out);
nlohmann::json settings_to_value(const Settings& s);

// Removes every entry with this id; the others keep their order.
void remove_trusted_device(std::vector<TrustedDevice>& list, std::string_view id);

// A JSON string as we write it: quote, backslash and controls escaped,
// everything else as itself.
void append_json_string(std::string& out, std::string_view s);

}  // namespace tamsorin
