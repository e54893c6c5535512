#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/app_state.h"
#include "lib/entry.h"
#include "util/debug_quote.h"
#include "util/log.h"

namespace tamsorin {
namespace {

// One print call per line, under one lock, so that lines never mix.
std::mutex g_out_mu;
bool print_line(const std::string& line) {
  std::lock_guard lk(g_out_mu);
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fputc('\n', stdout) == EOF ||
      std::fflush(stdout) != 0)
    return false;
  return true;
}

[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

void run_headless() {
  log::init();
  auto previews = std::make_shared<std::atomic<uint64_t>>(0);
  auto core = start_core([](UiEvent) {}, [previews](std::string) { previews->fetch_add(1); },
                         [](uint32_t w, uint32_t h) { print_line("VCAM " + std::to_string(w) + "x" + std::to_string(h)); });
  if (!core) fatal("start: " + core.error().full());
  auto& state = *core->state;
  print_line("PORT " + std::to_string(state.port.get()));
  print_line("PIN " + state.pin.get());

  for (;;) {
    sleep(1);
    auto& v = *state.video_stats;
    std::string line = "STATS frames=" + std::to_string(v.frames.load()) + " " + std::to_string(v.width.load()) +
                       "x" + std::to_string(v.height.load()) + " dropped=" + std::to_string(v.dropped.load()) +
                       " previews=" + std::to_string(previews->load()) +
                       " audio_bytes=" + std::to_string(state.audio_bytes.load());
    {
      auto dev = v.vcam_device.lock();
      auto err = v.vcam_error.lock();
      line += " vcam=" + debug_option(*dev) + " err=" + debug_option(*err);
      if (!print_line(line)) fatal("failed printing to stdout");
    }
  }
}

}  // namespace tamsorin
