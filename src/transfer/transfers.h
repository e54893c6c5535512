#pragma once
// The transfer part of the shared state: the live transfer connection, the
// batches and texts the page shows, and the queue of outgoing batches.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "server/packet.h"
#include "util/channel.h"

namespace tamsorin {

inline constexpr size_t kMaxItems = 60;
inline constexpr size_t kMaxHistory = 60;
inline constexpr size_t kLinkQueue = 8;
// Places of the link's queue that the PC's own files never take: the
// replies the phone waits for (PONG, BATCH_CANCEL) find room ahead of them.
inline constexpr size_t kReplyRoom = 2;
inline constexpr size_t kWakeQueue = 64;

using AliveFlag = std::shared_ptr<std::atomic<bool>>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct TransferLink {
  Sender<Packet> packet_tx;
  Socket socket;  // a duplicate of the connection's socket, shut down to abort it
  AliveFlag alive;
};

struct TransferItem {
  std::string id;
  std::string dir;
  std::string name;
  uint64_t files = 0;
  uint64_t files_done = 0;
  uint64_t bytes = 0;
  uint64_t bytes_done = 0;
  std::string state;
  std::optional<std::string> path;
  std::optional<std::string> error;
  uint64_t at_ms = 0;
  // The generation of the transfer connection that works on the item (0:
  // none), so that a replaced connection fails only what is its own. Not part
  // of the item's JSON form.
  uint64_t owner = 0;
  // Incoming: the files that arrived whole, stored or still on their way to
  // the disk. A cancel ends only a batch that still expects files beyond
  // these; not part of the JSON form either.
  uint64_t files_whole = 0;
};

struct TextEntry {
  std::string dir;
  std::string text;
  uint64_t at_ms = 0;
};

struct SendEntry {
  std::string full_path;
  std::string rel_path;
  uint64_t size = 0;
  // False for files found while walking a folder: they are opened without
  // following a link that was put in their place after the walk.
  bool follow_links = true;
};

struct TransferJob {
  std::string id;
  std::vector<SendEntry> entries;
  CancelFlag cancel_flag;
};

struct Transfers {
  std::mutex link_mu;
  std::optional<TransferLink> link_slot;
  std::atomic<uint64_t> link_generation{0};
  std::mutex items_mu;
  std::deque<TransferItem> items;
  std::mutex history_mu;
  std::deque<TextEntry> history;
  std::mutex jobs_mu;
  std::deque<TransferJob> jobs;
  // Held by a connection's sender while it takes and sends a batch, so that a
  // newer connection starts only after an older one has handed its batch
  // back to the front of `jobs`.
  std::mutex send_turn;
  std::mutex cancel_mu;
  std::map<std::string, CancelFlag> cancel_flags;
  std::atomic<uint64_t> batch_counter{0};
  std::mutex wake_mu;
  std::optional<Sender<char>> wake_tx;
};

}  // namespace tamsorin
