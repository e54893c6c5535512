#include "server/attack_watch.h"

#include <algorithm>
#include <vector>

#include "util/log.h"

namespace tamsorin {

namespace {
// Addresses remembered per stretch and per summary: past this a flood of
// forged sources costs no more memory, and the counts stop growing.
constexpr size_t kMaxTracked = 4096;
}  // namespace

AttackWatch::AttackWatch(Clock clock, LogLine log) : clock_(std::move(clock)), log_(std::move(log)) {}

void AttackWatch::closed_for_bounds(const std::string& address) { note(address, kBounds); }
void AttackWatch::pin_budget_spent(const std::string& address) { note(address, kPinBudget); }
void AttackWatch::ended_before_hello(const std::string& address) { note(address, kEnded); }
void AttackWatch::refused_by_pairing(const std::string& address) { note(address, kRefused); }

void AttackWatch::note(const std::string& address, Kind kind) {
  std::lock_guard lk(mu_);
  const MonoTime now = clock_();
  ++counts_[kind];
  // A PIN left unread is also a refusal by pairing, which counts the address.
  if (kind != kPinBudget && (by_address_.size() < kMaxTracked || by_address_.count(address))) ++by_address_[address];
  if (kind != kBounds && kind != kPinBudget) return;
  if (!in_stretch_ || now - last_sign_ >= kAttackQuiet) {
    in_stretch_ = true;
    stretch_ = {};
    stretch_addresses_.clear();
  }
  last_sign_ = now;
  (kind == kBounds ? stretch_.bounds : stretch_.pin_budget) = true;
  if (stretch_addresses_.size() < kMaxTracked) stretch_addresses_.insert(address);
  stretch_.addresses = stretch_addresses_.size();
}

std::optional<AttackWatch::Status> AttackWatch::status_locked(MonoTime now) const {
  if (!in_stretch_ || now - last_sign_ >= kAttackQuiet) return std::nullopt;
  return stretch_;
}

std::optional<AttackWatch::Status> AttackWatch::status() const {
  std::lock_guard lk(mu_);
  return status_locked(clock_());
}

void AttackWatch::log_summary_locked(MonoTime now) {
  if (now - last_log_ < kFloodLogEvery) return;
  const uint64_t total = counts_[kBounds] + counts_[kEnded] + counts_[kRefused];
  if (total == 0) return;
  last_log_ = now;
  std::vector<std::pair<std::string, uint64_t>> top(by_address_.begin(), by_address_.end());
  const size_t n = std::min(kFloodLogTop, top.size());
  std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(n), top.end(),
                    [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string line = "connections refused or ended before pairing: " + std::to_string(counts_[kBounds]) +
                     " closed for the bounds, " + std::to_string(counts_[kEnded]) + " ended before their HELLO, " +
                     std::to_string(counts_[kRefused]) + " refused by pairing (" + std::to_string(counts_[kPinBudget]) +
                     " of them with the PIN budget spent), from " + std::to_string(by_address_.size()) +
                     " addresses; most from";
  for (size_t i = 0; i < n; ++i) line += (i ? ", " : " ") + top[i].first + " (" + std::to_string(top[i].second) + ")";
  std::fill(std::begin(counts_), std::end(counts_), 0);
  by_address_.clear();
  if (log_)
    log_(line);
  else
    log::server().info("{}", line);
}

bool AttackWatch::tick() {
  std::lock_guard lk(mu_);
  const MonoTime now = clock_();
  log_summary_locked(now);
  auto now_status = status_locked(now);
  if (now_status == told_) return false;
  // A stretch that starts, ends or changes its kind is told at once; a
  // growing count of addresses at most as often as the log is written.
  const bool only_count =
      now_status && told_ && now_status->bounds == told_->bounds && now_status->pin_budget == told_->pin_budget;
  if (only_count && now - told_at_ < kFloodLogEvery) return false;
  told_ = now_status;
  told_at_ = now;
  return true;
}

}  // namespace tamsorin
