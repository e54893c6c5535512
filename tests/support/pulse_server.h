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
  // None, with the reason in `why`, when this machine offers no audio server
  // (PULSE_SERVER unset or unreachable) or a private one cannot start.
  static std::unique_ptr<PulseServer> start(std::string& why);
  ~PulseServer();

  const std::string& address() const { return address_; }  // "unix:/.../native"
  // Runs a command of the server's own tools (pactl, pacat, parec) against
  // this server; its standard output, or none when it failed.
  std::optional<std::string> run(const std::vector<std::string>& argv) const;
  // The environment a child program needs to use this server.
  std::map<std::string, std::string> env() const;

 private:
  PulseServer() = default;
  TempDir dir_;
  std::unique_ptr<Child> daemon_;
  std::string address_;
  std::string saved_;
  bool had_saved_ = false;
};

}  // namespace tamsorin::test

// Skips the current test with one line when no audio server can be had.
#define TAMSORIN_NEED_PULSE(var)                              \
  std::string var##_why;                                      \
  auto var = ::tamsorin::test::PulseServer::start(var##_why); \
  if (!var) GTEST_SKIP() << var##_why;
