#pragma once
// A stranger that floods the PC: idle connections held open and re-opened as
// soon as the PC closes them, or connections opened and closed as fast as it
// can. Runs until killed.
#include <cstdint>
#include <string>
#include <vector>

namespace tamsorin::test {

struct StrangerPlan {
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> from;  // local addresses to connect from
  int hold = 0;                   // idle connections per address
  bool churn = false;             // connect and close, over and over
  // A held connection sends this much of a HELLO that it never finishes
  // (all but its last byte); 0 sends nothing.
  uint32_t hello_bytes = 0;
};

// Prints "HOLDING n" once every connection is open (or "CHURNING" after the
// first round), then "REOPENED n" each second in which it re-opened some.
[[noreturn]] void run_stranger(const StrangerPlan& plan);

}  // namespace tamsorin::test

namespace tamsorin::test {

// The test phone's command line that runs `plan` (its host and port included).
std::vector<std::string> stranger_argv(const std::string& testphone, const StrangerPlan& plan);

}  // namespace tamsorin::test
