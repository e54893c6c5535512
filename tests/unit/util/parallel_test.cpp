#include "util/parallel.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <stdexcept>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace tamsorin;
using namespace std::chrono_literals;

namespace {

// How often each row was handed to a body, and whether each chunk was whole
// and no longer than asked.
struct Coverage {
  std::vector<std::atomic<int>> seen;
  std::atomic<bool> bad_chunk{false};
  explicit Coverage(size_t rows) : seen(rows) {}

  void run(size_t rows, size_t per) {
    for_row_chunks(rows, per, [&](size_t r0, size_t r1) {
      // A chunk starts at a multiple of `per` and only the last may be shorter: 17 rows by 16 give
      // 0 to 16 and 16 to 17. With `per` 0 the loop chooses the size, so only the bounds are
      // checked.
      if (r0 >= r1 || r1 > rows || (per > 0 && r1 - r0 > per) || (per > 0 && r0 % per != 0)) bad_chunk = true;
      // The second bound keeps a wrong range from writing past the counters; it is then reported
      // through bad_chunk.
      for (size_t r = r0; r < r1 && r < rows; ++r) seen[r].fetch_add(1);
    });
  }
  bool each_once() const {
    for (const auto& s : seen)
      if (s.load() != 1) return false;
    return !bad_chunk.load();
  }
};

// The threads that ran chunks of a loop slow enough for the workers to wake
// and join it.
std::set<std::thread::id> threads_of_a_slow_loop() {
  std::mutex mu;
  std::set<std::thread::id> threads;
  for_row_chunks(64, 1, [&](size_t, size_t) {
    std::this_thread::sleep_for(1ms);
    std::lock_guard lk(mu);
    threads.insert(std::this_thread::get_id());
  });
  return threads;
}

double process_cpu_seconds() {
  timespec ts;
  // This clock adds up the time of all threads in the process, so busy workers show even while the
  // caller sleeps.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

TEST(ParallelRows, EveryRowOnceInWholeChunks) {
  struct Case {
    size_t rows, per;
  };
  const Case cases[] = {{0, 4}, {1, 1}, {7, 0}, {5, 16}, {16, 16}, {17, 16}, {1080, 13}, {4000, 1}};
  for (const Case& c : cases) {
    Coverage cov(c.rows);
    cov.run(c.rows, c.per);
    EXPECT_TRUE(cov.each_once()) << c.rows << " rows by " << c.per;
  }
}

TEST(ParallelRows, ManyChunksReachTheWorkers) {
  if (parallel_width() < 2) GTEST_SKIP() << "one processor";
  const auto threads = threads_of_a_slow_loop();
  EXPECT_GT(threads.size(), 1u);
  EXPECT_LE(threads.size(), parallel_width());
}

TEST(ParallelRows, CallerOnlyKeepsTheLoopOnItsThread) {
  // Named so that it lives through the loop; a temporary would be gone before the loop began.
  const parallel_detail::CallerOnly here;
  std::atomic<bool> elsewhere{false};
  const auto me = std::this_thread::get_id();
  for_row_chunks(64, 1, [&](size_t, size_t) {
    if (std::this_thread::get_id() != me) elsewhere = true;
  });
  EXPECT_FALSE(elsewhere.load());
}

// A loop inside a task and loops from several threads at once finish, each
// row once: the pool never waits on itself.
TEST(ParallelRows, NestedAndConcurrentLoopsFinish) {
  constexpr size_t kOuter = 24, kInner = 200;
  std::vector<std::unique_ptr<Coverage>> inner;
  for (size_t i = 0; i < kOuter; ++i) inner.push_back(std::make_unique<Coverage>(kInner));
  // With one row per chunk, r0 is the index of the outer task. Each inner loop splits 200 rows by
  // 7 into 29 chunks, the last of 4 rows.
  for_row_chunks(kOuter, 1, [&](size_t r0, size_t) { inner[r0]->run(kInner, 7); });
  for (auto& c : inner) EXPECT_TRUE(c->each_once());

  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        Coverage c(3000);
        c.run(3000, 11);
        if (!c.each_once()) failures.fetch_add(1);
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// A body that throws, on the caller's thread or on a worker's, ends neither
// the program nor the pool: the loop stops, the caller gets the exception,
// and the next loop runs on every thread again.
TEST(ParallelRows, ThrowingBodyReachesTheCallerAndThePoolGoesOn) {
  if (parallel_width() < 2) GTEST_SKIP() << "one processor: no workers";
  const auto caller = std::this_thread::get_id();
  const std::pair<const char*, std::function<bool(size_t)>> throwers[] = {
      {"on the caller", [&](size_t) { return std::this_thread::get_id() == caller; }},
      {"on a worker", [&](size_t) { return std::this_thread::get_id() != caller; }},
      {"on every chunk", [](size_t) { return true; }},
  };
  for (const auto& [where, throws] : throwers) {
    SCOPED_TRACE(where);
    int threw = 0;
    for (int k = 0; k < 5; ++k) {
      std::atomic<bool> thrown{false};
      try {
        for_row_chunks(64, 1, [&](size_t r0, size_t) {
          std::this_thread::sleep_for(1ms);  // slow enough for the workers to take chunks
          if (throws(r0)) {
            thrown = true;
            throw std::runtime_error("row " + std::to_string(r0));
          }
        });
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("row ", 0), 0u);
        ++threw;
        continue;
      }
      EXPECT_FALSE(thrown) << "a chunk threw and the loop returned as if it had not";
    }
    EXPECT_GT(threw, 0);
    // The pool still covers every row once and still reaches its workers.
    Coverage c(4096);
    c.run(4096, 1);
    EXPECT_TRUE(c.each_once());
    EXPECT_GE(threads_of_a_slow_loop().size(), 2u);
  }
}

// Between pictures the workers sleep: a process that ran loops and now waits
// uses next to no processor time.
TEST(ParallelRows, WorkersSleepBetweenLoops) {
  if (parallel_width() < 2) GTEST_SKIP() << "one processor: no workers to watch";
  // The loops reach the workers, so what is measured below is workers that
  // ran and now wait, not workers that never woke.
  ASSERT_GE(threads_of_a_slow_loop().size(), 2u);
  // The time idle is what is measured here, not a wait for an event.
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(300ms);
  const double used = process_cpu_seconds() - before;
  EXPECT_LT(used, 0.03) << "the pool burns processor time while idle";
}
