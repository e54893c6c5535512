#pragma once
// The threads of one transfer connection besides its receive loop.
#include <atomic>
#include <memory>
#include <optional>

#include "lib/app_state.h"
#include "transfer/transfers.h"

namespace tamsorin {

// "xfer-ping": a PING every 3 s while the link is alive.
void xfer_ping_loop(Sender<Packet> tx, AliveFlag alive);

// "xfer-sender": sends queued batches one after the other while the link is
// alive. Returns the batch it was sending when the link went away, so that
// the connection's ending decides whether it is failed or queued again.
std::optional<TransferJob> xfer_sender_thread(std::shared_ptr<AppState> state, Sender<Packet> tx,
                                              Receiver<char> wake_rx, AliveFlag alive, uint64_t generation);

}  // namespace tamsorin
