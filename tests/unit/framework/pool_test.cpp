#include "framework/pool.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "framework/context.h"
#include "support/log_capture.h"
#include "util/log.h"

using namespace tamsorin::fw;
using namespace std::chrono_literals;

TEST(BlockingPool, ABlockedTaskNeverHoldsUpTheNext) {
  static BlockingPool* pool = new BlockingPool();  // workers are detached: the pool lives on
  tamsorin::test::LogCapture log(tamsorin::log::framework());
  std::promise<void> release, second_ran;
  auto released = release.get_future().share();
  pool->spawn([released] { released.wait(); });
  pool->spawn([] { throw std::runtime_error("a failing task is logged, not fatal"); });
  pool->spawn([&] { second_ran.set_value(); });
  // The third task runs while the first still blocks its own thread.
  EXPECT_EQ(second_ran.get_future().wait_for(10s), std::future_status::ready);
  release.set_value();
  EXPECT_GE(pool->threads(), 2u);
  // The failing task's record is written before the test (and the logger) ends.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!log.contains("blocking task failed") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(log.contains("a failing task is logged, not fatal"));
}

TEST(SemVer, ParsesTheProgramVersionAndRefusesJunk) {
  auto v = parse_semver("1.2.1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 1u);
  EXPECT_TRUE(v->pre.empty());
  EXPECT_TRUE(v->build.empty());
  auto full = parse_semver("10.0.3-rc.1+b5");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->pre, "rc.1");
  EXPECT_EQ(full->build, "b5");
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1..3", "-1.2.3"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}
