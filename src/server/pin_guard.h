#pragma once
// Bounds on guessing the PIN over the network: each address is locked out for
// a while after a few wrong PINs, and the whole network together gets only a
// small number of comparisons a minute. At 10 a minute, trying each of the
// million PINs once takes 100,000 minutes (about 69 days), and finds the PIN
// after about 35 days on average, from any number of addresses.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/clock.h"

namespace tamsorin {

struct PinLimits {
  // Wrong PINs an address may try before its first lockout.
  uint32_t free_tries = 3;
  // The first lockout; each further wrong PIN doubles it, up to the longest.
  MonoClock::duration first_lockout = std::chrono::seconds(2);
  MonoClock::duration longest_lockout = std::chrono::minutes(5);
  // PIN comparisons for all addresses together within `window`.
  uint32_t budget = 10;
  MonoClock::duration window = std::chrono::minutes(1);
  // An address is told about at most once in this time.
  MonoClock::duration toast_every = std::chrono::minutes(1);
  // An address without a wrong PIN for this long is forgotten.
  MonoClock::duration forget_after = std::chrono::minutes(10);
};

class PinGuard {
 public:
  using Clock = std::function<MonoTime()>;
  explicit PinGuard(PinLimits limits = {}, Clock clock = mono_now);

  struct Verdict {
    bool compared = false;  // the PIN was compared at all
    bool matched = false;
    bool toast = false;           // tell the user about this wrong PIN
    bool paused_notice = false;   // tell the user that pairing is paused
    bool budget_spent = false;    // not compared: the network's budget is spent
  };

  // Compares a PIN from `address` with `compare` (which returns whether it
  // matched) unless the address is locked out or the budget is spent; in
  // both those cases the PIN counts as wrong without being looked at.
  Verdict check(const std::string& address, const std::function<bool()>& compare);

  // A new PIN: every address starts afresh.
  void pin_changed();

  // Comparisons made since start.
  uint64_t comparisons() const;

 private:
  struct Address {
    uint32_t wrong = 0;
    MonoClock::duration lockout{};
    MonoTime locked_until{};
    MonoTime last_wrong{};
    bool toasted = false;
    MonoTime last_toast{};
  };
  void forget_idle(MonoTime now);

  const PinLimits limits_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Address> addresses_;
  std::deque<MonoTime> recent_;  // times of the comparisons within the window
  bool paused_told_ = false;
  MonoTime last_paused_{};
  uint64_t comparisons_ = 0;
  MonoTime last_forget_{};
};

}  // namespace tamsorin
