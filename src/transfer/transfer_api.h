#pragma once
// What the rest of the program calls of the transfer connection.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "server/packet.h"
#include "util/result.h"

namespace tamsorin {

struct AppState;

// Sends a text to the phone: "empty", "not_connected" or "send_failed".
Status queue_text(AppState& state, const std::string& text);

// Queues files and folders for the phone; the new batch id, or an error text
// such as "nothing_to_send".
Result<std::string> queue_paths(AppState& state, const std::vector<std::string>& paths);

// Runs one transfer connection after its HELLO was accepted and answered.
Status serve_transfer_connection(std::shared_ptr<AppState> state, Socket socket, PacketReader reader,
                                 PacketWriter writer);

// How long a transfer connection may stay silent before it is dropped (30 s).
// Tests shorten it; connections started afterwards use the new value.
void set_transfer_receive_limit(std::chrono::milliseconds limit);

}  // namespace tamsorin
