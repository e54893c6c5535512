#pragma once
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/socket.h"
#include "server/packet.h"
#include "server/records.h"
#include "util/result.h"

namespace tamsorin {

struct AppState;

// A peer has this long, in all, to deliver its HELLO, and the HELLO may be at
// most this large.
inline constexpr auto kHelloTime = std::chrono::seconds(10);
inline constexpr uint32_t kMaxHelloPayload = json_payload_limit(PacketKind::HELLO);
inline constexpr const char* kExpectedHello = "expected HELLO";

// Connections that have not yet delivered their HELLO wait in one event loop
// and cost no thread. At most this many wait from one stranger's address, and
// in all at most what the open-file limit leaves after a reserve for the rest
// of the program, and never more than kMaxWaitingHellos, which bounds the
// memory their HELLOs can hold (each at most kMaxHelloPayload).
inline constexpr size_t kMaxWaitingPerAddress = 8;
inline constexpr size_t kMaxWaitingHellos = 2048;
inline constexpr uint64_t kReservedDescriptors = 256;

// The total bound for a soft open-file limit of `open_files`.
size_t waiting_total_for(uint64_t open_files);

// Which waiting connections stay when a bound is reached. A stranger's address
// past its own bound loses its oldest connection; past the total bound, the
// oldest connection of the address that holds the most is closed. Either way
// the newcomer stays, so a phone that sends its HELLO at once is served however
// many idle connections others keep. Our own user's loopback connections have
// no per-address bound and are closed only when no stranger's connection is
// left to close.
class WaitingHellos {
 public:
  using Id = uint64_t;  // rising in the order of arrival
  WaitingHellos(size_t total, size_t per_address = kMaxWaitingPerAddress)
      : total_limit_(total), per_address_limit_(per_address) {}

  struct Arrival {
    bool admitted = false;
    std::optional<Id> close;  // a waiting connection to close for the newcomer
  };
  Arrival arrive(Id id, const std::string& address, bool own);
  void leave(Id id);
  size_t waiting() const { return entries_.size(); }
  size_t waiting_from(const std::string& address) const;

 private:
  struct Entry {
    std::string address;
    bool own = false;
  };
  const size_t total_limit_, per_address_limit_;
  std::map<Id, Entry> entries_;
  std::unordered_map<std::string, size_t> strangers_;
};

// A listening socket on all IPv4 addresses: the configured port, else the next
// three (wrapping past 65535), else any free port; the error of the last
// attempt otherwise.
Result<Socket> bind_listener(uint16_t port);

// Starts the detached accept thread "server"; a start-up that cannot make the
// thread ends with "spawn server".
void spawn_server(std::shared_ptr<AppState> state, Socket listener);

// Serves one connection whose HELLO has been read, from the pairing check to
// close.
Status handle_connection(std::shared_ptr<AppState> state, Socket socket, Hello hello);

// "ip:port", an IPv6 address in brackets; empty when unknown.
std::string peer_text(const sockaddr_storage& peer);

}  // namespace tamsorin
