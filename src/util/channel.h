#pragma once
// Multi-producer queues, bounded or unbounded. A channel closes for its
// receiver when the last Sender is gone (after what is queued has been taken),
// and for its senders when the Receiver is gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tamsorin {

enum class SendStatus { Ok, Full, Closed };
enum class RecvStatus { Ok, Empty, Closed };

namespace detail {
template <class T>
struct ChannelCore {
  explicit ChannelCore(size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> items;
  size_t capacity;  // 0: unbounded
  size_t senders = 0;
  bool receiver_alive = true;
  size_t leaving_waiters = 0;  // senders waiting in send_timeout_leaving

  // The caller holds mu. With capacity 2 this is true from the second queued item on; with
  // capacity 0 it stays false, so a send never waits for room.
  bool full() const { return capacity != 0 && items.size() >= capacity; }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : c_(std::move(c)) { attach(); }
  Sender(const Sender& o) : c_(o.c_) { attach(); }
  // The sender count stays as it is: the reference moves over and leaves `o` null, so detach() in
  // its destructor does nothing.
  Sender(Sender&& o) noexcept : c_(std::move(o.c_)) {}
  // Taking `o` by value serves copy and move alike. After the swap `o` holds the old channel, and
  // its destructor gives up that sender.
  Sender& operator=(Sender o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~Sender() { detach(); }

  explicit operator bool() const { return c_ != nullptr; }

  // Waits for room. Ok, or Closed when the receiver is gone.
  SendStatus send(T&& v) {
    if (!c_) return SendStatus::Closed;
    std::unique_lock lk(c_->mu);
    // The wait also ends when the receiver goes away, or a sender blocked on a full queue would
    // hang; push() then tells the two cases apart.
    c_->not_full.wait(lk, [&] { return !c_->receiver_alive || !c_->full(); });
    return push(lk, std::move(v));
  }
  SendStatus send(const T& v) { return send(T(v)); }

  // One attempt; on failure `v` is left untouched so the caller may keep it.
  SendStatus try_send(T&& v) {
    if (!c_) return SendStatus::Closed;
    std::unique_lock lk(c_->mu);
    if (!c_->receiver_alive) return SendStatus::Closed;
    if (c_->full()) return SendStatus::Full;
    return push(lk, std::move(v));
  }
  SendStatus try_send(const T& v) {
    T copy(v);
    return try_send(std::move(copy));
  }

  // Full means that no room came within `limit`. `v` is moved from only when it is queued, so
  // after Full or Closed the caller still has it.
  template <class Rep, class Period>
  SendStatus send_timeout(T&& v, std::chrono::duration<Rep, Period> limit) {
    if (!c_) return SendStatus::Closed;
    std::unique_lock lk(c_->mu);
    if (!c_->not_full.wait_for(lk, limit, [&] { return !c_->receiver_alive || !c_->full(); }))
      return SendStatus::Full;
    return push(lk, std::move(v));
  }

  // As send_timeout, but leaving `room` places of a bounded queue free (one
  // place at least is this sender's): they stay for the other senders,
  // whatever this one sends.
  template <class Rep, class Period>
  SendStatus send_timeout_leaving(T&& v, size_t room, std::chrono::duration<Rep, Period> limit) {
    if (!c_) return SendStatus::Closed;
    std::unique_lock lk(c_->mu);
    const size_t cap = c_->capacity;
    const size_t most = cap == 0 ? SIZE_MAX : cap > room ? cap - room : 1;
    ++c_->leaving_waiters;
    const bool ok = c_->not_full.wait_for(lk, limit, [&] { return !c_->receiver_alive || c_->items.size() < most; });
    --c_->leaving_waiters;
    if (!ok) return SendStatus::Full;
    return push(lk, std::move(v));
  }

  size_t len() const {
    if (!c_) return 0;
    std::lock_guard lk(c_->mu);
    return c_->items.size();
  }

  // True when both ends belong to the same channel.
  bool same_channel(const Sender& o) const { return c_ == o.c_; }

 private:
  // Needs lk held and room already checked. It unlocks before notifying, so that the woken
  // receiver does not run straight into a held mutex.
  SendStatus push(std::unique_lock<std::mutex>& lk, T&& v) {
    if (!c_->receiver_alive) return SendStatus::Closed;
    c_->items.push_back(std::move(v));
    lk.unlock();
    c_->not_empty.notify_one();
    return SendStatus::Ok;
  }
  void attach() {
    if (!c_) return;
    std::lock_guard lk(c_->mu);
    ++c_->senders;
  }
  void detach() {
    if (!c_) return;
    bool last;
    {
      std::lock_guard lk(c_->mu);
      // Counted down under the mutex, so a receiver that has just tested `senders` and is about to
      // sleep cannot miss the notification below.
      last = --c_->senders == 0;
    }
    if (last) c_->not_empty.notify_all();
    c_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> c_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : c_(std::move(c)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    c_ = std::move(o.c_);
    return *this;
  }
  ~Receiver() { close(); }

  explicit operator bool() const { return c_ != nullptr; }

  // Waits for a message; none once the channel is closed and drained.
  std::optional<T> recv() {
    if (!c_) return std::nullopt;
    std::unique_lock lk(c_->mu);
    c_->not_empty.wait(lk, [&] { return !c_->items.empty() || c_->senders == 0; });
    return pop(lk);
  }

  // Items still queued are handed out even after the last sender is gone; Closed is reported only
  // once the queue is empty.
  std::optional<T> try_recv(RecvStatus* status = nullptr) {
    if (!c_) return set(status, RecvStatus::Closed), std::nullopt;
    std::unique_lock lk(c_->mu);
    if (c_->items.empty()) {
      set(status, c_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty);
      return std::nullopt;
    }
    set(status, RecvStatus::Ok);
    return pop(lk);
  }

  template <class Rep, class Period>
  std::optional<T> recv_timeout(std::chrono::duration<Rep, Period> limit, RecvStatus* status = nullptr) {
    if (!c_) return set(status, RecvStatus::Closed), std::nullopt;
    std::unique_lock lk(c_->mu);
    c_->not_empty.wait_for(lk, limit, [&] { return !c_->items.empty() || c_->senders == 0; });
    if (c_->items.empty()) {
      set(status, c_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty);
      return std::nullopt;
    }
    set(status, RecvStatus::Ok);
    return pop(lk);
  }

  size_t len() const {
    if (!c_) return 0;
    std::lock_guard lk(c_->mu);
    return c_->items.size();
  }

  // Drops the unread items and wakes every waiting sender, since each of them now has to return
  // Closed. A second call finds c_ null and does nothing.
  void close() {
    if (!c_) return;
    {
      std::lock_guard lk(c_->mu);
      c_->receiver_alive = false;
      c_->items.clear();
    }
    c_->not_full.notify_all();
    c_.reset();
  }

 private:
  static void set(RecvStatus* s, RecvStatus v) {
    if (s) *s = v;
  }
  std::optional<T> pop(std::unique_lock<std::mutex>& lk) {
    if (c_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(c_->items.front()));
    c_->items.pop_front();
    // Waiters for less room than the queue's whole may not be the ones the
    // freed place is for: all of them look.
    const bool all = c_->leaving_waiters > 0;
    lk.unlock();
    if (all)
      c_->not_full.notify_all();
    else
      c_->not_full.notify_one();
    return v;
  }

  std::shared_ptr<detail::ChannelCore<T>> c_;
};

// capacity 0 makes an unbounded channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  // The Sender counts itself in its constructor, so `senders` is already 1 when the pair is
  // returned and the receiver does not see a closed channel.
  return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
  return make_channel<T>(0);
}

}  // namespace tamsorin
