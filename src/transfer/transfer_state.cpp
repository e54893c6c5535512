/*
 * Changes and reads the shared transfer state: the list of batches, the text history, the cancel
 * flags, the queued jobs and the live link. Each of these has its own mutex, and the functions
 * here hold one at a time, finishing with one part before they lock the next, so they need no lock
 * order among themselves. Changes to the list or history are made under the lock and copied out,
 * and the copy is emitted as an event once the lock is free. Cancelling splits by direction: an
 * incoming batch is settled against its file counts, an outgoing one by its flag and its place in
 * the job queue.
 */
#include "transfer/transfer_state.h"

#include <sys/socket.h>

#include <algorithm>
#include <string_view>

#include "platform/clock.h"
#include "transfer/transfer_api.h"
#include "transfer/transfer_texts.h"
#include "util/text.h"

namespace tamsorin {

using Json = nlohmann::json;

namespace {

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

bool starts_with_in(std::string_view id) { return id.size() >= 3 && id.substr(0, 3) == xfer::kInPrefix; }

// Defined by exclusion: a state other than queued or active counts as finished, so a new running
// state must be added here or clearing the list would drop it.
bool finished(const TransferItem& it) { return it.state != xfer::kQueued && it.state != xfer::kActive; }

// Which cancel flags may go with items that leave the list: an incoming
// batch's flag always (a phone could otherwise grow the map without end), an
// outgoing one only when its batch is over (a queued job still needs it).
void forget_flags(Transfers& t, const std::vector<TransferItem>& gone) {
  if (gone.empty()) return;
  std::lock_guard lk(t.cancel_mu);
  for (const auto& it : gone)
    if (it.dir == xfer::kIn || finished(it)) t.cancel_flags.erase(it.id);
}

}  // namespace

// The first test keeps a batch with no files counted yet from passing as complete: 0 of 0 is still
// open, 2 of 3 is open, 3 of 3 is not.
bool nothing_open(const TransferItem& it) { return it.files_whole > 0 && it.files_whole >= it.files; }

namespace {

// An incoming batch ends only where it is still open: once all of its files
// arrived whole they are stored and "done" whatever comes after, and the
// phone is told to stop only a batch that still has files to send. Decided
// under the items lock, under which the receive loop counts a file as
// arrived whole, so that the two cannot cross.
void cancel_incoming(Transfers& t, const EventSink& sink, const std::string& id, const CancelFlag& flag) {
  std::optional<TransferItem> copy;
  bool open = true;
  {
    std::lock_guard lk(t.items_mu);
    for (auto& it : t.items) {
      if (it.id != id) continue;
      // With 3 of 3 files whole, an active batch keeps its state and neither the flag nor the
      // packet goes out. A failed or cancelled item matches neither branch, so `open` stays true
      // and the phone is told again; the same holds for an id that is not listed.
      if (it.state == xfer::kDone || (it.state == xfer::kActive && nothing_open(it)))
        open = false;
      else if (it.state == xfer::kQueued || it.state == xfer::kActive)
        it.state = xfer::kCancelled;
      copy = it;
      break;
    }
    if (open && flag) flag->store(true);
  }
  if (open) {
    std::lock_guard lk(t.link_mu);
    if (t.link_slot) {
      // The phone knows the batch without the prefix: "in-42" is sent as "42". try_send does not
      // wait for room, so a full queue cannot keep link_mu held; the packet is then not sent.
      auto p = json_packet(PacketKind::BATCH_CANCEL, Json{{"batch", id.substr(3)}});
      (void)t.link_slot->packet_tx.try_send(std::move(p));
    }
  }
  if (copy) emit_transfer(sink, item_event(*copy));
}

}  // namespace

Json item_json(const TransferItem& it) {
  return Json{{"id", it.id},
              {"dir", it.dir},
              {"name", it.name},
              {"files", it.files},
              {"files_done", it.files_done},
              {"bytes", it.bytes},
              {"bytes_done", it.bytes_done},
              {"state", it.state},
              {"path", opt_text(it.path)},
              {"error", opt_text(it.error)},
              {"at_ms", it.at_ms}};
}

Json text_entry_json(const TextEntry& e) { return Json{{"dir", e.dir}, {"text", e.text}, {"at_ms", e.at_ms}}; }

Json item_event(const TransferItem& item) { return Json{{"kind", "item"}, {"item", item_json(item)}}; }
Json message_event(const TextEntry& entry) { return Json{{"kind", "message"}, {"message", text_entry_json(entry)}}; }
Json link_event(bool connected) { return Json{{"kind", "link"}, {"connected", connected}}; }

void emit_transfer(const EventSink& sink, Json value) {
  if (sink) sink(UiEvent{UiEvent::Transfer{std::move(value)}});
}

void abort_socket(Transfers& t) {
  std::optional<TransferLink> link;
  {
    std::lock_guard lk(t.link_mu);
    // Emptying the slot under the lock means a second abort finds nothing to do, and new texts are
    // refused as not connected.
    link.swap(t.link_slot);
  }
  if (!link) return;
  // shutdown acts on the connection behind both handles, so the owner's blocked reads and writes
  // end too; closing this duplicate alone would not do that.
  if (link->socket.valid()) ::shutdown(link->socket.fd(), SHUT_RDWR);
  // Dropping the link closes the duplicate handle and releases its sender.
}

void push_text_history(Transfers& t, const EventSink& sink, const std::string& dir, const std::string& text) {
  TextEntry e{dir, text, now_millis()};
  {
    std::lock_guard lk(t.history_mu);
    t.history.push_front(e);
    while (t.history.size() > kMaxHistory) t.history.pop_back();
  }
  emit_transfer(sink, message_event(e));
}

void upsert_item(Transfers& t, const EventSink& sink, const TransferItem& item) {
  std::vector<TransferItem> gone;
  {
    std::lock_guard lk(t.items_mu);
    // A known id is replaced where it stands and keeps its place; a new one goes to the front, and
    // the 61st pushes out the item at the back whatever its state.
    auto it = std::find_if(t.items.begin(), t.items.end(), [&](const TransferItem& x) { return x.id == item.id; });
    if (it != t.items.end()) {
      *it = item;
    } else {
      t.items.push_front(item);
      while (t.items.size() > kMaxItems) {
        gone.push_back(std::move(t.items.back()));
        t.items.pop_back();
      }
    }
  }
  // Runs after the items lock is released, because it takes cancel_mu.
  forget_flags(t, gone);
  emit_transfer(sink, item_event(item));
}

void fail_transfer_item(Transfers& t, const EventSink& sink, const std::string& id, const std::string& error) {
  update_item(t, sink, id, [&](TransferItem& it) {
    it.state = xfer::kFailed;
    it.error = error;
  });
}

std::optional<TransferItem> find_item(Transfers& t, const std::string& id) {
  std::lock_guard lk(t.items_mu);
  for (const auto& it : t.items)
    if (it.id == id) return it;
  return std::nullopt;
}

void release_cancel_flag(Transfers& t, const std::string& id) {
  std::lock_guard lk(t.cancel_mu);
  t.cancel_flags.erase(id);
}

void cancel_item(Transfers& t, const EventSink& sink, const std::string& id) {
  // Holding a share of the flag keeps it valid even if its map entry is erased once the lock is
  // released.
  CancelFlag flag;
  {
    std::lock_guard lk(t.cancel_mu);
    auto f = t.cancel_flags.find(id);
    if (f != t.cancel_flags.end()) flag = f->second;
  }
  if (starts_with_in(id)) return cancel_incoming(t, sink, id, flag);
  // Set before the queue is searched, so a job that has already been taken from it is still marked
  // through its flag.
  if (flag) flag->store(true);
  bool removed;
  {
    std::lock_guard lk(t.jobs_mu);
    removed = remove_queued_job(t.jobs, id);
  }
  // With no queued job withdrawn, the item's state is left as it is and no event is emitted here.
  if (!removed) return;
  bool final_now = false;
  bool found = update_item(t, sink, id, [&](TransferItem& it) {
    if (it.state == xfer::kQueued || it.state == xfer::kActive) it.state = xfer::kCancelled;
    final_now = it.state == xfer::kCancelled;
  });
  // A withdrawn job is never sent, so its flag has no reader left.
  if (found && final_now) release_cancel_flag(t, id);
}

void clear_finished(Transfers& t) {
  std::vector<TransferItem> gone;
  {
    std::lock_guard lk(t.items_mu);
    // Collected under the same lock as the removal, so the flags forgotten belong to exactly the
    // items removed.
    for (const auto& it : t.items)
      if (finished(it)) gone.push_back(it);
    retain_unfinished_items(t.items);
  }
  forget_flags(t, gone);
  std::lock_guard lk(t.history_mu);
  t.history.clear();
}

Json transfer_snapshot(Transfers& t) {
  // Connected needs a filled slot, an alive flag and that flag set. The three parts are read under
  // separate locks, so they may stem from slightly different moments.
  bool connected;
  {
    std::lock_guard lk(t.link_mu);
    connected = t.link_slot && t.link_slot->alive && t.link_slot->alive->load();
  }
  Json items = Json::array();
  {
    std::lock_guard lk(t.items_mu);
    for (const auto& it : t.items) items.push_back(item_json(it));
  }
  Json messages = Json::array();
  {
    std::lock_guard lk(t.history_mu);
    for (const auto& e : t.history) messages.push_back(text_entry_json(e));
  }
  return Json{{"connected", connected}, {"items", std::move(items)}, {"messages", std::move(messages)}};
}

Status queue_text(Transfers& t, const EventSink& sink, const std::string& text) {
  std::string trimmed(trim_unicode(text));
  if (trimmed.empty()) return Error(xfer::kEmpty);
  Sender<Packet> tx;
  {
    std::lock_guard lk(t.link_mu);
    if (!t.link_slot) return Error(xfer::kNotConnected);
    // Sending through a copy leaves link_mu free during a wait of up to five seconds.
    tx = t.link_slot->packet_tx;
  }
  auto p = json_packet(PacketKind::TEXT, Json{{"text", trimmed}});
  // A queue still full at the limit and a closed one both give "send_failed". Ok means the text
  // was queued, not that the phone has received it; only then does it enter the history.
  if (tx.send_timeout(std::move(p), xfer::kTextSendLimit) != SendStatus::Ok) return Error(xfer::kSendFailed);
  push_text_history(t, sink, xfer::kOut, trimmed);
  return {};
}

std::vector<std::string> active_item_ids(const std::deque<TransferItem>& items) {
  std::vector<std::string> ids;
  for (const auto& it : items)
    if (it.state == xfer::kActive) ids.push_back(it.id);
  return ids;
}

void retain_unfinished_items(std::deque<TransferItem>& items) {
  std::erase_if(items, [](const TransferItem& it) { return finished(it); });
}

bool remove_queued_job(std::deque<TransferJob>& jobs, const std::string& id) {
  return std::erase_if(jobs, [&](const TransferJob& j) { return j.id == id; }) > 0;
}

Status queue_text(AppState& state, const std::string& text) {
  return queue_text(state.transfers, state.event_sink, text);
}

}  // namespace tamsorin
