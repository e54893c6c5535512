// The console shows the PIN that admits: a new PIN prints its PIN and QR
// lines again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "lib/headless.h"
#include "server/pairing.h"

using namespace tamsorin;

namespace {

// Standard output, caught while it lives.
class CapturedStdout {
 public:
  CapturedStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    EXPECT_EQ(pipe2(pipe_, O_NONBLOCK | O_CLOEXEC), 0);
    dup2(pipe_[1], 1);
  }
  ~CapturedStdout() {
    (void)flush_console_for(std::chrono::seconds(5));
    dup2(saved_, 1);
    for (int fd : {saved_, pipe_[0], pipe_[1]}) close(fd);
  }
  // What was printed since the last call, as lines.
  std::vector<std::string> lines() {
    EXPECT_TRUE(flush_console_for(std::chrono::seconds(5)));
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_[0], buf, sizeof buf)) > 0) pending_.append(buf, static_cast<size_t>(n));
    std::vector<std::string> out;
    size_t at;
    while ((at = pending_.find('\n')) != std::string::npos) {
      out.push_back(pending_.substr(0, at));
      pending_.erase(0, at + 1);
    }
    return out;
  }

 private:
  int saved_ = -1, pipe_[2] = {-1, -1};
  std::string pending_;
};

TEST(HeadlessPin, ANewPinIsPrintedAgain) {
  auto state = std::make_shared<AppState>();
  state->pin.set("1111111");  // seven digits: no new PIN can equal it
  state->port.set(47321);
  Settings s;
  s.pc_name = "Den";
  state->settings.set(s);
  state->event_sink = print_event;
  CapturedStdout out;

  show_pin_and_qr(state);
  auto first = out.lines();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "PIN 1111111");
  EXPECT_TRUE(first[1].starts_with("QR tamsorin://connect?")) << first[1];
  EXPECT_NE(first[1].find("k=1111111"), std::string::npos) << first[1];

  // A settings change that leaves the PIN as it was prints nothing.
  print_event(UiEvent{UiEvent::SettingsChanged{}});
  EXPECT_TRUE(out.lines().empty());

  const std::string fresh = replace_pin(*state);
  auto again = out.lines();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], "PIN " + fresh);
  EXPECT_NE(again[1].find("k=" + fresh), std::string::npos) << again[1];
}

}  // namespace
