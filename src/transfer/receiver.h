#pragma once
// The receive loop of a transfer connection: texts and files from the phone.
#include <cstdint>

#include "server/packet.h"
#include "util/channel.h"
#include "util/result.h"

namespace tamsorin {

struct AppState;

// Runs until BYE (success) or until reading fails (that error). Replies go
// through `packet_tx`; `generation` marks the items this connection works on.
Status handle_incoming(AppState& state, PacketReader& reader, Sender<Packet> packet_tx, uint64_t generation = 0);

}  // namespace tamsorin
