/*
 * Checks the shared transfer state directly: the item and history lists, cancelling, clearing,
 * snapshots and text queueing. The tests call these functions on the fixture's Transfers and look
 * at its fields, at the events that reached the log, or at packets. TestLink fills the link slot
 * and keeps the receiving end, so what would go to the phone can be read at once; without it the
 * state counts as not connected.
 */
#include "transfer/transfer_state.h"

#include <gtest/gtest.h>

#include "transfer/transfer_texts.h"
#include "transfer_testing.h"

namespace tamsorin {
namespace {

using nlohmann::json;

// A link whose queue the test reads in place of the writer thread.
struct TestLink {
  Receiver<Packet> rx;
  // Shared with the link slot, so a test can end the link by storing false while the slot stays
  // filled.
  AliveFlag alive = std::make_shared<std::atomic<bool>>(true);
  explicit TestLink(Transfers& t, size_t cap = kLinkQueue) {
    auto [tx, r] = make_channel<Packet>(cap);
    rx = std::move(r);
    std::lock_guard lk(t.link_mu);
    // The slot takes a copy of the sending end, under the mutex that guards it.
    t.link_slot = TransferLink{tx, Socket(), alive};
  }
};

// Leaves sizes, counts, path and error at their defaults; the name simply repeats the id.
TransferItem item(const std::string& id, const std::string& dir, const std::string& state) {
  TransferItem it;
  it.id = id;
  it.dir = dir;
  it.name = id;
  it.state = state;
  return it;
}

class TransferStateTest : public ::testing::Test {
 protected:
  test::StateWithLog s;
  // Both references point into s, which therefore has to be declared before them.
  Transfers& t = s.state->transfers;
  const EventSink& sink = s.state->event_sink;
};

// Compares the exact text, so a renamed, missing or extra key fails. An unset error still appears,
// as null.
TEST_F(TransferStateTest, ItemJsonHasEveryKeySorted) {
  TransferItem it = item("in-1", "in", "active");
  it.path = "/r/x";
  it.at_ms = 7;
  EXPECT_EQ(item_event(it).dump(),
            R"({"item":{"at_ms":7,"bytes":0,"bytes_done":0,"dir":"in","error":null,"files":0,"files_done":0,)"
            R"("id":"in-1","name":"in-1","path":"/r/x","state":"active"},"kind":"item"})");
  EXPECT_EQ(link_event(false).dump(), R"({"connected":false,"kind":"link"})");
}

TEST_F(TransferStateTest, ListsKeepSixtyNewestFirst) {
  // One more than the limit: m0 to m60 are pushed, m0 drops off the end and m60 stands in front.
  for (int i = 0; i < 61; ++i) push_text_history(t, sink, "in", std::string("m").append(std::to_string(i)));
  for (int i = 0; i < 61; ++i)
    upsert_item(t, sink, item(std::string("out-").append(std::to_string(i)), "out", "active"));
  ASSERT_EQ(t.history.size(), 60u);
  EXPECT_EQ(t.history.front().text, "m60");
  EXPECT_EQ(t.history.back().text, "m1");
  ASSERT_EQ(t.items.size(), 60u);
  EXPECT_EQ(t.items.back().id, "out-1");  // the oldest went although it was still active
  // Replacing by id keeps the place.
  upsert_item(t, sink, item("out-30", "out", "done"));
  // Still 60, so the known id was replaced and not added as a second entry.
  EXPECT_EQ(t.items.size(), 60u);
  EXPECT_EQ(find_item(t, "out-30")->state, "done");
  // A replacement is sent out as an event too, carrying the new state.
  EXPECT_EQ(s.log->transfers().back()["item"]["state"], "done");
}

TEST_F(TransferStateTest, ItemsPushedOutTakeIncomingFlagsAlong) {
  {
    std::lock_guard lk(t.cancel_mu);
    t.cancel_flags["in-0"] = std::make_shared<std::atomic<bool>>(false);
  }
  upsert_item(t, sink, item("in-0", "in", "active"));
  // With in-0 already there, sixty more make 61 items, so the last one pushes in-0 out and its
  // cancel flag has to go with it.
  for (int i = 1; i <= 60; ++i) upsert_item(t, sink, item("in-" + std::to_string(i), "in", "active"));
  EXPECT_EQ(t.cancel_flags.count("in-0"), 0u);
}

TEST_F(TransferStateTest, CancelItemByKindOfId) {
  TestLink link(t);
  auto flag_out_queued = std::make_shared<std::atomic<bool>>(false);
  auto flag_out_active = std::make_shared<std::atomic<bool>>(false);
  auto flag_in = std::make_shared<std::atomic<bool>>(false);
  t.cancel_flags = {{"out-q", flag_out_queued}, {"out-a", flag_out_active}, {"in-b", flag_in}};
  // Only out-q has a waiting job; a batch that is being sent has already left the queue, as out-a
  // shows.
  t.jobs.push_back({"out-q", {}, flag_out_queued});
  // Direction follows the first letter of the id. The states start empty and are set through
  // update_item below.
  for (auto* id : {"out-q", "out-a", "in-b"}) upsert_item(t, sink, item(id, id[0] == 'i' ? "in" : "out", ""));
  update_item(t, sink, "out-q", [](TransferItem& it) { it.state = "queued"; });
  update_item(t, sink, "out-a", [](TransferItem& it) { it.state = "active"; });
  update_item(t, sink, "in-b", [](TransferItem& it) { it.state = "active"; });
  // Has no entry in cancel_flags, unlike the three above.
  upsert_item(t, sink, item("in-done", "in", "done"));

  // Queued: the job goes and the item is cancelled at once.
  cancel_item(t, sink, "out-q");
  EXPECT_TRUE(t.jobs.empty());
  EXPECT_EQ(find_item(t, "out-q")->state, "cancelled");
  // Active outgoing: only the flag, the sender acts on it.
  cancel_item(t, sink, "out-a");
  EXPECT_TRUE(flag_out_active->load());
  // Stays active here because no sender is running to see the flag and record the end.
  EXPECT_EQ(find_item(t, "out-a")->state, "active");
  // Incoming: the phone is told and the item cancelled.
  cancel_item(t, sink, "in-b");
  EXPECT_TRUE(flag_in->load());
  EXPECT_EQ(find_item(t, "in-b")->state, "cancelled");
  auto p = link.rx.try_recv();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, PacketKind::BATCH_CANCEL);
  // The phone gets its own batch id, without the "in-" prefix of the local item: "in-b" becomes
  // "b". For outgoing batches the whole id is sent.
  EXPECT_EQ(std::string(p->payload.begin(), p->payload.end()), R"({"batch":"b"})");
  // A finished incoming item is emitted again unchanged; an unknown id does nothing.
  size_t before = s.log->size();
  cancel_item(t, sink, "in-done");
  EXPECT_EQ(s.log->size(), before + 1);
  EXPECT_EQ(s.log->transfers().back()["item"]["state"], "done");
  cancel_item(t, sink, "nothing");
  EXPECT_EQ(s.log->size(), before + 1);
}

TEST_F(TransferStateTest, ClearKeepsUnfinishedAndEmptiesHistory) {
  for (auto [id, st] : std::vector<std::pair<std::string, std::string>>{
           {"a", "done"}, {"b", "active"}, {"c", "failed"}, {"d", "queued"}, {"e", "cancelled"}})
    upsert_item(t, sink, item(id, "out", st));
  push_text_history(t, sink, "out", "hi");
  clear_finished(t);
  // Newest first, the list was e, d, c, b, a. Dropping done, failed and cancelled leaves d, then
  // b.
  ASSERT_EQ(t.items.size(), 2u);
  EXPECT_EQ(t.items[0].id, "d");
  EXPECT_EQ(t.items[1].id, "b");
  EXPECT_TRUE(t.history.empty());
}

TEST_F(TransferStateTest, SnapshotConnectedNeedsAliveLink) {
  // No link has been set yet, so the slot is empty.
  EXPECT_EQ(transfer_snapshot(t)["connected"], false);
  TestLink link(t);
  push_text_history(t, sink, "in", "x");
  json snap = transfer_snapshot(t);
  EXPECT_EQ(snap["connected"], true);
  EXPECT_EQ(snap["messages"][0]["text"], "x");
  // The slot remains filled, so this shows that the flag is consulted as well.
  link.alive->store(false);
  EXPECT_EQ(transfer_snapshot(t)["connected"], false);
}

TEST_F(TransferStateTest, QueueTextTrimsAndReportsErrors) {
  EXPECT_EQ(queue_text(t, sink, "hi").error().message(), "not_connected");
  TestLink link(t);
  EXPECT_EQ(queue_text(t, sink, " \t\xe2\x80\x83 ").error().message(), "empty");  // EM SPACE too
  ASSERT_TRUE(queue_text(t, sink, "  hello \n"));
  auto p = link.rx.try_recv();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, PacketKind::TEXT);
  EXPECT_EQ(std::string(p->payload.begin(), p->payload.end()), R"({"text":"hello"})");
  // History holds the trimmed text, the same as was sent.
  EXPECT_EQ(t.history.front().text, "hello");
  EXPECT_EQ(t.history.front().dir, "out");
  // The writer gone: nothing is recorded.
  link.rx.close();
  EXPECT_EQ(queue_text(t, sink, "again").error().message(), "send_failed");
  EXPECT_EQ(t.history.size(), 1u);
}

// An empty slot already counts as not connected, as the first snapshot check above shows, so the
// flag can stay as it is.
TEST_F(TransferStateTest, AbortSocketEmptiesTheSlot) {
  TestLink link(t);
  abort_socket(t);
  EXPECT_FALSE(t.link_slot);
  EXPECT_TRUE(link.alive->load());  // the connection's own ending clears it
}

}  // namespace
}  // namespace tamsorin
