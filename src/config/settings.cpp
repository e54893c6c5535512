#include "config/settings.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/files.h"
#include "platform/folders.h"
#include "util/console_text.h"
#include "util/log.h"
#include "util/random.h"
#include "util/text.h"

namespace tamsorin {
namespace fs = std::filesystem;

namespace {

// A key's position here is its case number in read_field and append_value and its place in the
// array form. A new or moved key must change in both switches too, or values land in the wrong
// field; settings_to_value spells the keys out separately.
constexpr std::array<const char*, 18> kKeys = {
    "port",           "pc_name",         "rotation",        "mirror",           "flip",    "auto_rotate",
    "vcam_enabled",   "mic_enabled",     "speaker_enabled", "speaker_mirror",   "vcam_width", "vcam_height",
    "preview_enabled", "remember_devices", "trusted",        "onboarding_done", "language", "receive_dir"};

constexpr const char* kExpectSettings = "struct Settings";
constexpr const char* kExpectDevice = "struct TrustedDevice";

Status read_u16(const json::Value& v, uint16_t& out) {
  // The limit is passed along so that the cast below cannot cut off bits: 65536 would otherwise
  // become port 0.
  auto r = json::read_unsigned(v, 0xFFFF, "u16");
  if (!r) return r.take_error();
  out = static_cast<uint16_t>(*r);
  return {};
}
Status read_u32(const json::Value& v, uint32_t& out) {
  auto r = json::read_unsigned(v, 0xFFFFFFFFu, "u32");
  if (!r) return r.take_error();
  out = static_cast<uint32_t>(*r);
  return {};
}
Status read_flag(const json::Value& v, bool& out) {
  auto r = json::read_bool(v);
  if (!r) return r.take_error();
  out = *r;
  return {};
}
Status read_text(const json::Value& v, std::string& out) {
  auto r = json::read_string(v);
  if (!r) return r.take_error();
  out = std::move(*r);
  return {};
}

// Takes a device either as an array of exactly two strings, id then name, or as an object in which
// both keys are required.
Result<TrustedDevice> read_device(const json::Value& v) {
  TrustedDevice d;
  if (v.is_array()) {
    if (v.items.size() < 2) return json::invalid_length(v.items.size(), "struct TrustedDevice with 2 elements");
    if (v.items.size() > 2) return json::invalid_length(v.items.size(), "fewer elements in array");
    if (auto st = read_text(v.items[0], d.id); !st) return st.take_error();
    if (auto st = read_text(v.items[1], d.name); !st) return st.take_error();
    return d;
  }
  if (!v.is_object()) return json::invalid_type(v, kExpectDevice);
  bool have_id = false, have_name = false;
  // Walking the members instead of looking keys up lets a repeated id or name be refused, while
  // unknown keys are passed over.
  for (const auto& [k, m] : v.members) {
    if (k == "id") {
      if (have_id) return json::duplicate_field("id");
      have_id = true;
      if (auto st = read_text(m, d.id); !st) return st.take_error();
    } else if (k == "name") {
      if (have_name) return json::duplicate_field("name");
      have_name = true;
      if (auto st = read_text(m, d.name); !st) return st.take_error();
    }
  }
  if (!have_id) return json::missing_field("id");
  if (!have_name) return json::missing_field("name");
  return d;
}

Status read_trusted(const json::Value& v, std::vector<TrustedDevice>& out) {
  if (!v.is_array()) return json::invalid_type(v, "a sequence");
  // Built aside, so a bad entry leaves the caller's list as it was. One bad entry fails the whole
  // list.
  std::vector<TrustedDevice> list;
  for (const auto& item : v.items) {
    auto d = read_device(item);
    if (!d) return d.take_error();
    list.push_back(std::move(*d));
  }
  out = std::move(list);
  return {};
}

// The index is a position in kKeys. A value of the wrong type comes back as an error, which ends
// the whole read in settings_from_json.
Status read_field(size_t index, const json::Value& v, Settings& s) {
  switch (index) {
    case 0: return read_u16(v, s.port);
    case 1: return read_text(v, s.pc_name);
    case 2: return read_u32(v, s.rotation);
    case 3: return read_flag(v, s.mirror);
    case 4: return read_flag(v, s.flip);
    case 5: return read_flag(v, s.auto_rotate);
    case 6: return read_flag(v, s.vcam_enabled);
    case 7: return read_flag(v, s.mic_enabled);
    case 8: return read_flag(v, s.speaker_enabled);
    case 9: return read_flag(v, s.speaker_mirror);
    case 10: return read_u32(v, s.vcam_width);
    case 11: return read_u32(v, s.vcam_height);
    case 12: return read_flag(v, s.preview_enabled);
    case 13: return read_flag(v, s.remember_devices);
    case 14: return read_trusted(v, s.trusted);
    case 15: return read_flag(v, s.onboarding_done);
    case 16: return read_text(v, s.language);
    case 17: return read_text(v, s.receive_dir);
  }
  return {};
}

void append_uint(std::string& out, uint64_t v) { out += std::to_string(v); }
void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// Writes field `i` as its JSON value; `indent` < 0 means the compact form.
void append_value(std::string& out, const Settings& s, size_t i, int indent) {
  switch (i) {
    case 0: return append_uint(out, s.port);
    case 1: return append_json_string(out, s.pc_name);
    case 2: return append_uint(out, s.rotation);
    case 3: return append_bool(out, s.mirror);
    case 4: return append_bool(out, s.flip);
    case 5: return append_bool(out, s.auto_rotate);
    case 6: return append_bool(out, s.vcam_enabled);
    case 7: return append_bool(out, s.mic_enabled);
    case 8: return append_bool(out, s.speaker_enabled);
    case 9: return append_bool(out, s.speaker_mirror);
    case 10: return append_uint(out, s.vcam_width);
    case 11: return append_uint(out, s.vcam_height);
    case 12: return append_bool(out, s.preview_enabled);
    case 13: return append_bool(out, s.remember_devices);
    case 14: {
      // An empty list is written the same way in both forms, with no line break between the
      // brackets.
      if (s.trusted.empty()) {
        out += "[]";
        return;
      }
      // Only the sign of the indent counts. The spaces below are fixed for a list that sits one
      // level inside the settings object, as settings_to_pretty writes it.
      const bool pretty = indent >= 0;
      out += '[';
      for (size_t k = 0; k < s.trusted.size(); ++k) {
        if (k) out += ',';
        if (pretty) out += "\n    {\n      \"id\": ";
        else out += "{\"id\":";
        append_json_string(out, s.trusted[k].id);
        out += pretty ? ",\n      \"name\": " : ",\"name\":";
        append_json_string(out, s.trusted[k].name);
        out += pretty ? "\n    }" : "}";
      }
      out += pretty ? "\n  ]" : "]";
      return;
    }
    case 15: return append_bool(out, s.onboarding_done);
    case 16: return append_json_string(out, s.language);
    case 17: return append_json_string(out, s.receive_dir);
  }
}

// One lock for every save, so that two savers never interleave their files.
// Beside it each save holds the settings folder's lock, which a headless run
// and a window run of the same user share.
std::mutex g_save_mu;

// A save killed half-way leaves its temporary file behind. While the save
// locks are held no save of any of our runs is writing, so each temporary
// file of ours found then is such a leftover. Without the folder's lock
// nothing is removed: another run might be writing that very file.
void remove_stale_temp_files(const fs::path& path) {
  std::lock_guard lk(g_save_mu);
  FolderLock lock(path.parent_path());
  if (!lock.held()) return;
  const fs::path target = follow_links(path);
  std::vector<fs::path> dirs = {path.parent_path()};
  if (target.parent_path() != path.parent_path()) dirs.push_back(target.parent_path());
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (!is_temp_file_for(name, path.filename().string()) && !is_temp_file_for(name, target.filename().string()))
        continue;
      std::error_code kind_ec;
      if (!e.is_regular_file(kind_ec) || e.is_symlink(kind_ec)) continue;
      std::error_code rm_ec;
      fs::remove(e.path(), rm_ec);
    }
  }
}

// The name an unreadable settings file is kept under: its own name with
// ".unreadable-" and the local time, and a count when that is taken too.
fs::path aside_name(const fs::path& file, const std::string& stamp, int n) {
  fs::path p = file;
  p += ".unreadable-" + stamp + (n > 1 ? "-" + std::to_string(n) : std::string());
  return p;
}

// Moves the unreadable file aside; copies what was read of it when it
// cannot be moved.
Result<fs::path> keep_aside(const fs::path& file, const std::string* bytes) {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  Error why("no free name");
  for (int n = 1; n <= 100; ++n) {
    const fs::path to = aside_name(file, stamp, n);
    auto moved = rename_unless_taken(file, to);
    if (moved && *moved) return to;
    if (moved) continue;
    why = moved.take_error();
    break;
  }
  if (!bytes) return why;
  for (int n = 1; n <= 100; ++n) {
    const fs::path to = aside_name(file, stamp, n);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec))) continue;
    if (auto st = write_file_atomic(to, *bytes, 0600); !st) return Error(why.message() + "; " + st.error().message());
    return to;
  }
  return why;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // The file and the page take only UTF-8: a byte that is no text is
      // written as U+FFFD rather than making the whole file unreadable.
      const size_t n = utf8_at(s, i).length;
      if (n == 0) {
        out += kReplacementChar;
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

Settings default_settings() {
  Settings s;
  auto h = host_name();
  // The system lets a host name hold any bytes; phones, the page and the
  // settings file take only UTF-8.
  s.pc_name = h ? utf8_lossy(*h) : kFallbackPcName;
  return s;
}

// Falls back to the user's temporary folder when there is no application data folder. A failure to
// create the folder is ignored here and the path is returned all the same.
fs::path settings_path() {
  auto app_data = app_data_dir();
  fs::path base = app_data ? *app_data : user_temp_dir();  // the fallback only when needed
  fs::path dir = base / kSettingsFolder;
  (void)make_dirs(dir);
  return dir / kSettingsFile;
}

// Goes through settings_path, so asking for this path creates the folder too.
fs::path device_id_path() { return settings_path().replace_filename(kDeviceIdFile); }

Result<Settings> settings_from_json(const json::Value& v) {
  Settings s = default_settings();
  // Array items are taken by position, and a shorter array leaves the rest at their defaults:
  // [8080, "Desk"] sets port and pc_name and keeps the other sixteen.
  if (v.is_array()) {
    if (v.items.size() > kKeys.size()) return json::invalid_length(v.items.size(), "fewer elements in array");
    for (size_t i = 0; i < v.items.size(); ++i)
      if (auto st = read_field(i, v.items[i], s); !st) return st.take_error();
    return s;
  }
  if (!v.is_object()) return json::invalid_type(v, kExpectSettings);
  // One mark per known key, so a second occurrence is an error and not a silent overwrite. A key
  // that matches nothing in the table is ignored.
  std::array<bool, kKeys.size()> seen{};
  for (const auto& [k, m] : v.members) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
      if (k != kKeys[i]) continue;
      if (seen[i]) return json::duplicate_field(kKeys[i]);
      seen[i] = true;
      if (auto st = read_field(i, m, s); !st) return st.take_error();
      break;
    }
  }
  return s;
}

Result<Settings> settings_from_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return v.take_error();
  return settings_from_json(*v);
}

Result<Settings> settings_from_value(const nlohmann::json& v) { return settings_from_json(json::from_nlohmann(v)); }

std::string settings_to_pretty(const Settings& s) {
  std::string out = "{\n";
  for (size_t i = 0; i < kKeys.size(); ++i) {
    out += "  \"";
    out += kKeys[i];
    out += "\": ";
    // Any indent from 0 up selects the spread-out form of the trusted list.
    append_value(out, s, i, 2);
    out += i + 1 < kKeys.size() ? ",\n" : "\n";
  }
  out += '}';
  return out;
}

// Appends to the text already in out, so the record can be placed inside a larger message.
void settings_to_json(const Settings& s, std::string& out) {
  out += '{';
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (i) out += ',';
    out += '"';
    out += kKeys[i];
    out += "\":";
    append_value(out, s, i, -1);
  }
  out += '}';
}

// Names its keys apart from kKeys, so a new field has to be added here as well. nlohmann::json
// sorts object keys by name, so the table's order is not kept in this form.
nlohmann::json settings_to_value(const Settings& s) {
  // Made an array explicitly: a default value is null, and an empty list would then be written as
  // null.
  nlohmann::json trusted = nlohmann::json::array();
  for (const auto& d : s.trusted) trusted.push_back({{"id", d.id}, {"name", d.name}});
  return {{"port", s.port},
          {"pc_name", s.pc_name},
          {"rotation", s.rotation},
          {"mirror", s.mirror},
          {"flip", s.flip},
          {"auto_rotate", s.auto_rotate},
          {"vcam_enabled", s.vcam_enabled},
          {"mic_enabled", s.mic_enabled},
          {"speaker_enabled", s.speaker_enabled},
          {"speaker_mirror", s.speaker_mirror},
          {"vcam_width", s.vcam_width},
          {"vcam_height", s.vcam_height},
          {"preview_enabled", s.preview_enabled},
          {"remember_devices", s.remember_devices},
          {"trusted", trusted},
          {"onboarding_done", s.onboarding_done},
          {"language", s.language},
          {"receive_dir", s.receive_dir}};
}

Settings load_settings(std::optional<UnreadableSettings>* unreadable) {
  if (unreadable) unreadable->reset();
  const fs::path path = settings_path();
  remove_stale_temp_files(path);
  // Under the save locks, so that a save of another run is never half seen
  // and then moved aside.
  std::lock_guard lk(g_save_mu);
  FolderLock lock(path.parent_path());
  auto text = read_file(path);
  std::string reason;
  if (!text) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return default_settings();  // a first start: nothing to keep
    reason = text.error().message();
  } else if (!valid_utf8(*text)) {
    reason = "not UTF-8 text";
  } else if (auto s = settings_from_text(*text)) {
    return std::move(*s);
  } else {
    reason = s.error().message();
  }

  const fs::path file = follow_links(path);
  auto kept = keep_aside(file, text ? &*text : nullptr);
  if (kept)
    log::config().warn("settings file {} could not be read ({}); kept as {}; starting with the default settings",
                       escape_controls(file.string()), escape_controls(reason), escape_controls(kept->string()));
  else
    log::config().error(
        "settings file {} could not be read ({}) nor kept aside ({}); starting with the default settings, and the "
        "next change replaces it",
        escape_controls(file.string()), escape_controls(reason), escape_controls(kept.error().message()));
  if (unreadable) *unreadable = UnreadableSettings{reason, kept ? *kept : fs::path()};
  return default_settings();
}

void save_settings(const Settings& s) {
  // The text is made before the locks are taken, which keeps the time they are held short.
  std::string text = settings_to_pretty(s);
  std::lock_guard lk(g_save_mu);
  // Finding the path also tries to create the folder, so this comes before locking it.
  const fs::path path = settings_path();
  FolderLock lock(path.parent_path());
  // A settings file that is a link stays one: the new file replaces the
  // link's target, beside it.
  if (auto st = write_file_atomic(follow_links(path), text, 0600); !st)
    log::config().warn("saving settings: {}", st.error().message());
}

std::string load_device_id() {
  fs::path path = device_id_path();
  if (auto text = read_file(path); text && valid_utf8(*text)) {
    // Trimming lets a file with a trailing line break still give the bare id. A missing, blank or
    // non-UTF-8 file leads to a new one below.
    std::string_view id = trim_unicode(*text);
    if (!id.empty()) return std::string(id);
  }
  // The new id is returned even if it cannot be written; the next call then makes a different one.
  std::string id = random_hex(12);
  (void)write_file_atomic(path, id, 0600);
  return id;
}

void remove_trusted_device(std::vector<TrustedDevice>& list, std::string_view id) {
  std::erase_if(list, [&](const TrustedDevice& d) { return d.id == id; });
}

}  // namespace tamsorin
