// The GUI run's exit handler: when the window's loop ends it asks the video
// thread to stop and the media session to say goodbye, and waits for neither.
#include <gtest/gtest.h>

#include <chrono>

#include "app_context.h"
#include "lib/gui.h"
#include "unit/lib/commands_fixture.h"

using namespace tamsorin;
using namespace std::chrono_literals;

namespace {

fw::App make_app() {
  auto ctx = generated_context(embedded_asset_table());
  if (!ctx) throw std::runtime_error(ctx.error().full());
  auto app = fw::Builder().invoke_handler(dispatch_command).build(std::move(*ctx));
  if (!app) throw std::runtime_error(app.error().full());
  return std::move(*app);
}

}  // namespace

TEST(ExitHandler, StopsTheVideoThreadAndEndsTheSessionWithoutWaiting) {
  auto app = make_app();
  test::TestCore tc;
  ASSERT_TRUE(app.handle().manage<CoreHandle>(tc.core));

  // The loop becoming ready changes nothing.
  on_run_event(app.handle(), fw::RunEvent::Ready);
  EXPECT_FALSE(tc.core.state->disconnect_requested.load());
  EXPECT_FALSE(tc.video_rx.try_recv());

  on_run_event(app.handle(), fw::RunEvent::Exit);
  EXPECT_TRUE(tc.core.state->disconnect_requested.load());
  auto msg = tc.video_rx.try_recv();
  ASSERT_TRUE(msg);
  EXPECT_TRUE(std::holds_alternative<VideoMsg::Shutdown>(msg->msg));
  EXPECT_FALSE(tc.video_rx.try_recv()) << "one stop message";
}

TEST(ExitHandler, AFullVideoQueueDoesNotHoldTheEnd) {
  auto app = make_app();
  test::TestCore tc;
  ASSERT_TRUE(app.handle().manage<CoreHandle>(tc.core));
  while (tc.core.state->video_tx.try_send(VideoMsg{VideoMsg::VcamRefresh{}}) == SendStatus::Ok) {
  }
  const auto start = std::chrono::steady_clock::now();
  on_run_event(app.handle(), fw::RunEvent::Exit);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(tc.core.state->disconnect_requested.load());
  size_t queued = 0;
  while (auto m = tc.video_rx.try_recv()) {
    EXPECT_FALSE(std::holds_alternative<VideoMsg::Shutdown>(m->msg)) << "the stop is dropped, not queued";
    ++queued;
  }
  EXPECT_EQ(queued, kVideoQueue);
}

// The set-up hook may never have run, or may have failed before the core
// started: the end then finds nothing to stop, neither crashes nor makes a
// core up, and the commands still say that none runs.
TEST(ExitHandler, WithoutACoreThereIsNothingToStop) {
  for (const bool half_made : {false, true}) {
    SCOPED_TRACE(half_made ? "a core handle without its state" : "no core managed");
    auto app = make_app();
    if (half_made) {
      ASSERT_TRUE(app.handle().manage<CoreHandle>(CoreHandle{}));
    }
    on_run_event(app.handle(), fw::RunEvent::Exit);
    on_run_event(app.handle(), fw::RunEvent::Exit);  // a second end is as harmless
    auto core = app.handle().state<CoreHandle>();
    EXPECT_EQ(bool(core), half_made);
    if (core) {
      EXPECT_FALSE(core->state);
      continue;
    }
    std::optional<std::string> answer;
    dispatch_command(app.handle(), "get_state", nlohmann::json::object(), [&](Result<nlohmann::ordered_json> r) {
      answer = r ? std::string("ok") : r.error().message();
    });
    EXPECT_EQ(answer, "the core is not running");
  }
}
