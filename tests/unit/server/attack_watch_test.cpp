#include "server/attack_watch.h"

#include <gtest/gtest.h>

#include <memory>

namespace tamsorin {
namespace {

using namespace std::chrono_literals;

class AttackWatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<MonoTime> now = std::make_shared<MonoTime>(MonoTime{} + 1h);
  std::vector<std::string> lines;
  AttackWatch watch{[n = now] { return *n; }, [this](const std::string& l) { lines.push_back(l); }};
};

TEST_F(AttackWatchTest, AStretchLastsUntilAQuietSpellAndIsToldOncePerChange) {
  // Pre-HELLO ends and pairing refusals are for the log, not an attack.
  watch.ended_before_hello("10.0.0.9");
  watch.refused_by_pairing("10.0.0.9");
  EXPECT_FALSE(watch.status());
  EXPECT_FALSE(watch.tick());

  watch.closed_for_bounds("10.0.0.1");
  watch.closed_for_bounds("10.0.0.1");
  ASSERT_TRUE(watch.status());
  EXPECT_EQ(*watch.status(), (AttackWatch::Status{true, false, 1}));
  EXPECT_TRUE(watch.tick());
  EXPECT_FALSE(watch.tick());

  // More addresses: told, but not more often than the log is written.
  *now += 1s;
  watch.closed_for_bounds("10.0.0.2");
  EXPECT_EQ(watch.status()->addresses, 2u);
  EXPECT_FALSE(watch.tick());
  *now += kFloodLogEvery;
  EXPECT_TRUE(watch.tick());

  // A new kind of sign is told at once.
  watch.pin_budget_spent("10.0.0.3");
  EXPECT_EQ(*watch.status(), (AttackWatch::Status{true, true, 3}));
  EXPECT_TRUE(watch.tick());

  // Quiet for just under the spell: still on; at the spell: over, told once.
  *now += kAttackQuiet - 1ms;
  EXPECT_TRUE(watch.status());
  EXPECT_FALSE(watch.tick());
  *now += 1ms;
  EXPECT_FALSE(watch.status());
  EXPECT_TRUE(watch.tick());
  EXPECT_FALSE(watch.tick());

  // The next stretch counts afresh.
  watch.pin_budget_spent("10.0.0.7");
  EXPECT_EQ(*watch.status(), (AttackWatch::Status{false, true, 1}));
}

TEST_F(AttackWatchTest, AFloodIsSummedUpOnceInEachLogSpell) {
  // 20,000 refusals over 30 s from 50 addresses, most from three of them.
  for (int s = 0; s < 30; ++s) {
    for (int i = 0; i < 600; ++i) watch.closed_for_bounds("10.1.0." + std::to_string(i % 47));
    for (int i = 0; i < 20; ++i) watch.ended_before_hello("10.2.0.1");
    for (int i = 0; i < 30; ++i) watch.refused_by_pairing("10.2.0.2");
    watch.pin_budget_spent("10.2.0.2");
    watch.closed_for_bounds("10.2.0.3");
    watch.tick();
    *now += 1s;
  }
  // One line at the first sign, then one per spell.
  ASSERT_EQ(lines.size(), 3u);
  const std::string& first = lines.front();
  EXPECT_NE(
      first.find("601 closed for the bounds, 20 ended before their HELLO, 30 refused by pairing (1 of them "
                 "with the PIN budget spent), from 50 addresses; most from 10.2.0.2 (30), 10.2.0.1 (20), 10.1.0."),
      std::string::npos)
      << first;
  EXPECT_NE(lines[1].find("6010 closed for the bounds"), std::string::npos) << lines[1];
  for (const auto& l : lines) EXPECT_LT(l.size(), 400u);
  // Nothing more to say once the flood is over.
  *now += kFloodLogEvery;
  watch.tick();
  *now += kFloodLogEvery;
  watch.tick();
  EXPECT_EQ(lines.size(), 4u);
}

}  // namespace
}  // namespace tamsorin
