/*
 * Collects the UI events an AppState emits so that a test thread can wait for them while other
 * threads work. StateWithLog routes the state's event sink into an EventLog, whose one mutex
 * guards the list against pushes from any thread. The readers copy out what they need, and the
 * waiting calls sleep until a push wakes them. A separate polling helper serves conditions that
 * raise no event.
 */
#pragma once
// Shared pieces of the transfer tests: a state whose events are recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/app_state.h"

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
  std::vector<nlohmann::json> transfers() const {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_)
      if (auto* t = std::get_if<UiEvent::Transfer>(&e.event)) out.push_back(t->value);
    return out;
  }
  std::vector<std::string> toasts() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (auto* t = std::get_if<UiEvent::Toast>(&e.event)) out.push_back(t->text);
    return out;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return events_.size();
  }
  // Waits until some transfer event satisfies `pred`.
  bool wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    // The whole list is scanned on each wake, so an event pushed before the wait began also
    // counts. The predicate runs with the mutex held and must not call back into the log, which
    // would deadlock.
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& e : events_)
        if (auto* t = std::get_if<UiEvent::Transfer>(&e.event); t && pred(t->value)) return true;
      return false;
    });
  }
  // Waits until the item `id` reaches `state`.
  bool wait_item(const std::string& id, const std::string& state,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_for(
        [&](const nlohmann::json& v) {
          // The kind is tested first because indexing a const JSON object by an absent key is
          // undefined.
          return v["kind"] == "item" && v["item"]["id"] == id && v["item"]["state"] == state;
        },
        limit);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<UiEvent> events_;
};

struct StateWithLog {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  explicit StateWithLog(const std::string& receive_dir = "") {
    // The sink holds its own shared pointer to the log, not `this`, so it stays valid if this
    // struct is copied or destroyed before the state.
    state->event_sink = [l = log](UiEvent e) { l->push(std::move(e)); };
    state->settings.lock()->receive_dir = receive_dir;
  }
};

// Polls `cond` until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check catches a condition that came true during the final sleep.
  return cond();
}

}  // namespace tamsorin::test
