// The transfer commands as the page calls them, against a core started in
// this process and the test phone on a real transfer connection over
// loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/files.h"
#include "phone/test_phone.h"
#include "shared_core.h"

namespace tamsorin {
namespace {

namespace fs = std::filesystem;
using test::write;
using test::pattern;
using nlohmann::json;
using namespace std::chrono_literals;
using test::call;
using test::rejection;
using test::TestPhone;

// The core is shared and keeps its state from test to test, while `services` and the other members
// are new for each one. Each test connects a phone of its own, and the files it sends come from
// `source` in the core's private home.
class TransferCommands : public ::testing::Test {
 protected:
  test::SharedCore& c = test::shared_core();
  test::FakeServices services;
  fs::path source = fs::path(c.home.path()) / "source";

  Result<json> run(const std::string& cmd, const json& args = json::object()) {
    auto r = call(c.core, services, cmd, args);
    services.join();
    return r;
  }
  json transfer_state() {
    auto r = run("transfer_state");
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : json();
  }
  bool connected() { return transfer_state()["connected"] == true; }
  // Returns a copy, since the state it searches is a local snapshot. An id that isn't listed gives
  // nullopt.
  std::optional<json> item(const std::string& id) {
    const json state = transfer_state();
    for (const auto& it : state["items"])
      if (it["id"] == id) return it;
    return std::nullopt;
  }
  // Asks for a fresh state at each try. An item that isn't listed yet counts as not there yet, not
  // as a failure.
  bool item_reaches(const std::string& id, const std::string& state) {
    return test::eventually([&] {
      auto it = item(id);
      return it && (*it)["state"] == state;
    });
  }

  // The purpose in the hello makes this a transfer link instead of a media session. The reply can
  // reach the phone before the core's state shows the link, so the phone is handed out only once
  // connected() holds.
  TestPhone transfer_phone() {
    const uint16_t port = c.core.state->port.get();
    auto p = TestPhone::connect("127.0.0.1", port);
    EXPECT_TRUE(p.ok());
    EXPECT_TRUE(p->hello({{"proto", 1}, {"purpose", "transfer"}, {"device_id", "p1"}, {"device_name", "Phone"}}).ok());
    auto r = p->read_reply();
    EXPECT_TRUE(r.ok() && (*r)["ok"] == true);
    EXPECT_TRUE(test::eventually([&] { return connected(); }));
    return std::move(*p);
  }
  // The phone is a local of the test body and is gone by now, but the core notices the closed
  // connection in its own time.
  void TearDown() override {
    // The next test starts from a core without a link.
    EXPECT_TRUE(test::eventually([&] { return !connected(); }));
  }

  // The files of one batch as the phone gets them, or what came before its
  // BATCH_CANCEL.
  struct Arrived {
    std::map<std::string, std::string> files;
    bool cancelled = false;
    std::string cancel_payload;
  };
  // Rebuilds files from the packet stream: a header sets the path and empties the buffer, data
  // packets add to it, and the end packet stores it. That relies on files coming one after
  // another, never interleaved. Returns after `files` different paths, at a cancel or at a failed
  // read, with whatever is complete by then.
  Arrived receive_batch(TestPhone& p, size_t files) {
    Arrived a;
    std::string path, bytes;
    while (a.files.size() < files) {
      // The limit holds for one packet, not for the batch, so a large batch may take longer as a
      // whole.
      auto pk = p.read(20s);
      if (!pk) {
        ADD_FAILURE() << "phone read: " << pk.error().message();
        return a;
      }
      switch (pk->kind) {
        case PacketKind::PING:
          (void)p.pong(pk->payload);
          break;
        case PacketKind::FILE_HEADER:
          path = (*test::payload_json(*pk))["path"];
          bytes.clear();
          break;
        case PacketKind::FILE_DATA:
          bytes.append(pk->payload.begin(), pk->payload.end());
          break;
        case PacketKind::FILE_END:
          a.files[path] = bytes;
          break;
        case PacketKind::BATCH_CANCEL:
          // A file cut off by the cancel has had no FILE_END, so its bytes don't appear in
          // `files`.
          a.cancelled = true;
          a.cancel_payload = test::payload_text(*pk);
          return a;
        default:
          break;
      }
    }
    return a;
  }
};

TEST_F(TransferCommands, StateFollowsTheLink) {
  json s = transfer_state();
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["receive_dir"], c.home.receive_dir());
  {
    TestPhone p = transfer_phone();
    s = transfer_state();
    EXPECT_EQ(s["connected"], true);
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    // The json object iterates its keys in sorted order, so the expected list is alphabetical.
    EXPECT_EQ(keys, (std::vector<std::string>{"connected", "items", "messages", "receive_dir"}));
  }
  EXPECT_TRUE(test::eventually([&] { return !connected(); }));
}

TEST_F(TransferCommands, SendText) {
  TestPhone p = transfer_phone();
  auto r = run("send_text", {{"text", "  hello phone \n"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->is_null());
  auto text = p.read_kind(PacketKind::TEXT);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(test::payload_text(*text), R"({"text":"hello phone"})");
  json m = transfer_state()["messages"][0];
  EXPECT_EQ(m["dir"], "out");
  EXPECT_EQ(m["text"], "hello phone");
  // Blanks are trimmed from both ends before the check, so a text of only blanks is refused as
  // empty.
  EXPECT_EQ(rejection(run("send_text", {{"text", " \t "}})), "empty");
  EXPECT_EQ(services.pool_runs, 2);
}

TEST_F(TransferCommands, SendPathsOfAFolder) {
  TestPhone p = transfer_phone();
  // A short file, an empty one and a large one in a subfolder. The empty file must still arrive,
  // as a header and an end with no data between them. The paths keep the name of the folder that
  // was sent.
  const std::map<std::string, std::string> tree = {
      {"album/a.txt", "first"}, {"album/empty", ""}, {"album/sub/b.bin", pattern(2'500'000, 7)}};
  for (const auto& [rel, bytes] : tree) write(source / rel, bytes);
  auto id = run("send_paths", {{"paths", {(source / "album").string()}}});
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(id->is_string());
  EXPECT_TRUE(id->get<std::string>().starts_with("out-"));
  EXPECT_EQ(receive_batch(p, tree.size()).files, tree);
  // The phone having all the bytes doesn't mean that the PC has marked the item yet, so the state
  // is polled.
  ASSERT_TRUE(item_reaches(*id, "done"));
  auto it = item(*id);
  EXPECT_EQ((*it)["name"], "album");
  EXPECT_EQ((*it)["files"], 3);
  // "first" is 5 bytes, the empty file adds 0 and b.bin adds 2,500,000.
  EXPECT_EQ((*it)["bytes"], 5 + 2'500'000);

  // Nothing sendable: a missing path and an empty folder.
  fs::create_directories(source / "nothing");
  EXPECT_EQ(rejection(run("send_paths", {{"paths", {(source / "missing").string(), (source / "nothing").string()}}})),
            "nothing_to_send");
}

TEST_F(TransferCommands, PickAndSendOverTheLink) {
  TestPhone p = transfer_phone();
  write(source / "picked.txt", "picked");
  // What the fake file dialog will answer when pick_and_send opens it.
  services.files_choice = {(source / "picked.txt").string()};
  auto id = run("pick_and_send", {{"kind", "files"}});
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(id->is_string());
  // A file picked by itself arrives under its bare name, with no folder in front.
  EXPECT_EQ(receive_batch(p, 1).files, (std::map<std::string, std::string>{{"picked.txt", "picked"}}));
  EXPECT_TRUE(item_reaches(*id, "done"));
}

TEST_F(TransferCommands, CancelWhatThePcSends) {
  TestPhone p = transfer_phone();
  // Larger than what the queue and the socket buffers hold while the phone
  // does not read, so the batch is still running when the page cancels.
  write(source / "big.bin", pattern(48 << 20, 3));
  auto id = run("send_paths", {{"paths", {(source / "big.bin").string()}}});
  ASSERT_TRUE(id) << id.error().message();
  // Makes sure the cancel meets a running batch and not one that is still waiting.
  ASSERT_TRUE(item_reaches(*id, "active"));
  auto r = run("cancel_transfer", {{"id", *id}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  // Data already on its way arrives before the cancel. Had the whole file got through, this would
  // return with `cancelled` still false.
  Arrived a = receive_batch(p, 1);
  EXPECT_TRUE(a.cancelled);
  EXPECT_EQ(a.cancel_payload, R"({"batch":")" + id->get<std::string>() + R"("})");
  EXPECT_TRUE(item_reaches(*id, "cancelled"));
}

TEST_F(TransferCommands, CancelWhatThePhoneSends) {
  TestPhone p = transfer_phone();
  // The header promises 1,000,000 bytes but only 4096 follow, so the file can't be finished when
  // the page cancels it.
  ASSERT_TRUE(p.send_json(PacketKind::FILE_HEADER, {{"id", "f1"},
                                                    {"batch", "b7"},
                                                    {"path", "video.mp4"},
                                                    {"size", 1'000'000},
                                                    {"batch_name", "video.mp4"},
                                                    {"batch_files", 1},
                                                    {"batch_bytes", 1'000'000}})
                  .ok());
  ASSERT_TRUE(p.send(PacketKind::FILE_DATA, std::vector<uint8_t>(4096, 1)).ok());
  // The item shows its path once the PC has opened the file.
  ASSERT_TRUE(test::eventually([&] {
    // The page knows the phone's batch "b7" as "in-b7"; the BATCH_CANCEL sent to the phone carries
    // its own "b7" again.
    auto it = item("in-b7");
    return it && (*it)["state"] == "active" && (*it)["path"].is_string();
  }));
  auto r = run("cancel_transfer", {{"id", "in-b7"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  auto bc = p.read_kind(PacketKind::BATCH_CANCEL, 10s);
  ASSERT_TRUE(bc.ok()) << bc.error().message();
  EXPECT_EQ((*test::payload_json(*bc))["batch"], "b7");
  EXPECT_TRUE(item_reaches("in-b7", "cancelled"));
  // What the phone still sends of that batch is not stored.
  ASSERT_TRUE(p.send(PacketKind::FILE_DATA, std::vector<uint8_t>(4096, 2)).ok());
  ASSERT_TRUE(p.send_json(PacketKind::FILE_END, {{"id", "f1"}}).ok());
  // The pong answers a ping sent after the late data and FILE_END on the same connection, so the
  // PC has read those by then. Without this round trip the check for the file could run too early.
  ASSERT_TRUE(p.ping(1).ok());
  ASSERT_TRUE(p.read_kind(PacketKind::PONG).ok());
  EXPECT_FALSE(fs::exists(fs::path(c.home.receive_dir()) / "video.mp4"));
  // The late FILE_END must not turn the cancelled item into a finished one.
  EXPECT_EQ((*item("in-b7"))["state"], "cancelled");

  // Clearing keeps nothing finished.
  ASSERT_TRUE(run("clear_transfers"));
  // A cancelled item counts as finished, so clearing removes it from the list.
  EXPECT_FALSE(item("in-b7"));
}

}  // namespace
}  // namespace tamsorin
