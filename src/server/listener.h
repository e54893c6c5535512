#pragma once
#include <cstdint>
#include <memory>

#include "platform/socket.h"
#include "util/result.h"

namespace tamsorin {

struct AppState;

// A listening socket on all IPv4 addresses: the configured port, else the next
// three, else any free port; the error of the last attempt otherwise.
Result<Socket> bind_listener(uint16_t port);

// Starts the detached accept thread "server".
void spawn_server(std::shared_ptr<AppState> state, Socket listener);

}  // namespace tamsorin
