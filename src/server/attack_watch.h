#pragma once
// What strangers on the network are doing to the listener, told twice over:
// to the user as one lasting stretch ("under attack" from its first sign until
// a quiet spell), and to the log as one summary every few seconds instead of a
// line per refused connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/clock.h"

namespace tamsorin {

// A stretch ends after this long without a connection closed for the bounds
// or a PIN left unread for the spent budget: long enough that a flood which
// re-opens its connections every few seconds reads as one stretch.
inline constexpr auto kAttackQuiet = std::chrono::seconds(30);
// The log sums up pre-HELLO connections and pairing refusals at most this often.
inline constexpr auto kFloodLogEvery = std::chrono::seconds(10);
// Addresses named in one summary.
inline constexpr size_t kFloodLogTop = 3;

class AttackWatch {
 public:
  using Clock = std::function<MonoTime()>;
  using LogLine = std::function<void(const std::string&)>;
  explicit AttackWatch(Clock clock = mono_now, LogLine log = {});

  // A waiting connection closed (or refused at accept) to keep the bounds.
  void closed_for_bounds(const std::string& address);
  // A PIN from `address` not compared because the network's budget is spent.
  void pin_budget_spent(const std::string& address);
  // A connection that ended before its HELLO was judged (time limit, hung up,
  // not a HELLO); for the log only.
  void ended_before_hello(const std::string& address);
  // A HELLO refused by the pairing check; for the log only.
  void refused_by_pairing(const std::string& address);

  struct Status {
    bool bounds = false;      // connections closed for the bounds in this stretch
    bool pin_budget = false;  // PINs left unread in this stretch
    size_t addresses = 0;     // addresses that took part in it
    bool operator==(const Status&) const = default;
  };
  // The stretch under way, if any.
  std::optional<Status> status() const;

  // Called about once a second by the listener: writes the log summary when
  // one is due, and says whether the status changed since the last call, so
  // that the page and the console are told once per change.
  bool tick();

 private:
  enum Kind { kBounds, kPinBudget, kEnded, kRefused, kKinds };
  void note(const std::string& address, Kind kind);
  std::optional<Status> status_locked(MonoTime now) const;
  void log_summary_locked(MonoTime now);

  const Clock clock_;
  const LogLine log_;
  mutable std::mutex mu_;
  // The stretch.
  MonoTime last_sign_{};
  bool in_stretch_ = false;
  Status stretch_;
  std::unordered_set<std::string> stretch_addresses_;
  std::optional<Status> told_;
  MonoTime told_at_{};
  // The log's tally since its last summary.
  uint64_t counts_[kKinds] = {};
  std::unordered_map<std::string, uint64_t> by_address_;
  MonoTime last_log_{};
};

}  // namespace tamsorin
