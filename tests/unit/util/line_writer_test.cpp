// A line writer on a pipe that is full: callers go on, the lines that fit
// come out in order, and the rest are counted in one line at their place.
#include "util/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <vector>

using namespace tamsorin;
using namespace std::chrono_literals;

namespace {

// A pipe whose buffer is already full; its reader takes everything back out.
struct FullPipe {
  FullPipe() {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (::write(fds[1], filler.data(), 1) == 1) {
    }
    fcntl(fds[1], F_SETFL, 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~FullPipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  // Lines read until `writer` has written all it holds.
  std::vector<std::string> drain(LineWriter& writer) {
    std::string text;
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
      if (writer.flush(10ms)) break;
    }
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    text.erase(0, text.find_first_not_of('x'));
    std::vector<std::string> lines;
    for (size_t at; (at = text.find('\n')) != std::string::npos; text.erase(0, at + 1)) lines.push_back(text.substr(0, at));
    return lines;
  }
  int fds[2] = {-1, -1};
};

std::string dropped(uint64_t n) { return std::to_string(n) + " dropped"; }

TEST(LineWriter, AFullQueueDropsAndCountsAndTellsAtThePlace) {
  FullPipe pipe;
  auto* w = new LineWriter(pipe.fds[1], "test-writer", dropped, {}, LineLimits{4, 1 << 20});
  for (int i = 0; i < 10; ++i) (void)w->push("a" + std::to_string(i));  // never waits
  EXPECT_FALSE(w->flush(50ms));
  const auto lines = pipe.drain(*w);
  // The first four or five got in (one may already be on its way out).
  ASSERT_TRUE(lines.size() == 5 || lines.size() == 6) << lines.size();
  const size_t shown = lines.size() - 1;
  for (size_t i = 0; i < shown; ++i) EXPECT_EQ(lines[i], "a" + std::to_string(i));
  EXPECT_EQ(lines.back(), dropped(10 - shown));
  EXPECT_EQ(w->dropped_total(), 10 - shown);

  // Once it writes again nothing more is lost or told twice.
  for (int i = 0; i < 3; ++i) (void)w->push("b" + std::to_string(i));
  EXPECT_EQ(pipe.drain(*w), (std::vector<std::string>{"b0", "b1", "b2"}));
}

TEST(LineWriter, OnlyAVitalLineThatCannotBeWrittenIsReported) {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  static std::atomic<int> failures{0}, last{0};
  auto* w = new LineWriter(fds[1], "test-writer", dropped, [](int err) {
    last = err;
    ++failures;
  });
  (void)w->push("ordinary");
  ASSERT_TRUE(w->flush(5s));
  EXPECT_EQ(failures.load(), 0);
  (void)w->push("vital", true);
  ASSERT_TRUE(w->flush(5s));
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(last.load(), EPIPE);
}

}  // namespace
