// The idle window: the share of one core that the window's web process takes
// while the window waits for a phone, on Home and on Setup, on a private X
// server with software rendering; beside the same program whose page holds its
// waiting dot still (tamsorin-still, which differs only in that), measured the
// same way. Each program runs once with a fresh home: Home first, then the
// keyboard takes the window to Setup.
//
//   bench_idle                        10 s on each page
//   TAMSORIN_BENCH_SECONDS=30 bench_idle
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/window/screen.h"
#include "report.h"
#include "support/process.h"
#include "unit/appconfig/private_display.h"

namespace fs = std::filesystem;
using namespace tamsorin;
using namespace std::chrono_literals;

namespace {

// The page draws itself, loads its fonts and settles before the clock starts.
constexpr auto kSettle = 5s;
// Tabs from the start of the page to the sidebar's Setup button (home, screen share,
// share, camera, audio, setup).
constexpr int kTabsToSetup = 6;

// User and system time of a process, in seconds.
std::optional<double> cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  // Fields after the name start at 3 (state); utime and stime are 14 and 15.
  for (int i = 3; i < 14 && rest >> field; ++i) {
  }
  unsigned long long utime = 0, stime = 0;
  if (!(rest >> utime >> stime)) return std::nullopt;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The web process the program started (WebKit names it in its command).
std::optional<pid_t> web_process_of(pid_t parent) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string argv0;
    std::getline(cmd, argv0, '\0');
    if (argv0.find("WebKitWebProcess") != std::string::npos) return static_cast<pid_t>(std::stoi(name));
  }
  return std::nullopt;
}

std::string run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  return test::run_output(argv, env, 20s);
}

// The share of one core that `pid` takes over `span`, in percent.
std::optional<double> core_percent(pid_t pid, std::chrono::seconds span) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto a = cpu_seconds(pid);
  std::this_thread::sleep_for(span);
  const auto b = cpu_seconds(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!a || !b) return std::nullopt;
  return 100.0 * (*b - *a) / wall;
}

struct Figures {
  std::optional<double> home, setup;
  std::string error;
};

Figures measure(const std::string& program, std::chrono::seconds span) {
  Figures out;
  test::PrivateDisplay display;
  if (display.name().empty()) {
    out.error = "Xvfb did not start";
    return out;
  }
  test::Child bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  const auto address = bus.read_line(10s);
  test::TempDir home;
  fs::create_directories(home.path() + "/.config/Tamsorin");
  fs::create_directories(home.path() + "/run");
  fs::permissions(home.path() + "/run", fs::perms::owner_all);
  // The window as it waits once the introduction was seen.
  std::ofstream(home.path() + "/.config/Tamsorin/settings.json") << R"({"onboarding_done": true})"
                                                                 << "\n";
  const std::map<std::string, std::string> env = {{"DISPLAY", display.name()},
                                                  {"DBUS_SESSION_BUS_ADDRESS", address.value_or("")},
                                                  {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"},
                                                  {"HOME", home.path()},
                                                  {"XDG_CONFIG_HOME", home.path() + "/.config"},
                                                  {"XDG_DATA_HOME", home.path() + "/.local/share"},
                                                  {"XDG_CACHE_HOME", home.path() + "/.cache"},
                                                  {"XDG_RUNTIME_DIR", home.path() + "/run"},
                                                  {"GSETTINGS_BACKEND", "memory"},
                                                  {"NO_AT_BRIDGE", "1"},
                                                  {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                                  {"TAMSORIN_LOG", "warn"}};
  test::Child pc({program}, env);
  std::string window;
  std::istringstream(
      run({"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(pc.pid())}, env)) >>
      window;
  auto web = web_process_of(pc.pid());
  if (window.empty() || !web) {
    out.error = "no window or no web process: " + pc.stderr_text();
    return out;
  }
  std::this_thread::sleep_for(kSettle);
  const std::string before = home.path() + "/home.ppm", after = home.path() + "/setup.ppm";
  run({"import", "-window", "root", "-depth", "8", before}, env);
  out.home = core_percent(*web, span);

  run({"xdotool", "windowfocus", "--sync", window}, env);
  std::vector<std::string> keys = {"xdotool", "key", "--delay", "100"};
  for (int i = 0; i < kTabsToSetup; ++i) keys.push_back("Tab");
  keys.push_back("Return");
  run(keys, env);
  std::this_thread::sleep_for(kSettle);
  run({"import", "-window", "root", "-depth", "8", after}, env);
  // Home and Setup differ in most of the window's right part: a same picture means the
  // keys did not reach the Setup button.
  const auto a = test::read_ppm(before), b = test::read_ppm(after);
  long changed = 0;
  if (a.ok() && b.ok() && a.width == b.width && a.height == b.height)
    for (int y = 0; y < a.height; y += 4)
      for (int x = a.width / 2; x < a.width; x += 4)
        if (!test::near(a.at(x, y), b.at(x, y))) ++changed;
  if (changed < 2000) {
    out.error = "the window did not go to Setup (" + std::to_string(changed) + " pixels changed)";
    return out;
  }
  out.setup = core_percent(*web, span);
  pc.kill(15);
  pc.wait(10s);
  bus.kill(15);
  bus.wait();
  return out;
}

}  // namespace

int main() {
  const char* s = std::getenv("TAMSORIN_BENCH_SECONDS");
  const auto span = std::chrono::seconds(s && std::atoi(s) > 0 ? std::atoi(s) : 10);
  const std::string ours = test::build_path("tamsorin"), still = test::build_path("tamsorin-still");
  for (const auto& p : {ours, still})
    if (!fs::exists(p)) {
      std::fprintf(stderr, "%s is missing (built with -DTAMSORIN_BENCH=ON)\n", p.c_str());
      return 1;
    }
  const Figures a = measure(ours, span);
  const Figures b = measure(still, span);
  for (const auto& [name, f] : {std::pair{"the program", &a}, std::pair{"the page with the dot still", &b}})
    if (!f->error.empty() || !f->home || !f->setup) {
      std::fprintf(stderr, "%s: %s\n", name, f->error.empty() ? "its web process ended" : f->error.c_str());
      return 1;
    }
  std::printf("web process, %% of one core over %lld s: Home %.2f (still dot %.2f), Setup %.2f (still dot %.2f)\n",
              static_cast<long long>(span.count()), *a.home, *b.home, *a.setup, *b.setup);
  const std::string unit = "% of a core";
  bench::report("idle window's web process, Home waiting for a phone", *a.home, *b.home, unit, "ours<=5");
  bench::report("idle window's web process, Setup", *a.setup, *b.setup, unit, "ours<=5");
  return 0;
}
