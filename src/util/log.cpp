/*
 * Turns log records into formatted lines and hands them to a LineWriter on standard error. The
 * first init or get reads the environment and creates the one sink that the loggers share. get
 * then makes a logger per target, with its level worked out by level_for from the filter. A record
 * passes from its logger to the sink, which formats it, adds colour if wanted and queues it; the
 * writer's thread does the output.
 */
#include "util/log.h"

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "util/line_writer.h"

namespace tamsorin::log {
namespace {

// %^ and %$ put no text in the line: they mark the range that sink_it_ colours. The literal Z
// holds because the formatter is made with UTC time.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n: %v";

std::unique_ptr<spdlog::formatter> make_formatter() {
  // The end-of-line text is empty because LineWriter::push adds the line feed.
  return std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc, "");
}

// Standard error may be a pipe nobody reads or a stopped terminal: records are
// queued for the writer's thread, so that no thread that logs waits for it.
LineWriter& stderr_writer() {
  // The notice is formatted directly, not sent through a logger, which would put it back into the
  // queue that was full. It runs on the writer's thread.
  static LineWriter* w = new LineWriter(STDERR_FILENO, "log-writer", [](uint64_t n) {
    static auto formatter = make_formatter();
    const std::string text = std::to_string(n) + " log lines were dropped";
    spdlog::details::log_msg msg(kLib, spdlog::level::warn, text);
    spdlog::memory_buf_t buf;
    formatter->format(msg, buf);
    return std::string(buf.data(), buf.size());
  });
  return *w;
}

class QueuedSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit QueuedSink(bool colour) : colour_(colour) { set_formatter_(make_formatter()); }

 private:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    // The end of the range goes in first: inserting at the start would shift the end offset by the
    // length of the colour code.
    if (colour_ && msg.color_range_end > msg.color_range_start && msg.color_range_end <= line.size()) {
      line.insert(msg.color_range_end, "\033[m");
      line.insert(msg.color_range_start, colour_of(msg.level));
    }
    (void)stderr_writer().push(std::move(line));
  }
  // A flush would wait for standard error.
  void flush_() override {}

  static const char* colour_of(spdlog::level::level_enum l) {
    switch (l) {
      case spdlog::level::trace: return "\033[37m";
      case spdlog::level::debug: return "\033[36m";
      case spdlog::level::info: return "\033[32m";
      case spdlog::level::warn: return "\033[33m\033[1m";
      case spdlog::level::err: return "\033[31m\033[1m";
      case spdlog::level::critical: return "\033[1m\033[41m";
      default: return "\033[m";
    }
  }
  const bool colour_;
};

// Guards the sink, the filter and the logger map below.
std::mutex g_mu;
std::shared_ptr<spdlog::sinks::sink> g_sink;
std::string g_filter = "info";
std::map<std::string, std::shared_ptr<spdlog::logger>>* g_loggers = nullptr;

std::optional<spdlog::level::level_enum> parse_level(std::string s) {
  // The cast matters because tolower is undefined for negative char values.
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
  bool colour = spdlog::details::os::in_terminal(stderr) && spdlog::details::os::is_color_terminal();
  if (style && std::string(style) == "always") colour = true;
  if (style && std::string(style) == "never") colour = false;
  g_sink = std::make_shared<QueuedSink>(colour);
  // An empty variable counts as unset and leaves the filter at "info".
  if (const char* f = std::getenv("TAMSORIN_LOG"); f && *f) g_filter = f;
  // Detached threads may log while the process ends: never destroy the loggers.
  g_loggers = new std::map<std::string, std::shared_ptr<spdlog::logger>>();
}

}  // namespace

// With "warn,tamsorin_lib::net=debug", the target tamsorin_lib::net first gets warn, then debug as
// its 17-character name matches; tamsorin_lib::video stays at warn. best holds the length of the
// longest name matched so far.
spdlog::level::level_enum level_for(const std::string& filter, const std::string& target) {
  auto level = spdlog::level::info;
  size_t best = 0;
  bool have_default = false;
  size_t pos = 0;
  while (pos <= filter.size()) {
    size_t comma = filter.find(',', pos);
    std::string item = trim(filter.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    pos = comma == std::string::npos ? filter.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos) {
      if (auto l = parse_level(item)) {
        // A bare level applies only while no name has matched, so it cannot override a named item
        // that stands before it.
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
    // An item whose level is unknown is skipped and the others still count.
    if (!l) continue;
    // The added "::" keeps tamsorin_lib::net from matching a target such as tamsorin_lib::network.
    bool matches = target == name || (target.rfind(name + "::", 0) == 0);
    // With names of equal length the later item wins.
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

// The reference stays valid for the life of the process, since no entry leaves the map. The level
// is set once, when the logger is made.
spdlog::logger& get(const std::string& target) {
  std::lock_guard lk(g_mu);
  init_locked();
  auto& slot = (*g_loggers)[target];
  if (!slot) {
    slot = std::make_shared<spdlog::logger>(target, g_sink);
    slot->set_level(level_for(g_filter, target));
    slot->flush_on(spdlog::level::warn);
  }
  return *slot;
}

bool flush(std::chrono::milliseconds bound) { return stderr_writer().flush(bound); }

void last_line(std::string line, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  // The line is passed as a copy so that it is still there for a second try after the queue has
  // had up to half the bound to drain.
  if (!stderr_writer().push(line)) {
    (void)flush(bound / 2);
    (void)stderr_writer().push(std::move(line));
  }
  // Rounding up keeps a last fraction of a millisecond from becoming zero; a deadline already past
  // gives a negative value, which is raised to zero below.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  (void)flush(std::max(left, std::chrono::milliseconds(0)));
}

}  // namespace tamsorin::log
