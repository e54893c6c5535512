#pragma once
// Many descriptors waited on at once by one thread, and a bell that other
// threads ring to wake it.
#include <cstdint>
#include <span>

#include "platform/socket.h"
#include "util/result.h"

namespace tamsorin {

class ReadySet {
 public:
  ReadySet() = default;
  static Result<ReadySet> create();

  // Watches `fd` for input (and its peer's hang-up) under `id`; with
  // `readable` false it stays in the set but wakes nobody.
  void add(int fd, uint64_t id, bool readable = true);
  void change(int fd, uint64_t id, bool readable);
  void remove(int fd);
  // The ids of ready descriptors, after at most `timeout_ms`.
  std::span<const uint64_t> wait(int timeout_ms);

 private:
  Socket fd_;
  uint64_t ready_[64] = {};
};

class Bell {
 public:
  Bell() = default;
  static Result<Bell> create();
  int fd() const { return fd_.fd(); }
  // Safe from any thread.
  void ring() const;
  void quiet() const;

 private:
  Socket fd_;
};

// Switches O_NONBLOCK on or off.
void set_nonblocking(int fd, bool on);

}  // namespace tamsorin
