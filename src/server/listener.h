#pragma once
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/socket.h"
#include "server/packet.h"
#include "util/result.h"

namespace tamsorin {

struct AppState;

// Before pairing a peer has this long, in all, to deliver its HELLO, and the
// HELLO may be at most this large.
inline constexpr auto kHelloTime = std::chrono::seconds(10);
inline constexpr uint32_t kMaxHelloPayload = json_payload_limit(PacketKind::HELLO);
inline constexpr const char* kExpectedHello = "expected HELLO";

// Connections that have not yet been through their HELLO and the pairing
// check: at most this many in all and from one address; a connection past
// either bound is closed as soon as it is accepted, before any thread is
// started for it (loopback peers of our own user excepted).
inline constexpr size_t kMaxWaitingHellos = 64;
inline constexpr size_t kMaxWaitingPerAddress = 8;

// Counts the connections that wait for their HELLO, in all and by address.
class HelloGate : public std::enable_shared_from_this<HelloGate> {
 public:
  HelloGate(size_t total = kMaxWaitingHellos, size_t per_address = kMaxWaitingPerAddress)
      : total_limit_(total), per_address_limit_(per_address) {}

  // A place while it lives; release() gives it back early.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : gate_(std::move(o.gate_)), address_(std::move(o.address_)) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        release();
        gate_ = std::move(o.gate_);
        address_ = std::move(o.address_);
      }
      return *this;
    }
    ~Slot() { release(); }
    void release();

   private:
    friend class HelloGate;
    std::shared_ptr<HelloGate> gate_;
    std::string address_;
  };

  // A place for a connection from `address`, or none past a bound.
  std::optional<Slot> enter(const std::string& address);
  size_t waiting() const;

 private:
  void leave(const std::string& address);

  const size_t total_limit_, per_address_limit_;
  mutable std::mutex mu_;
  size_t total_ = 0;
  std::unordered_map<std::string, size_t> by_address_;
};

// A listening socket on all IPv4 addresses: the configured port, else the next
// three (wrapping past 65535), else any free port; the error of the last
// attempt otherwise.
Result<Socket> bind_listener(uint16_t port);

// Starts the detached accept thread "server"; a start-up that cannot make the
// thread ends with "spawn server".
void spawn_server(std::shared_ptr<AppState> state, Socket listener);

// Serves one accepted connection from HELLO to close; `slot` is given back
// once the HELLO has been read and judged.
Status handle_connection(std::shared_ptr<AppState> state, Socket socket, HelloGate::Slot slot = {});

// "ip:port", an IPv6 address in brackets; empty when unknown.
std::string peer_text(const sockaddr_storage& peer);

}  // namespace tamsorin
