#include "lib/headless.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "lib/app_state.h"
#include "lib/entry.h"
#include "lib/headless_console.h"
#include "net/connect_code.h"
#include "net/lan_addresses.h"
#include "server/pairing.h"
#include "util/console_text.h"
#include "util/debug_quote.h"
#include "util/line_writer.h"
#include "util/log.h"

namespace tamsorin {
namespace {

// How long the end of the process waits for the console and the log.
constexpr auto kExitFlush = std::chrono::milliseconds(1000);

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point t) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()));
}

// The fatal message goes through the log's queue too: standard error may be
// as stuck as standard output. The console (unless it is the one failing) and
// the log get kExitFlush together.
[[noreturn]] void fatal(const std::string& what, bool console_too = true) {
  const auto until = std::chrono::steady_clock::now() + kExitFlush;
  if (console_too) (void)flush_console_for(kExitFlush);
  log::last_line(what, left_until(until));
  std::_Exit(1);
}

// Every console line goes through one queue and one writer, so lines never
// mix and no thread of the core waits for standard output. Only a statistics
// line that cannot be written ends the run.
LineWriter& console() {
  static LineWriter* w = new LineWriter(
      STDOUT_FILENO, "console-writer", [](uint64_t n) { return std::to_string(n) + " console lines were dropped"; },
      [](int err) { fatal("failed writing the statistics line to stdout: " + std::string(std::strerror(err)), false); });
  return *w;
}

// A signal that ends the run: the main thread writes out what is queued
// first, then ends as the signal would have.
int g_exit_pipe[2] = {-1, -1};

void on_exit_signal(int sig) {
  const int saved = errno;
  const auto b = static_cast<unsigned char>(sig);
  (void)!::write(g_exit_pipe[1], &b, 1);
  errno = saved;
}

void catch_exit_signals() {
  if (pipe2(g_exit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    // An ignored signal stays ignored, as whoever started us asked.
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = on_exit_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(sig, &sa, nullptr);
  }
}

// Sleeps for `d`; ends the process when an exit signal comes meanwhile.
void sleep_or_end(std::chrono::milliseconds d) {
  const auto wake = std::chrono::steady_clock::now() + d;
  for (;;) {
    const auto left = left_until(wake).count();
    if (left <= 0) return;
    pollfd p{g_exit_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    unsigned char sig = 0;
    if (::read(g_exit_pipe[0], &sig, 1) != 1) continue;
    const auto until = std::chrono::steady_clock::now() + kExitFlush;
    (void)flush_console_for(kExitFlush);
    (void)log::flush(left_until(until));
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    std::_Exit(128 + sig);
  }
}

// A value from the phone may hold text that is not UTF-8; it is printed with
// replacement characters rather than lost.
std::string compact(const nlohmann::json& v) {
  return escape_controls_json(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The console's words for toasts that the page shows in its own.
std::string toast_text(const std::string& text) {
  if (text == kPairingPausedToast) return "Pairing is paused: too many wrong PINs. Try again in a minute.";
  return escape_controls(text);
}

// The console's words for the start and the end of an attack.
std::string attack_started_text(const AttackWatch::Status& s) {
  std::string what;
  if (s.bounds) what = "strangers hold connections open and the PC closes them";
  if (s.pin_budget) what += std::string(what.empty() ? "" : "; ") + "pairing is paused: too many wrong PINs";
  return "ATTACK started: " + what + " (" + std::to_string(s.addresses) +
         (s.addresses == 1 ? " address" : " addresses") + "). Trusted phones still connect.";
}
constexpr const char* kAttackEndedText = "ATTACK ended: the network is quiet again.";

// Whether the console last said that an attack is under way.
std::mutex g_attack_mu;
bool g_attack_told = false;

// What the PIN and QR lines were made from, so that a new PIN prints them
// again; the state is known once start_core has returned.
std::mutex g_shown_mu;
std::shared_ptr<AppState> g_state;
std::vector<Ipv4> g_ips;
std::string g_shown_pin;

// Prints "PIN" and "QR" when the PIN differs from the one printed last (or
// always with `force`).
void print_pin_and_qr(bool force) {
  std::lock_guard shown(g_shown_mu);
  if (!g_state) return;
  AppState& state = *g_state;
  // Port, then PIN, then settings: the QR line shows one port, PIN and name
  // together.
  auto port = state.port.lock();
  auto pin = state.pin.lock();
  if (!force && *pin == g_shown_pin) return;
  g_shown_pin = *pin;
  print_line("PIN " + *pin);
  auto settings = state.settings.lock();
  print_line("QR " + build_qr_payload(g_ips, *port, *pin, settings->pc_name));
}

}  // namespace

void show_pin_and_qr(std::shared_ptr<AppState> state) {
  {
    std::lock_guard shown(g_shown_mu);
    g_ips = local_ipv4s();
    g_state = std::move(state);
  }
  print_pin_and_qr(true);
}

void print_line(std::string line) { (void)console().push(std::move(line)); }

bool flush_console_for(std::chrono::milliseconds bound) { return console().flush(bound); }

std::optional<std::string> event_line(const UiEvent& e) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, UiEvent::Session>)
          return "SESSION " + (v.info ? escape_controls_json(session_info_json(*v.info)) : std::string("null"));
        else if constexpr (std::is_same_v<T, UiEvent::PhoneStatus>)
          return "STATUS " + compact(v.value);
        else if constexpr (std::is_same_v<T, UiEvent::Toast>)
          return "TOAST " + toast_text(v.text);
        else if constexpr (std::is_same_v<T, UiEvent::Transfer>)
          return "TRANSFER " + compact(v.value);
        else
          return std::nullopt;  // settings changes have no console line
      },
      e.event);
}

// One line when an attack starts and one when it ends, however often the
// state changes in between.
void print_attack_change() {
  std::shared_ptr<AppState> state;
  {
    std::lock_guard shown(g_shown_mu);
    state = g_state;
  }
  if (!state) return;
  std::lock_guard lk(g_attack_mu);
  auto now = state->attack->status();
  if (now.has_value() == g_attack_told) return;
  g_attack_told = now.has_value();
  print_line(now ? attack_started_text(*now) : kAttackEndedText);
}

void print_event(UiEvent e) {
  // The callers are the phone link's threads: the line is only queued.
  if (auto line = event_line(e)) print_line(*line);
  // A new PIN, or an attack that starts or ends, comes with a settings
  // change: the console shows it at once.
  if (std::holds_alternative<UiEvent::SettingsChanged>(e.event)) {
    print_pin_and_qr(false);
    print_attack_change();
  }
}

void print_vcam_size(uint32_t width, uint32_t height) {
  print_line("VCAM " + std::to_string(width) + "x" + std::to_string(height));
}

void run_headless() {
  log::init();
  catch_exit_signals();
  auto previews = std::make_shared<std::atomic<uint64_t>>(0);
  auto core = start_core(
      print_event, [previews](std::string) { previews->fetch_add(1); }, print_vcam_size);
  if (!core) fatal("start: " + core.error().full());
  // Kept for the life of the process, and with it the registration.
  static CoreHandle handle = std::move(*core);
  auto& state = *handle.state;

  {
    auto port = state.port.lock();
    print_line("PORT " + std::to_string(*port));
  }
  show_pin_and_qr(handle.state);

  try {
    std::thread([shared = handle.state] {
      try {
        headless_stdin_loop(shared, std::cin, [](const std::string& line) { print_line(line); });
      } catch (const std::exception& e) {
        log::lib().error("console: {}", e.what());
      } catch (...) {
        log::lib().error("console: unknown failure");
      }
    }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }

  for (;;) {
    sleep_or_end(std::chrono::seconds(1));
    uint64_t count = previews->load();
    auto& v = *state.video_stats;
    std::string line = "STATS frames=" + std::to_string(v.frames.load()) + " " + std::to_string(v.width.load()) + "x" +
                       std::to_string(v.height.load()) + " dropped=" + std::to_string(v.dropped.load()) +
                       " previews=" + std::to_string(count) +
                       " audio_bytes=" + std::to_string(state.audio_bytes.load());
    {
      // Held for the copy only: the camera's own updates wait for them.
      auto device = v.vcam_device.lock();
      auto error = v.vcam_error.lock();
      line += " vcam=" + debug_option(*device) + " err=" + debug_option(*error);
    }
    (void)console().push(std::move(line), true);
  }
}

}  // namespace tamsorin
