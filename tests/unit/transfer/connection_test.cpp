#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>

#include "support/process.h"
#include "transfer/transfer_api.h"
#include "transfer/transfer_state.h"
#include "transfer_testing.h"

namespace tamsorin {
namespace {

using namespace std::chrono_literals;

// A phone that says nothing at all: the connection ends by the silence rule,
// and says so instead of a socket's error code.
TEST(TransferConnection, SilenceEndsItAndIsNamed) {
  test::StateWithLog s;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  set_transfer_receive_limit(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  Status st = serve_transfer_connection(s.state, Socket(fds[0]), PacketReader(fds[0]), PacketWriter(fds[0]));
  const auto took = std::chrono::steady_clock::now() - t0;
  set_transfer_receive_limit(30s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the phone sent nothing for 300 ms (silence limit)");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  ::close(fds[1]);
}

// A fault inside the send loop (here: the page's event sink throws once,
// when the batch becomes "active") ends neither the program nor leaves the
// connection running without its sender: the batch fails, the connection
// ends as it does when the phone goes, and the page sees the link go.
TEST(TransferConnection, FaultInTheSendLoopEndsTheConnectionNormally) {
  test::StateWithLog s;
  std::atomic<bool> thrown{false};
  s.state->event_sink = [&, log = s.log](UiEvent e) {
    if (auto* t = std::get_if<UiEvent::Transfer>(&e.event))
      if (t->value["kind"] == "item" && t->value["item"]["state"] == "active" && !thrown.exchange(true))
        throw std::runtime_error("injected");
    log->push(std::move(e));
  };
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto served = std::async(std::launch::async, [&] {
    return serve_transfer_connection(s.state, Socket(fds[0]), PacketReader(fds[0]), PacketWriter(fds[0]));
  });
  ASSERT_TRUE(s.log->wait_for([](const nlohmann::json& v) { return v["kind"] == "link" && v["connected"] == true; }));
  test::TempDir dir;
  const std::string path = dir.path() + "/out.txt";
  std::ofstream(path) << "bytes";
  auto id = queue_paths(*s.state, {path});
  ASSERT_TRUE(id) << id.error().message();
  const bool ended = served.wait_for(10s) == std::future_status::ready;
  if (!ended) ::shutdown(fds[1], SHUT_RDWR);
  ASSERT_TRUE(ended) << "the connection went on without its sender";
  EXPECT_TRUE(thrown.load());
  EXPECT_TRUE(s.log->wait_item(*id, "failed"));
  EXPECT_EQ(find_item(s.state->transfers, *id)->error, "sending stopped by an internal error");
  EXPECT_TRUE(s.log->wait_for([](const nlohmann::json& v) { return v["kind"] == "link" && v["connected"] == false; }));
  ::close(fds[1]);
}

// The same inside the receive loop, over a whole connection: the phone's
// header makes the sink throw once; the connection returns that error and
// ends as usual, the open batch failed and the link reported gone.
TEST(TransferConnection, FaultInTheReceiveLoopEndsTheConnectionNormally) {
  test::StateWithLog s;
  test::TempDir dir;
  s.state->settings.lock()->receive_dir = dir.path();
  std::atomic<bool> thrown{false};
  s.state->event_sink = [&, log = s.log](UiEvent e) {
    if (auto* t = std::get_if<UiEvent::Transfer>(&e.event))
      if (t->value["kind"] == "item" && t->value["item"]["id"] == "in-b" && !thrown.exchange(true))
        throw std::runtime_error("injected");
    log->push(std::move(e));
  };
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto served = std::async(std::launch::async, [&] {
    return serve_transfer_connection(s.state, Socket(fds[0]), PacketReader(fds[0]), PacketWriter(fds[0]));
  });
  PacketWriter phone(fds[1]);
  ASSERT_TRUE(phone.write_packet(json_packet(
      PacketKind::FILE_HEADER, nlohmann::json{{"id", "f"}, {"batch", "b"}, {"path", "x.txt"}, {"size", 4}})));
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  Status st = served.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "receiving stopped: injected");
  EXPECT_TRUE(s.log->wait_item("in-b", "failed"));
  EXPECT_TRUE(s.log->wait_for([](const nlohmann::json& v) { return v["kind"] == "link" && v["connected"] == false; }));
  ::close(fds[1]);
}

}  // namespace
}  // namespace tamsorin
