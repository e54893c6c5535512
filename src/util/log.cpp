/*
 * Builds one logger per target name on demand, all writing to one shared standard-error sink. The
 * first init or get call reads the environment and creates the sink and the logger map under g_mu;
 * later calls find the sink set and skip that step. A new logger takes its level from level_for,
 * which matches the stored filter text against the target name.
 */
#include "util/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <spdlog/pattern_formatter.h>

namespace tamsorin::log {
namespace {

// Guards the three globals below; init and get hold it for their whole body.
std::mutex g_mu;
std::shared_ptr<spdlog::sinks::sink> g_sink;
std::string g_filter = "info";
std::map<std::string, std::shared_ptr<spdlog::logger>>* g_loggers = nullptr;

// Returns nullopt for an unknown word, which is how level_for tells a bare level from a bare
// target name.
std::optional<spdlog::level::level_enum> parse_level(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "trace") return spdlog::level::trace;
  if (s == "debug") return spdlog::level::debug;
  if (s == "info") return spdlog::level::info;
  if (s == "warn" || s == "warning") return spdlog::level::warn;
  if (s == "error") return spdlog::level::err;
  if (s == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The caller must hold g_mu. A set g_sink marks the work as done, so later changes to the
// environment have no effect.
void init_locked() {
  if (g_sink) return;
  const char* style = std::getenv("TAMSORIN_LOG_STYLE");
  auto mode = spdlog::color_mode::automatic;
  if (style && std::string(style) == "always") mode = spdlog::color_mode::always;
  if (style && std::string(style) == "never") mode = spdlog::color_mode::never;
  g_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  // The literal Z in the pattern is true only because the formatter is told to use UTC.
  g_sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n: %v",
                                                                   spdlog::pattern_time_type::utc));
  // A variable that is set but empty keeps the "info" default.
  if (const char* f = std::getenv("TAMSORIN_LOG"); f && *f) g_filter = f;
  // Detached threads may log while the process ends: never destroy the loggers.
  g_loggers = new std::map<std::string, std::shared_ptr<spdlog::logger>>();
}

}  // namespace

// Keeps in best the length of the longest name matched so far. With "warn,tamsorin_lib::net=debug"
// and target tamsorin_lib::net, "warn" sets the level while best is 0, then the 17-character name
// matches and gives debug; tamsorin_lib::video stays at warn. An empty filter gives info.
spdlog::level::level_enum level_for(const std::string& filter, const std::string& target) {
  auto level = spdlog::level::info;
  size_t best = 0;
  bool have_default = false;
  size_t pos = 0;
  while (pos <= filter.size()) {
    size_t comma = filter.find(',', pos);
    std::string item = trim(filter.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    // Moving past size() ends the loop after the last item.
    pos = comma == std::string::npos ? filter.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos) {
      if (auto l = parse_level(item)) {
        // A bare level never overrides a name that already matched, so its place in the list
        // doesn't matter.
        if (best == 0) level = *l;
        have_default = true;
      } else if (target.rfind(item, 0) == 0 && item.size() > best) {
        // A bare target name turns everything on for it.
        level = spdlog::level::trace;
        best = item.size();
      }
      continue;
    }
    std::string name = trim(item.substr(0, eq));
    auto l = parse_level(trim(item.substr(eq + 1)));
    if (!l) continue;
    // Requiring "::" after the name keeps a::net from matching a::network.
    bool matches = target == name || (target.rfind(name + "::", 0) == 0);
    // On equal length the later entry wins.
    if (matches && name.size() >= best) {
      level = *l;
      best = name.size();
    }
  }
  (void)have_default;
  return level;
}

void init() {
  std::lock_guard lk(g_mu);
  init_locked();
}

spdlog::logger& get(const std::string& target) {
  std::lock_guard lk(g_mu);
  init_locked();
  // Entries are never erased, so the returned reference stays valid for callers that keep it.
  auto& slot = (*g_loggers)[target];
  if (!slot) {
    slot = std::make_shared<spdlog::logger>(target, g_sink);
    // The level is computed once, when the logger is made.
    slot->set_level(level_for(g_filter, target));
    slot->flush_on(spdlog::level::warn);
  }
  return *slot;
}

}  // namespace tamsorin::log
