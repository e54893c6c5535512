#include "server/pin_guard.h"

#include <algorithm>

namespace tamsorin {

namespace {
// Idle addresses are looked for at most this often.
constexpr auto kForgetEvery = std::chrono::seconds(10);
}  // namespace

PinGuard::PinGuard(PinLimits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

void PinGuard::forget_idle(MonoTime now) {
  if (now - last_forget_ < kForgetEvery) return;
  last_forget_ = now;
  std::erase_if(addresses_, [&](const auto& kv) {
    const Address& a = kv.second;
    return now >= a.locked_until && now - a.last_wrong >= limits_.forget_after;
  });
}

PinGuard::Verdict PinGuard::check(const std::string& address, const std::function<bool()>& compare) {
  std::lock_guard lk(mu_);
  const MonoTime now = clock_();
  forget_idle(now);
  Verdict v;
  auto found = addresses_.find(address);
  if (found != addresses_.end() && now < found->second.locked_until) return v;

  while (!recent_.empty() && now - recent_.front() >= limits_.window) recent_.pop_front();
  if (recent_.size() >= limits_.budget) {
    // Told once for each stretch of refusals; a stretch ends after a whole
    // window without one.
    v.budget_spent = true;
    v.paused_notice = !paused_told_ || now - last_paused_ >= limits_.window;
    paused_told_ = true;
    last_paused_ = now;
    return v;
  }
  recent_.push_back(now);
  ++comparisons_;
  v.compared = true;
  // Compared under this lock, so that connections from one address at once
  // cannot all get past its lockout.
  v.matched = compare();
  if (v.matched) {
    if (found != addresses_.end()) addresses_.erase(found);
    return v;
  }
  Address& a = addresses_[address];
  a.last_wrong = now;
  if (++a.wrong >= limits_.free_tries) {
    a.lockout = a.wrong == limits_.free_tries ? limits_.first_lockout
                                              : std::min(a.lockout * 2, limits_.longest_lockout);
    a.locked_until = now + a.lockout;
  }
  if (!a.toasted || now - a.last_toast >= limits_.toast_every) {
    a.toasted = true;
    a.last_toast = now;
    v.toast = true;
  }
  return v;
}

void PinGuard::pin_changed() {
  std::lock_guard lk(mu_);
  addresses_.clear();
}

uint64_t PinGuard::comparisons() const {
  std::lock_guard lk(mu_);
  return comparisons_;
}

}  // namespace tamsorin
