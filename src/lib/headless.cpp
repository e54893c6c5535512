#include "lib/headless.h"

#include <unistd.h>

#include <atomic>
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
#include "util/log.h"

namespace tamsorin {
namespace {

// One write per line under one lock, so that lines from the core's threads
// never mix within a line.
std::mutex g_out_mu;

[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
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
  (void)print_line("PIN " + *pin);
  auto settings = state.settings.lock();
  (void)print_line("QR " + build_qr_payload(g_ips, *port, *pin, settings->pc_name));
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

Status print_line(const std::string& line) {
  std::lock_guard lk(g_out_mu);
  std::string out = line + '\n';
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    int e = errno;
    std::clearerr(stdout);
    return Error(std::strerror(e));
  }
  return {};
}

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
  (void)print_line(now ? attack_started_text(*now) : kAttackEndedText);
}

void print_event(UiEvent e) {
  // The callers are the phone link's threads: a console that cannot be
  // written must not stop them.
  if (auto line = event_line(e)) (void)print_line(*line);
  // A new PIN, or an attack that starts or ends, comes with a settings
  // change: the console shows it at once.
  if (std::holds_alternative<UiEvent::SettingsChanged>(e.event)) {
    print_pin_and_qr(false);
    print_attack_change();
  }
}

void print_vcam_size(uint32_t width, uint32_t height) {
  (void)print_line("VCAM " + std::to_string(width) + "x" + std::to_string(height));
}

void run_headless() {
  log::init();
  auto previews = std::make_shared<std::atomic<uint64_t>>(0);
  auto core = start_core(
      print_event, [previews](std::string) { previews->fetch_add(1); }, print_vcam_size);
  if (!core) fatal("start: " + core.error().full());
  // Kept for the life of the process, and with it the registration.
  static CoreHandle handle = std::move(*core);
  auto& state = *handle.state;

  {
    auto port = state.port.lock();
    (void)print_line("PORT " + std::to_string(*port));
  }
  show_pin_and_qr(handle.state);

  try {
    std::thread([shared = handle.state] {
      try {
        headless_stdin_loop(shared, std::cin, [](const std::string& line) { (void)print_line(line); });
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
    sleep(1);
    uint64_t count = previews->load();
    auto& v = *state.video_stats;
    std::string line = "STATS frames=" + std::to_string(v.frames.load()) + " " + std::to_string(v.width.load()) + "x" +
                       std::to_string(v.height.load()) + " dropped=" + std::to_string(v.dropped.load()) +
                       " previews=" + std::to_string(count) +
                       " audio_bytes=" + std::to_string(state.audio_bytes.load());
    auto device = v.vcam_device.lock();
    auto error = v.vcam_error.lock();
    line += " vcam=" + debug_option(*device) + " err=" + debug_option(*error);
    if (auto st = print_line(line); !st) fatal("failed writing the statistics line to stdout: " + st.error().message());
  }
}

}  // namespace tamsorin
