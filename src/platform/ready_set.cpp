/*
 * Lets one thread sleep on many descriptors through epoll, and other threads wake it through an
 * eventfd added to the same set. Reporting is level-triggered, so a rung bell makes each wait
 * return at once until it is quieted.
 */
#include "platform/ready_set.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace tamsorin {

namespace {
// Must not exceed the length of `ready_`, which wait() fills without a further check.
constexpr int kMaxReady = 64;
uint32_t events_for(bool readable) { return readable ? EPOLLIN | EPOLLRDHUP : 0; }
}  // namespace

Result<ReadySet> ReadySet::create() {
  ReadySet s;
  s.fd_ = Socket(::epoll_create1(EPOLL_CLOEXEC));
  if (!s.fd_.valid()) return Error(errno_text(errno));
  return s;
}

void ReadySet::add(int fd, uint64_t id, bool readable) {
  epoll_event ev{};
  ev.events = events_for(readable);
  ev.data.u64 = id;
  (void)::epoll_ctl(fd_.fd(), EPOLL_CTL_ADD, fd, &ev);
}

void ReadySet::change(int fd, uint64_t id, bool readable) {
  epoll_event ev{};
  ev.events = events_for(readable);
  ev.data.u64 = id;
  (void)::epoll_ctl(fd_.fd(), EPOLL_CTL_MOD, fd, &ev);
}

void ReadySet::remove(int fd) { (void)::epoll_ctl(fd_.fd(), EPOLL_CTL_DEL, fd, nullptr); }

std::span<const uint64_t> ReadySet::wait(int timeout_ms) {
  epoll_event events[kMaxReady];
  const int n = ::epoll_wait(fd_.fd(), events, kMaxReady, timeout_ms);
  // A timeout and a failure such as EINTR both give an empty span.
  if (n <= 0) return {};
  for (int i = 0; i < n; ++i) ready_[i] = events[i].data.u64;
  // The span views `ready_`, so the next wait() overwrites it.
  return {ready_, static_cast<size_t>(n)};
}

Result<Bell> Bell::create() {
  Bell b;
  b.fd_ = Socket(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!b.fd_.valid()) return Error(errno_text(errno));
  return b;
}

void Bell::ring() const {
  const uint64_t one = 1;
  (void)!::write(fd_.fd(), &one, sizeof one);
}

void Bell::quiet() const {
  uint64_t v;
  // Rings add up in the counter: three rings are read as one 3, and the next read fails with
  // EAGAIN, ending the loop.
  while (::read(fd_.fd(), &v, sizeof v) > 0) {
  }
}

void set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

}  // namespace tamsorin
