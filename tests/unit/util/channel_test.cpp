/*
 * Exercises the bounded and unbounded channel from both ends: what a full queue does to a sender,
 * how closing travels in each direction, and whether concurrent producers lose or repeat anything.
 * Receiving reports the end only once the queue is drained and the last sender is gone, so the
 * tests drop their own sender before they expect it.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace tamsorin;
using namespace std::chrono_literals;

TEST(Channel, BoundedTrySendRefusesWhenFullAndKeepsTheValue) {
  auto [tx, rx] = make_channel<std::string>(2);
  EXPECT_EQ(tx.try_send(std::string("a")), SendStatus::Ok);
  EXPECT_EQ(tx.try_send(std::string("b")), SendStatus::Ok);
  std::string c = "c";
  EXPECT_EQ(tx.try_send(std::move(c)), SendStatus::Full);
  EXPECT_EQ(c, "c");  // a refused message stays with its sender
  EXPECT_EQ(tx.len(), 2u);
  EXPECT_EQ(*rx.recv(), "a");
  // The receive above freed one slot, so "c" fits beside "b"; the queue is full again and "d"
  // times out.
  EXPECT_EQ(tx.send_timeout(std::move(c), 10ms), SendStatus::Ok);
  EXPECT_EQ(tx.send_timeout(std::string("d"), 20ms), SendStatus::Full);
}

TEST(Channel, ClosesForReceiverWhenLastSenderGoesAfterDraining) {
  // Capacity 0 means no limit here: both sends return before anything is received.
  auto [tx, rx] = make_channel<int>(0);
  {
    auto tx2 = tx;
    tx2.send(1);
  }
  tx.send(2);
  tx = Sender<int>();
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(*rx.recv(), 2);
  EXPECT_FALSE(rx.recv().has_value());
  RecvStatus st;
  EXPECT_FALSE(rx.try_recv(&st));
  EXPECT_EQ(st, RecvStatus::Closed);
}

TEST(Channel, ClosesForSendersWhenReceiverGoes) {
  auto [tx, rx] = make_channel<int>(1);
  tx.send(1);
  std::thread t([&] { EXPECT_EQ(tx.send(2), SendStatus::Closed); });  // blocked on a full queue
  // Gives the thread time to block; closing must then wake it, or the join would hang.
  std::this_thread::sleep_for(20ms);
  rx.close();
  t.join();
  EXPECT_EQ(tx.try_send(3), SendStatus::Closed);
}

TEST(Channel, RecvTimeoutReportsEmptyThenWakesOnSend) {
  auto [tx, rx] = make_channel<int>(4);
  RecvStatus st;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rx.recv_timeout(30ms, &st));
  EXPECT_EQ(st, RecvStatus::Empty);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 25ms);
  std::thread t([tx = tx]() mutable { tx.send(7); });
  EXPECT_EQ(*rx.recv_timeout(5s, &st), 7);
  t.join();
}

TEST(Channel, ManyProducersDeliverEverythingOnce) {
  auto [tx, rx] = make_channel<int>(8);
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([tx = tx, t]() mutable {
      for (int i = 0; i < kEach; ++i) tx.send(t * kEach + i);
    });
  // Without this the test's own sender would keep the channel open and the receive loop would
  // never end.
  tx = Sender<int>();
  std::vector<int> seen(kThreads * kEach, 0);
  while (auto v = rx.recv()) ++seen[*v];
  for (auto& p : producers) p.join();
  for (int n : seen) ASSERT_EQ(n, 1);
}
