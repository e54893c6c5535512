#pragma once
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/socket.h"
#include "util/result.h"

namespace tamsorin {

struct AppState;

// Before pairing a peer has this long, in all, to deliver its HELLO, and the
// HELLO may be at most this large.
inline constexpr auto kHelloTime = std::chrono::seconds(10);
inline constexpr uint32_t kMaxHelloPayload = 64 * 1024;
inline constexpr const char* kExpectedHello = "expected HELLO";

// A listening socket on all IPv4 addresses: the configured port, else the next
// three (wrapping past 65535), else any free port; the error of the last
// attempt otherwise.
Result<Socket> bind_listener(uint16_t port);

// Starts the detached accept thread "server"; a start-up that cannot make the
// thread ends with "spawn server".
void spawn_server(std::shared_ptr<AppState> state, Socket listener);

// Serves one accepted connection from HELLO to close.
Status handle_connection(std::shared_ptr<AppState> state, Socket socket);

// "ip:port", an IPv6 address in brackets; empty when unknown.
std::string peer_text(const sockaddr_storage& peer);

}  // namespace tamsorin
