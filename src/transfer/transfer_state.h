#pragma once
// Operations on the shared transfer state: the text history, the items the
// page shows, cancelling, clearing, listing and aborting the link. Every one
// emits its events after it has released the lock it worked under.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "transfer/transfers.h"
#include "util/result.h"

namespace tamsorin {

// JSON forms (keys sorted, as the page expects them).
nlohmann::json item_json(const TransferItem& item);
nlohmann::json text_entry_json(const TextEntry& entry);
nlohmann::json item_event(const TransferItem& item);
nlohmann::json message_event(const TextEntry& entry);
nlohmann::json link_event(bool connected);

void emit_transfer(const EventSink& sink, nlohmann::json value);

// Takes the link out of its slot and shuts its socket down; the connection
// that owned it then runs its own ending.
void abort_socket(Transfers& t);

void push_text_history(Transfers& t, const EventSink& sink, const std::string& dir, const std::string& text);
void upsert_item(Transfers& t, const EventSink& sink, const TransferItem& item);
void fail_transfer_item(Transfers& t, const EventSink& sink, const std::string& id, const std::string& error);
void cancel_item(Transfers& t, const EventSink& sink, const std::string& id);
void clear_finished(Transfers& t);
nlohmann::json transfer_snapshot(Transfers& t);
Status queue_text(Transfers& t, const EventSink& sink, const std::string& text);

// Small operations; the caller holds the lock of the member they name.
std::vector<std::string> active_item_ids(const std::deque<TransferItem>& items);
void retain_unfinished_items(std::deque<TransferItem>& items);
bool remove_queued_job(std::deque<TransferJob>& jobs, const std::string& id);

// Changes the item with `id` under the items lock and emits the result; false
// (and nothing emitted) when there is no such item.
template <class F>
bool update_item(Transfers& t, const EventSink& sink, const std::string& id, F&& change);

// A copy of the item with `id`, if it is listed.
std::optional<TransferItem> find_item(Transfers& t, const std::string& id);

// An incoming batch all of whose files arrived whole: a cancel comes too
// late for it.
bool nothing_open(const TransferItem& it);

// Forgets the cancel flag of a batch that cannot go on any more.
void release_cancel_flag(Transfers& t, const std::string& id);

template <class F>
bool update_item(Transfers& t, const EventSink& sink, const std::string& id, F&& change) {
  std::optional<TransferItem> copy;
  {
    std::lock_guard lk(t.items_mu);
    for (auto& it : t.items) {
      if (it.id == id) {
        change(it);
        copy = it;
        break;
      }
    }
  }
  if (!copy) return false;
  emit_transfer(sink, item_event(*copy));
  return true;
}

}  // namespace tamsorin
