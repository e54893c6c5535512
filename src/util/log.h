#pragma once
// One process-wide logger to standard error with a named logger per target;
// records are queued and written by a thread of their own, so logging never
// waits for standard error (a full queue drops records and says how many).
// TAMSORIN_LOG sets the filter ("info" when unset; "debug";
// "warn,tamsorin_lib::net=debug"); a target's level comes from the longest
// configured prefix of its name. TAMSORIN_LOG_STYLE is "auto", "always" or
// "never" for colour.
#include <spdlog/spdlog.h>

#include <chrono>
#include <string>

namespace tamsorin::log {

inline constexpr const char* kLib = "tamsorin_lib";
inline constexpr const char* kConfig = "tamsorin_lib::config";
inline constexpr const char* kNet = "tamsorin_lib::net";
inline constexpr const char* kServer = "tamsorin_lib::server";
inline constexpr const char* kVideo = "tamsorin_lib::video";
inline constexpr const char* kAudio = "tamsorin_lib::audio::windows";
inline constexpr const char* kFramework = "tamsorin_lib::framework";

// Safe to call more than once; the first call reads the environment.
void init();

// The logger of a target; made on first use (init() runs then if needed).
spdlog::logger& get(const std::string& target);

inline spdlog::logger& lib() {
  static spdlog::logger& l = get(kLib);
  return l;
}
inline spdlog::logger& config() {
  static spdlog::logger& l = get(kConfig);
  return l;
}
inline spdlog::logger& net() {
  static spdlog::logger& l = get(kNet);
  return l;
}
inline spdlog::logger& server() {
  static spdlog::logger& l = get(kServer);
  return l;
}
inline spdlog::logger& video() {
  static spdlog::logger& l = get(kVideo);
  return l;
}
inline spdlog::logger& audio() {
  static spdlog::logger& l = get(kAudio);
  return l;
}
inline spdlog::logger& framework() {
  static spdlog::logger& l = get(kFramework);
  return l;
}

// Waits up to `bound` until what was queued for standard error is written;
// for the ends of the process.
bool flush(std::chrono::milliseconds bound);
// The end of the process: one plain line after the records (a full queue is
// given time to make room for it), everything written within `bound`.
void last_line(std::string line, std::chrono::milliseconds bound);

// Parses a filter text into a level for `target`; exposed for tests.
spdlog::level::level_enum level_for(const std::string& filter, const std::string& target);

}  // namespace tamsorin::log
