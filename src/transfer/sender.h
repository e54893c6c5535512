#pragma once
// Sending files and folders to the phone: chosen paths become one batch in
// the queue, and the "xfer-sender" thread sends batches file by file.
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "transfer/transfers.h"
#include "util/result.h"

namespace tamsorin {

Result<std::string> queue_paths(Transfers& t, const EventSink& sink, const std::vector<std::string>& paths);

// Adds the files below `folder` (links and anything that is neither a file
// nor a folder left out), names in byte order, subfolders depth first.
void walk_dir(const std::filesystem::path& folder, const std::string& prefix, std::vector<SendEntry>& out);

// Byte-wise order of two names; a prefix comes first.
bool entry_name_order(const std::string& a, const std::string& b);

// A path's last component as the user would name it ("a/b/" gives "b"); empty
// when it has none ("/", "..").
std::string final_component(const std::string& path);

enum class SendResult { Sent, Dropped, Cancelled };

// Offers the packet for up to 500 ms at a time while the link is alive and
// the batch (if a flag is given) is not cancelled.
SendResult send_packet_retrying(const std::atomic<bool>& alive, Sender<Packet>& tx, Packet p,
                                const std::atomic<bool>* cancel = nullptr);

enum class SendOutcome {
  Done,      // every file went out
  Finished,  // cancelled or failed; the item says which
  LinkLost,  // the link went away; the item is still "active"
};

SendOutcome sender_loop(Transfers& t, const EventSink& sink, Sender<Packet> tx, const TransferJob& job,
                        const std::atomic<bool>& alive, uint64_t generation = 0);

}  // namespace tamsorin
