// The state snapshot as the page reads it: the program's own dispatcher
// answering over the real window bridge. (Here rather than beside the
// framework's tests because it needs the core.)
#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/gui.h"
#include "support/process.h"
#include "unit/appconfig/window_host.h"

using namespace tamsorin;
using namespace std::chrono_literals;

namespace {

// Runs both commands in turn and reports the key names of each reply and of its nested objects.
// JavaScript lists such string keys in insertion order, so the joined text shows the order in
// which the fields arrived. Every call is awaited, which makes "done" the last line; an exception,
// such as a missing nested object, ends in "done FAIL" plus the error instead.
constexpr const char* kPageJs = R"JS(
const b = window.appBridge;
const report = line => b.invoke('report', { line });
(async () => {
  for (const cmd of ['get_state', 'regenerate_pin']) {
    const s = await b.invoke(cmd);
    await report(cmd + ' keys ' + Object.keys(s).join());
    await report(cmd + ' settings ' + Object.keys(s.settings).join());
    await report(cmd + ' vcam ' + Object.keys(s.vcam).join());
    await report(cmd + ' audio ' + Object.keys(s.audio).join());
    await report(cmd + ' discovery ' + Object.keys(s.discovery).join());
  }
  await report('done');
})().catch(e => report('done FAIL ' + String(e)));
)JS";

// A core's shared state without its threads, made in the window's process on
// the page's first call and managed the way the set-up hook does it.
void serve(const fw::AppHandle& app, const std::string& cmd, const nlohmann::json& args, fw::Reply reply) {
  // Built once: regenerate_pin finds the handle that get_state's call left behind and works on the
  // same state.
  if (!app.state<CoreHandle>()) {
    auto [tx, rx] = make_channel<VideoMsg>(kVideoQueue);
    // Held on the heap for the life of the process, so the queue's receiving end outlives this
    // call although nothing here reads from it.
    static auto* keep = new VideoReceiver(std::move(rx));
    (void)keep;
    auto st = std::make_shared<AppState>();
    st->video_tx = std::move(tx);
    st->pc_id = "0123456789ab";
    st->video_stats = std::make_shared<VideoStats>();
    Settings s = default_settings();
    s.pc_name = "Desk";
    st->settings.set(s);
    st->pin.set("123456");
    st->port.set(47321);
    app.manage<CoreHandle>(CoreHandle{st, std::make_shared<Guarded<std::unique_ptr<Advertiser>>>()});
    app.manage<std::shared_ptr<GuiServices>>(std::make_shared<GuiServices>(app));
  }
  dispatch_command(app, cmd, args, std::move(reply));
}

}  // namespace

TEST(WindowReplies, TheSnapshotReachesThePageInFieldOrder) {
  if (!test::have_display()) GTEST_SKIP() << "no display";
  test::TempDir home;
  test::WindowHost host({{"/index.html", "<!doctype html><script src=\"t.js\"></script>"}, {"/t.js", kPageJs}}, serve,
                        {{"XDG_CONFIG_HOME", home.path()}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}});
  auto done = host.wait_for("done", 60s);
  ASSERT_TRUE(done);
  // Tells a clean end from "done FAIL ...", which would also satisfy the wait.
  EXPECT_EQ(*done, "done");
  std::string seen;
  for (const auto& l : host.lines()) seen += l + "\n";
  // Both commands must answer with the whole snapshot, so a reply holding just the new pin would
  // fail.
  for (const char* cmd : {"get_state", "regenerate_pin"}) {
    const std::string c = cmd;
    // One millisecond is enough because these lines were reported before "done". The order is part
    // of the text: "pin,port" in place of "port,pin" fails.
    EXPECT_TRUE(host.wait_for(c + " keys version,site_url,os,pc_name,port,pin,ips,qr_svg,qr_payload,session,"
                                  "settings,vcam,vcam_device,vcam_error,audio,discovery",
                              1ms))
        << seen;
    EXPECT_TRUE(host.wait_for(c + " settings port,pc_name,rotation,mirror,flip,auto_rotate,vcam_enabled,mic_enabled,"
                                  "speaker_enabled,speaker_mirror,vcam_width,vcam_height,preview_enabled,"
                                  "remember_devices,trusted,onboarding_done,language,receive_dir",
                              1ms))
        << seen;
    EXPECT_TRUE(host.wait_for(c + " vcam ready,detail,fix", 1ms)) << seen;
    EXPECT_TRUE(host.wait_for(c + " audio mic_ready,mic_detail,mic_fix,speaker_ready,speaker_detail", 1ms)) << seen;
    EXPECT_TRUE(host.wait_for(c + " discovery announced,reason,detail", 1ms)) << seen;
  }
}
