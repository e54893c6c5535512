#pragma once
// The core's shared state with a real listener on a loopback port, a video
// queue the test reads itself, and a log of the events the core emits.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/app_state.h"
#include "phone/test_phone.h"
#include "server/listener.h"
#include "support/process.h"

namespace tamsorin::test {

class EventLog {
 public:
  void push(UiEvent e) {
    {
      std::lock_guard lk(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  // The first event (from `from` on) of type T that `pred` accepts.
  template <class T, class P>
  std::optional<T> wait(P pred, size_t* from = nullptr, Millis limit = kPhoneWait) {
    std::unique_lock lk(mu_);
    std::optional<T> found;
    size_t start = from ? *from : 0;
    cv_.wait_for(lk, limit, [&] {
      for (size_t i = start; i < events_.size(); ++i) {
        if (auto* e = std::get_if<T>(&events_[i].event); e && pred(*e)) {
          found = *e;
          if (from) *from = i + 1;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  template <class T>
  size_t count() {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (auto& e : events_) n += std::holds_alternative<T>(e.event);
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<UiEvent> events_;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    auto [tx, rx] = make_channel<VideoMsg>(kVideoQueue);
    state = std::make_shared<AppState>();
    state->video_tx = std::move(tx);
    video_rx = std::move(rx);
    state->pc_id = "pc-1";
    state->video_stats = std::make_shared<VideoStats>();
    Settings s;
    s.pc_name = "Test PC";
    state->settings.set(s);
    state->pin.set("123456");
    // The listener outlives the test (its thread never ends), so the sink
    // holds the log, not the fixture.
    state->event_sink = [log = events](UiEvent e) { log->push(std::move(e)); };
    auto l = bind_listener(0);
    ASSERT_TRUE(l.ok());
    port = *l->local_port();
    spawn_server(state, std::move(*l));
  }

  TestPhone connect() {
    auto p = TestPhone::connect("127.0.0.1", port);
    EXPECT_TRUE(p.ok());
    return std::move(*p);
  }

  // A phone with an accepted media session.
  TestPhone media_phone(nlohmann::json hello = {{"device_id", "p1"}, {"device_name", "P"}}) {
    TestPhone p = connect();
    EXPECT_TRUE(p.hello(hello).ok());
    auto r = p.read_reply();
    EXPECT_TRUE(r.ok() && (*r)["ok"] == true) << (r.ok() ? r->dump() : r.error().message());
    return p;
  }

  // Waits until the session has handled everything sent so far.
  void barrier(TestPhone& p) {
    ASSERT_TRUE(p.ping(42).ok());
    ASSERT_TRUE(p.read_kind(PacketKind::PONG).ok());
  }

  // Waits until no media session runs any more.
  bool wait_session_over(Millis limit = kPhoneWait) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (state->session_active.load()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(Millis(10));
    }
    return true;
  }

  std::vector<VideoMsg> drain_video() {
    std::vector<VideoMsg> out;
    while (auto m = video_rx.try_recv()) out.push_back(std::move(*m));
    return out;
  }

  TempDir dir_;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<AppState> state;
  VideoReceiver video_rx;
  uint16_t port = 0;
};

}  // namespace tamsorin::test
