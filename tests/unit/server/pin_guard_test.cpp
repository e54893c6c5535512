#include "server/pin_guard.h"

#include <gtest/gtest.h>

#include <memory>

namespace tamsorin {
namespace {

using namespace std::chrono_literals;

// The real bounds on a clock the test moves by hand.
class PinGuardTest : public ::testing::Test {
 protected:
  PinGuard::Verdict wrong(const std::string& address) {
    return guard->check(address, [] { return false; });
  }
  PinGuard::Verdict right(const std::string& address) {
    return guard->check(address, [] { return true; });
  }
  void use(PinLimits limits) { guard = std::make_unique<PinGuard>(limits, [n = now] { return *n; }); }

  std::shared_ptr<MonoTime> now = std::make_shared<MonoTime>(MonoTime{} + 1000h);
  std::unique_ptr<PinGuard> guard = std::make_unique<PinGuard>(PinLimits{}, [n = now] { return *n; });
};

TEST_F(PinGuardTest, LockoutDoublesFromTwoSecondsToFiveMinutes) {
  PinLimits roomy;
  roomy.budget = 1000;  // the network's budget is not what this test is about
  use(roomy);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(wrong("10.0.0.9").compared) << i;
  // Each lockout holds to the millisecond before its end and not at its end;
  // every wrong PIN after it doubles the next one, up to five minutes.
  const std::chrono::seconds lockouts[] = {2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
  for (auto d : lockouts) {
    SCOPED_TRACE(d.count());
    const MonoTime locked_at = *now;
    *now = locked_at + d - 1ms;
    EXPECT_FALSE(right("10.0.0.9").compared);  // not even the right PIN is looked at
    EXPECT_TRUE(wrong("10.0.0.8").compared);   // another address is not held up
    EXPECT_TRUE(right("10.0.0.8").matched);
    *now = locked_at + d;
    EXPECT_TRUE(wrong("10.0.0.9").compared);
  }
  // A correct PIN starts the address afresh: three wrong ones are compared again.
  *now += 300s;
  EXPECT_TRUE(right("10.0.0.9").matched);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(wrong("10.0.0.9").compared) << i;
  EXPECT_FALSE(wrong("10.0.0.9").compared);
  // So does a new PIN.
  guard->pin_changed();
  EXPECT_TRUE(wrong("10.0.0.9").compared);
}

TEST_F(PinGuardTest, TenComparisonsAMinuteForTheWholeNetwork) {
  const MonoTime start = *now;
  // Ten addresses, one guess each, spend the minute's budget.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(wrong("10.0.1." + std::to_string(i)).compared) << i;
  EXPECT_EQ(guard->comparisons(), 10u);
  auto refused = wrong("10.0.2.1");
  EXPECT_FALSE(refused.compared);
  EXPECT_TRUE(refused.paused_notice);  // the user hears of it once...
  *now = start + 60s - 1ms;
  refused = right("10.0.2.2");  // ...and a right PIN waits like a wrong one
  EXPECT_FALSE(refused.compared);
  EXPECT_FALSE(refused.paused_notice);
  *now = start + 60s;
  EXPECT_TRUE(right("10.0.2.2").matched);
  EXPECT_EQ(guard->comparisons(), 11u);

  // Refused again within a minute of the last refusal: still the same pause,
  // no second notice; after a whole minute without refusals, a new one.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(wrong("10.0.3." + std::to_string(i)).compared) << i;
  EXPECT_FALSE(wrong("10.0.4.1").paused_notice);
  *now = start + 180s;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(wrong("10.0.5." + std::to_string(i)).compared) << i;
  EXPECT_TRUE(wrong("10.0.4.1").paused_notice);
}

TEST_F(PinGuardTest, OneToastPerAddressAMinute) {
  const MonoTime start = *now;
  EXPECT_TRUE(wrong("10.0.0.5").toast);
  *now = start + 59s;
  EXPECT_FALSE(wrong("10.0.0.5").toast);
  EXPECT_TRUE(wrong("10.0.0.6").toast);
  *now = start + 60s;
  EXPECT_TRUE(wrong("10.0.0.5").toast);
  EXPECT_FALSE(right("10.0.0.7").toast);
}

}  // namespace
}  // namespace tamsorin
