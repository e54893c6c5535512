#pragma once
// A private sound server for one test: a null sink "Speakers" as the default
// output and the audio cable pair ("CABLE Input" with the source "CABLE Output"
// on its monitor), the same set-up as scripts/test, reached by this process
// through PULSE_SERVER while the object lives. Each test gets its own so that
// tests running side by side never hear each other.
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace tamsorin::test {

class PulseServer {
 public:
  struct Options {
    bool speakers = true;  // the null sink "Speakers", made the default output
    bool cable = true;     // the audio cable pair
    // Speakers as the chosen default output and the cable as the input; when
    // false the server picks the defaults itself, as on a fresh desktop.
    bool choose_defaults = true;
    // PipeWire with its session manager and its pulse layer in place of
    // PulseAudio, each with folders and a session bus of their own.
    bool pipewire = false;
  };
  // None, with the reason in `why`, when this machine offers no audio server
  // (PULSE_SERVER unset or unreachable) or a private one cannot start.
  static std::unique_ptr<PulseServer> start(std::string& why);
  static std::unique_ptr<PulseServer> start(std::string& why, const Options& options);
  ~PulseServer();

  const std::string& address() const { return address_; }  // "unix:/.../native"
  // Runs a command of the server's own tools (pactl, pacat, parec) against
  // this server; its standard output, or none when it failed.
  std::optional<std::string> run(const std::vector<std::string>& argv) const;
  // The environment a child program needs to use this server.
  std::map<std::string, std::string> env() const;

 private:
  PulseServer() = default;
  bool start_pipewire(std::string& why);
  // Waits until `pactl info` answers, and on PipeWire until its session
  // manager has chosen the defaults.
  bool answers() const;

  TempDir dir_;
  bool pipewire_ = false;
  // The daemons in start order; they end in the reverse order.
  std::vector<std::unique_ptr<Child>> daemons_;
  std::string address_;
  std::string saved_;
  bool had_saved_ = false;
  bool set_env_ = false;
};

}  // namespace tamsorin::test

// Skips the current test with one line when no audio server can be had.
#define TAMSORIN_NEED_PULSE(var)                              \
  std::string var##_why;                                      \
  auto var = ::tamsorin::test::PulseServer::start(var##_why); \
  if (!var) GTEST_SKIP() << var##_why;
