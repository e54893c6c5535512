#pragma once
// What the rest of the program calls of the transfer connection.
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

}  // namespace tamsorin
