// The transfer, folder and link commands with the window's dialogs and opener
// replaced by a stand-in, and no phone connected.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "commands_fixture.h"
#include "transfer/transfer_state.h"

namespace tamsorin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::call;
using test::rejection;

// Members are built top to bottom and destroyed bottom up: st refers into t, so t comes first, and
// events is gone before services joins its threads. A test that starts work without run therefore
// joins the pool itself before it ends.
class FolderCommandsTest : public ::testing::Test {
 protected:
  test::TestCore t;
  test::FakeServices services;
  AppState& st = t.state();
  std::vector<UiEvent> events;

  void SetUp() override {
    // The sink takes no lock, so events may be read only once the pool threads that could report
    // to it have been joined.
    st.event_sink = [this](UiEvent e) { events.push_back(std::move(e)); };
  }
  // The answer can arrive while its pool thread is still finishing. Joining afterwards lets a test
  // read the counters, the recorded paths and events without a lock.
  Result<json> run(const std::string& cmd, const json& args = json::object()) {
    auto r = call(t.core, services, cmd, args);
    services.join();
    return r;
  }
  // The unnamed stream closes at the end of its statement, so the five bytes are written before
  // the path is handed out. The path is absolute, which the commands need to take it as local.
  std::string make_file(const std::string& name) {
    const std::string p = t.home.path() + "/" + name;
    std::ofstream(p) << "hello";
    return p;
  }
};

TEST_F(FolderCommandsTest, TransferStateWithoutLink) {
  // Text history is kept apart from the link: the message is listed although connected is false.
  push_text_history(st.transfers, st.event_sink, "in", "from the phone");
  auto r = run("transfer_state");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["connected"], false);
  EXPECT_EQ((*r)["items"], json::array());
  ASSERT_EQ((*r)["messages"].size(), 1u);
  EXPECT_EQ((*r)["messages"][0]["text"], "from the phone");
  EXPECT_EQ((*r)["receive_dir"], t.home.receive_dir());
  EXPECT_FALSE(fs::exists(t.home.receive_dir()));  // only named, not made

  // A folder set in the settings wins over the default and is reported exactly as stored.
  st.settings.lock()->receive_dir = "/srv/received";
  r = run("transfer_state");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["receive_dir"], "/srv/received");
}

TEST_F(FolderCommandsTest, SendingWithoutLink) {
  // The file exists, so a refusal of its path can only come from the lacking link.
  const std::string file = make_file("a.txt");
  struct Case {
    const char* cmd;
    json args;
    const char* error;
  };
  // Blank text is refused before the link is looked at, and the ideographic space U+3000 counts as
  // blank like tab and newline. An empty path list gets no such answer: it reports the lacking
  // link.
  const Case cases[] = {
      {"send_text", {{"text", " \t\n\u3000 "}}, "empty"},          {"send_text", {{"text", ""}}, "empty"},
      {"send_text", {{"text", "hello"}}, "not_connected"},         {"send_paths", {{"paths", {file}}}, "not_connected"},
      {"send_paths", {{"paths", json::array()}}, "not_connected"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection(run(c.cmd, c.args)), c.error) << c.cmd << " " << c.args.dump();
  // Both wait off the calling thread.
  EXPECT_EQ(services.pool_runs, 5);
  EXPECT_TRUE(events.empty());
}

// A link that does not take the text makes send_text wait for its send
// limit; the caller (the window's thread) gets its hands back at once and the
// answer comes later from elsewhere.
TEST_F(FolderCommandsTest, SendTextWaitsOffTheCallersThread) {
  // The queue holds one packet and the line below fills it. Nothing reads rx, so the command's own
  // packet finds no room until its limit runs out.
  auto [tx, rx] = make_channel<Packet>(1);
  ASSERT_EQ(tx.try_send(Packet{}), SendStatus::Ok);
  {
    // link_slot is guarded by link_mu. The lock must be released before the command runs, or a
    // command that takes it would wait on this test.
    std::lock_guard lk(st.transfers.link_mu);
    st.transfers.link_slot = TransferLink{tx, Socket(), std::make_shared<std::atomic<bool>>(true)};
  }
  std::promise<std::pair<std::string, std::thread::id>> answered;
  auto future = answered.get_future();
  // The handler is called directly because call would block until the answer and hide whether the
  // caller was held up. The callback notes the thread it runs on.
  invoke_handler(t.core, services, "send_text", {{"text", "hello"}}, [&](Result<json> r) {
    answered.set_value({rejection(r), std::this_thread::get_id()});
  });
  // A wait of zero seconds only looks: the handler has returned and no answer exists yet.
  EXPECT_NE(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_EQ(future.wait_for(test::kAnswerLimit), std::future_status::ready);
  auto [text, thread] = future.get();
  EXPECT_EQ(text, "send_failed");
  EXPECT_NE(thread, std::this_thread::get_id());
  services.join();
  // Text that could not be sent raises no event.
  EXPECT_TRUE(events.empty());
}

TEST_F(FolderCommandsTest, PickAndSendChoosesTheDialogByKind) {
  struct Case {
    const char* kind;
    int folder_dialogs;
    int file_dialogs;
  };
  // Only the exact word "folder" opens the folder dialog. Another case, a trailing space or an
  // empty kind falls back to the file dialog.
  const Case cases[] = {{"folder", 1, 0}, {"Folder", 0, 1}, {"files", 0, 1}, {"folder ", 0, 1}, {"", 0, 1}};
  for (const auto& c : cases) {
    // New services for each kind start the dialog counters at zero, so the expected counts are per
    // call.
    test::FakeServices fresh;  // dialogs answer "cancelled"
    auto r = call(t.core, fresh, "pick_and_send", {{"kind", c.kind}});
    fresh.join();
    ASSERT_TRUE(r) << c.kind << ": " << r.error().message();
    // A cancelled dialog answers null and not an error, even with no phone connected.
    EXPECT_TRUE(r->is_null()) << c.kind;
    EXPECT_EQ(fresh.folder_dialogs, c.folder_dialogs) << c.kind;
    EXPECT_EQ(fresh.file_dialogs, c.file_dialogs) << c.kind;
    // The counts above show that one dialog ran, so this id was really set, and by a pool thread.
    EXPECT_NE(fresh.dialog_thread, std::this_thread::get_id());
  }
  EXPECT_TRUE(events.empty());
}

TEST_F(FolderCommandsTest, PickAndSendQueuesOnlyLocalChoices) {
  const std::string file = make_file("b.txt");
  // Something chosen, but no phone: the link is checked only now.
  services.files_choice = {file};
  EXPECT_EQ(rejection(run("pick_and_send", {{"kind", "files"}})), "not_connected");
  services.folder_choice = t.home.path();
  EXPECT_EQ(rejection(run("pick_and_send", {{"kind", "folder"}})), "not_connected");
  // Entries that are not local paths are dropped, and nothing left is a cancel.
  services.files_choice = {"", "relative/name", "https://example.org/x"};
  // Null instead of "not_connected" shows the order: entries are filtered first, and the link is
  // checked only if something remains.
  auto r = run("pick_and_send", {{"kind", "files"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(events.empty());
}

TEST_F(FolderCommandsTest, CancelAndClear) {
  // Cancelling an id that is not known is no error, for either prefix.
  auto r = run("cancel_transfer", {{"id", "out-nothing"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  r = run("cancel_transfer", {{"id", "in-nothing"}});
  ASSERT_TRUE(r);
  // This must be checked before the calls below, which are given the same sink.
  EXPECT_TRUE(events.empty());

  push_text_history(st.transfers, st.event_sink, "out", "x");
  TransferItem done;
  done.id = "out-1";
  done.dir = "out";
  done.state = "done";
  // The copy differs from the finished item in id and state alone, so the state decides which of
  // the two survives.
  TransferItem active = done;
  active.id = "out-2";
  active.state = "active";
  upsert_item(st.transfers, st.event_sink, done);
  upsert_item(st.transfers, st.event_sink, active);
  r = run("clear_transfers");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  auto state = run("transfer_state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["messages"], json::array());
  // Clearing drops the text history and the finished item but keeps the running transfer out-2.
  ASSERT_EQ((*state)["items"].size(), 1u);
  EXPECT_EQ((*state)["items"][0]["id"], "out-2");
}

TEST_F(FolderCommandsTest, OpenReceived) {
  const std::string file = make_file("c.txt");
  // This path is never created, which is how a file moved away after its transfer looks to the
  // command.
  const std::string gone = t.home.path() + "/moved-away.txt";
  struct Case {
    const char* what;
    json args;
    std::vector<std::string> revealed;
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      {"existing file is shown, not opened", {{"path", file}}, {file}, {}},
      {"existing folder is shown too", {{"path", t.home.path()}}, {t.home.path()}, {}},
      {"a deleted file opens the receive folder", {{"path", gone}}, {}, {t.home.receive_dir()}},
      {"null opens the receive folder", {{"path", nullptr}}, {}, {t.home.receive_dir()}},
      {"no key opens the receive folder", json::object(), {}, {t.home.receive_dir()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder is removed before each case, so the directory check below tells whether this very
    // call made it.
    fs::remove_all(t.home.receive_dir());
    test::FakeServices fresh;
    auto r = call(t.core, fresh, "open_received", c.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(fresh.revealed, c.revealed);
    EXPECT_EQ(fresh.opened_folders, c.opened);
    EXPECT_EQ(fs::is_directory(t.home.receive_dir()), !c.opened.empty());
    EXPECT_TRUE(fresh.opened_urls.empty());
  }
  EXPECT_TRUE(events.empty());
}

TEST_F(FolderCommandsTest, OpenReceivedErrors) {
  // The opener's message must reach the caller unchanged on both routes: the first call reveals a
  // file, the second opens the folder.
  services.open_result = Error("no file manager");
  EXPECT_EQ(rejection(run("open_received", {{"path", make_file("d.txt")}})), "no file manager");
  EXPECT_EQ(rejection(run("open_received", {{"path", nullptr}})), "no file manager");

  // A receive folder that cannot be made: a file stands in its way.
  services.open_result = {};
  // The failed call above was still recorded, so the list is emptied for the last check.
  services.opened_folders.clear();
  const std::string blocker = make_file("blocker");
  // A path below a regular file cannot be created; the system reports ENOTDIR, which is 20 on
  // Linux. The opener must then not be asked at all.
  st.settings.lock()->receive_dir = blocker + "/inside";
  EXPECT_EQ(rejection(run("open_received", {{"path", nullptr}})), "Not a directory (os error 20)");
  EXPECT_TRUE(services.opened_folders.empty());
}

TEST_F(FolderCommandsTest, ChooseReceiveDir) {
  // Cancelled: the current folder, and no file written.
  auto r = run("choose_receive_dir");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json(t.home.receive_dir()));
  EXPECT_FALSE(fs::exists(t.home.settings_file()));
  EXPECT_NE(services.dialog_thread, std::this_thread::get_id());

  // Not a local path: as if cancelled.
  services.folder_choice = "relative/dir";
  r = run("choose_receive_dir");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json(t.home.receive_dir()));
  EXPECT_FALSE(fs::exists(t.home.settings_file()));

  // An accepted choice has to land in the answer, in the settings in memory and in the file, and
  // each is checked.
  services.folder_choice = "/srv/incoming";
  r = run("choose_receive_dir");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json("/srv/incoming"));
  EXPECT_EQ(st.settings.get().receive_dir, "/srv/incoming");
  // The file is parsed as settings and not searched as text, so it must also be loadable.
  auto file = settings_from_text(test::file_text(t.home.settings_file()));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->receive_dir, "/srv/incoming");
  EXPECT_TRUE(events.empty());
}

// A folder whose name is not UTF-8 must not make the settings file unreadable
// (which would cost every setting and every trusted phone at the next start).
TEST_F(FolderCommandsTest, ChooseReceiveDirKeepsTheFileReadable) {
  // One trusted phone is stored first, so that its loss would show in the count at the end.
  st.settings.lock()->trusted = {{"p1", "Phone"}};
  // The byte E9 begins a three-byte sequence in UTF-8 but nothing follows it. It becomes U+FFFD,
  // the bytes EF BF BD, in both the answer and the file.
  services.folder_choice = std::string("/srv/caf\xE9");
  auto r = run("choose_receive_dir");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json("/srv/caf\xEF\xBF\xBD"));
  auto file = settings_from_text(test::file_text(t.home.settings_file()));
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->receive_dir, "/srv/caf\xEF\xBF\xBD");
  EXPECT_EQ(file->trusted.size(), 1u);
}

TEST_F(FolderCommandsTest, OpenLink) {
  struct Case {
    const char* url;
    const char* opened;  // null: refused with "not a web link"
  };
  const Case cases[] = {
      {"https://example.org/a?b=c", "https://example.org/a?b=c"},
      {"http://example.org", "http://example.org"},
      {"  HTTPS://Example.ORG/Path \n", "HTTPS://Example.ORG/Path"},
      {"\u00a0hTtP://x\u2003", "hTtP://x"},
      {"http://", "http://"},
      {"javascript:alert(1)", nullptr},
      {"JavaScript:alert(1)//http://", nullptr},
      {"file:///etc/passwd", nullptr},
      {"ftp://example.org", nullptr},
      {"see https://example.org", nullptr},
      {"https:/example.org", nullptr},
      {"http:", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const auto& c : cases) {
    test::FakeServices fresh;
    auto r = call(t.core, fresh, "open_link", {{"url", c.url}});
    if (c.opened) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().message();
      EXPECT_TRUE(r->is_null());
      EXPECT_EQ(fresh.opened_urls, std::vector<std::string>{c.opened}) << c.url;
    } else {
      EXPECT_EQ(rejection(r), "not a web link") << c.url;
      // A refused link must never get as far as the opener.
      EXPECT_TRUE(fresh.opened_urls.empty()) << c.url;
    }
  }
  // Here the link is accepted, so the error can only be the opener's own.
  services.open_result = Error("no browser");
  EXPECT_EQ(rejection(run("open_link", {{"url", "https://example.org"}})), "no browser");
}

}  // namespace
}  // namespace tamsorin
