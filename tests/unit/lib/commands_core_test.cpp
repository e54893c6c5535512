// The dispatcher and the core commands, called with JSON as the page sends it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "commands_fixture.h"
#include "server/packet.h"
#include "support/stuck_sound_server.h"
#include "video/vcam.h"
#include "video/vcam_sink.h"
#include "video/virtual_camera.h"

namespace tamsorin {
namespace {

using nlohmann::json;
using test::call;
using test::rejection;

// Each test gets a core, a home directory and fake services of its own, so settings files and
// counters never carry over from one test to the next. The state reference points into the core
// and must therefore be declared after it.
class CommandsTest : public ::testing::Test {
 protected:
  test::TestCore t;
  test::FakeServices services;
  AppState& st = t.state();

  // Sends one command through the dispatcher and joins the services before handing back the
  // answer, so a test can read the fakes' counters and the settings file straight away. Tests that
  // time a call or need ordered keys go round this helper.
  Result<json> run(const std::string& cmd, const json& args = json::object()) {
    auto r = call(t.core, services, cmd, args);
    services.join();
    return r;
  }
  // Gives a copy, so a test can keep it as the "before" picture while later commands change the
  // live record.
  Settings stored() { return st.settings.get(); }
};

// Near misses are refused like any stranger: another case, a space on either side, a dropped
// underscore, the empty name. The refusal quotes the name exactly as it came, spaces included.
TEST_F(CommandsTest, NamesMatchWholeAndExactly) {
  for (const std::string name : {"Get_state", "get_state ", " get_state", "getstate", "", "GET_STATS", "plugin:x|y"}) {
    EXPECT_EQ(rejection(run(name)), "Command " + name + " not found") << name;
  }
  // An unknown name must be turned away before any work starts, so the pool stays idle and no
  // settings file appears.
  EXPECT_EQ(services.pool_runs, 0);
  EXPECT_FALSE(std::filesystem::exists(t.home.settings_file()));
}

TEST_F(CommandsTest, EveryCommandIsKnown) {
  // Each of the seventeen answers something other than the unknown-name text
  // (argument errors included), with the dialogs answering "cancelled".
  const char* names[] = {"get_state",          "update_settings", "forget_device",   "send_control",    "disconnect",
                         "setup_vcam",         "get_stats",       "regenerate_pin",  "transfer_state",  "send_text",
                         "send_paths",         "pick_and_send",   "cancel_transfer", "clear_transfers", "open_received",
                         "choose_receive_dir", "open_link"};
  for (const std::string name : names) {
    auto r = run(name);
    EXPECT_NE(rejection(r), "Command " + name + " not found") << name;
  }
}

TEST_F(CommandsTest, WithoutCoreOnlyOpenLinkWorks) {
  CoreHandle none;
  for (const std::string name : {"get_state", "update_settings", "send_text", "setup_vcam", "choose_receive_dir"}) {
    // One argument object serves every name in the list: it holds the patch for update_settings
    // and the text for send_text, so a missing argument cannot be the cause of the refusal.
    EXPECT_EQ(rejection(call(none, services, name, {{"patch", json::object()}, {"text", "x"}})),
              "state not managed for field `state` on command `" + name + "`");
  }
  EXPECT_TRUE(call(none, services, "open_link", {{"url", "https://example.org/"}}));
  services.join();
  EXPECT_EQ(services.opened_urls, std::vector<std::string>{"https://example.org/"});
  // The refused commands got no further than the state check: nothing went to the pool, and
  // choose_receive_dir opened no folder dialog.
  EXPECT_EQ(services.pool_runs, 0);
  EXPECT_EQ(services.folder_dialogs, 0);
}

// Error texts are compared whole, since they are part of what the page receives. A missing key and
// a null value give different texts, a key in the wrong case counts as missing, and a bad element
// in a list is reported by its own type rather than as a bad list.
TEST_F(CommandsTest, ArgumentErrors) {
  struct Case {
    const char* cmd;
    json args;
    const char* error;
  };
  const Case cases[] = {
      {"update_settings", json::object(),
       "invalid args `patch` for command `update_settings`: command update_settings missing required key patch"},
      {"forget_device", json::object(),
       "invalid args `id` for command `forget_device`: command forget_device missing required key id"},
      {"forget_device",
       {{"id", nullptr}},
       "invalid args `id` for command `forget_device`: invalid type: null, expected a string"},
      {"send_control",
       {{"cmd", 5}},
       "invalid args `cmd` for command `send_control`: invalid type: integer `5`, expected a string"},
      {"send_text",
       {{"text", json::array()}},
       "invalid args `text` for command `send_text`: invalid type: sequence, expected a string"},
      {"send_paths",
       {{"paths", "a"}},
       "invalid args `paths` for command `send_paths`: invalid type: string \"a\", expected a sequence"},
      {"send_paths",
       {{"paths", nullptr}},
       "invalid args `paths` for command `send_paths`: invalid type: null, expected a sequence"},
      {"send_paths",
       {{"paths", {"/a", 1}}},
       "invalid args `paths` for command `send_paths`: invalid type: integer `1`, expected a string"},
      {"pick_and_send",
       {{"kind", nullptr}},
       "invalid args `kind` for command `pick_and_send`: invalid type: null, expected a string"},
      {"cancel_transfer",
       {{"ID", "x"}},
       "invalid args `id` for command `cancel_transfer`: command cancel_transfer missing required key id"},
      {"open_received",
       {{"path", 7}},
       "invalid args `path` for command `open_received`: invalid type: integer `7`, expected a string"},
      {"open_link",
       {{"url", true}},
       "invalid args `url` for command `open_link`: invalid type: boolean `true`, expected a string"},
      {"open_link",
       {{"url", 1.5}},
       "invalid args `url` for command `open_link`: invalid type: floating point `1.5`, expected a string"},
  };
  // The argument dump in the failure message tells apart cases that share a command name.
  for (const auto& c : cases) EXPECT_EQ(rejection(run(c.cmd, c.args)), c.error) << c.cmd << " " << c.args.dump();
  // Nothing ran: no dialog, no pool work, no file, no opener.
  EXPECT_EQ(services.pool_runs, 0);
  EXPECT_EQ(services.file_dialogs + services.folder_dialogs, 0);
  EXPECT_TRUE(services.opened_urls.empty() && services.revealed.empty());
  // A command that read its arguments only after starting to save would leave a file here.
  EXPECT_FALSE(std::filesystem::exists(t.home.settings_file()));
}

TEST_F(CommandsTest, GetStateAnswersTheSnapshot) {
  // An argument the command does not know is passed over, not refused.
  auto r = run("get_state", {{"ignored", 1}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["pc_name"], "Desk");
  EXPECT_EQ((*r)["pin"], "123456");
  EXPECT_EQ((*r)["port"], 47321);
  EXPECT_TRUE((*r)["session"].is_null());
  // The reply carries the settings in the same form the serializer gives, so the page and the file
  // cannot drift apart in names or types.
  EXPECT_EQ((*r)["settings"], settings_to_value(stored()));
  for (const char* key :
       {"version", "site_url", "os", "ips", "qr_svg", "qr_payload", "vcam", "vcam_device", "vcam_error", "audio"})
    EXPECT_TRUE(r->contains(key)) << key;
}

// Works only on the ordered JSON type, which walks its keys in the order of insertion. The plain
// type would hand them over sorted and hide a wrong order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// The page gets the snapshot in field order from each of its four commands,
// nested objects included, not sorted by the JSON value type on the way.
TEST_F(CommandsTest, StateRepliesKeepTheSnapshotsFieldOrder) {
  // Without a session the snapshot holds null there and has no keys to check, so one is put in
  // place. The phone status is filled in as well, because it is expected to be the last key.
  SessionInfo info;
  info.device_id = "d1";
  info.phone_status = json{{"battery", 5}};
  st.session.set(info);
  const std::vector<std::string> top = {"version",  "site_url", "os",          "pc_name",    "port",
                                        "pin",      "ips",      "qr_svg",      "qr_payload", "session",
                                        "settings", "vcam",     "vcam_device", "vcam_error", "audio",
                                        "discovery", "attack"};
  // clang-format off
  const std::vector<std::string> settings = {
      "port", "pc_name", "rotation", "mirror", "flip", "auto_rotate", "vcam_enabled", "mic_enabled",
      "speaker_enabled", "speaker_mirror", "vcam_width", "vcam_height", "preview_enabled", "remember_devices",
      "trusted", "onboarding_done", "language", "receive_dir"};
  // clang-format on
  const std::pair<const char*, json> calls[] = {
      {"get_state", json::object()},
      {"update_settings", {{"patch", {{"mirror", true}}}}},
      {"forget_device", {{"id", "nobody"}}},
      {"regenerate_pin", json::object()},
  };
  for (const auto& [cmd, args] : calls) {
    // The ordered variant of the call is needed here: the fixture's own helper answers with the
    // plain JSON type, which sorts keys.
    auto r = test::call_ordered(t.core, services, cmd, args);
    services.join();
    ASSERT_TRUE(r) << cmd << ": " << r.error().message();
    EXPECT_EQ(keys_of(*r), top) << cmd;
    EXPECT_EQ(r->begin().key(), "version") << cmd;
    EXPECT_EQ((*r)["version"], "1.2.1") << cmd;
    EXPECT_EQ((--r->end()).key(), "attack") << cmd;
    EXPECT_EQ(keys_of((*r)["settings"]), settings) << cmd;
    EXPECT_EQ(keys_of((*r)["vcam"]), (std::vector<std::string>{"ready", "detail", "fix"})) << cmd;
    EXPECT_EQ(keys_of((*r)["audio"]),
              (std::vector<std::string>{"mic_ready", "mic_detail", "mic_fix", "speaker_ready", "speaker_detail"}))
        << cmd;
    // Only the two ends of the session object are pinned, so fields between them may be added
    // without touching this test.
    const auto session = keys_of((*r)["session"]);
    ASSERT_FALSE(session.empty()) << cmd;
    EXPECT_EQ(session.front(), "device_id") << cmd;
    EXPECT_EQ(session.back(), "phone_status") << cmd;
  }
}

// Camera texts that quote the system's paths and names may hold any bytes;
// they reach the page as UTF-8 and no state command fails over them.
TEST_F(CommandsTest, TextsThatAreNotUtf8NeverBreakTheStateCommands) {
  // A camera whose name and error text each hold a byte that is not valid UTF-8 where it stands:
  // 0xFF never occurs in UTF-8, and 0xE9 would have to be followed by continuation bytes.
  struct NamedCam : CameraBackend {
    std::pair<uint64_t, uint64_t> size() const override { return {640, 480}; }
    Status send_frame(const I420Frame&) override { return Error("gone from /dev/caf\xe9"); }
    bool idle() override { return true; }
    std::string name() const override { return "Cam\xff"; }
  };
  // This opener fails every time, so the sink has an error text with a raw byte to report and no
  // device name.
  VcamSink sink(st.video_stats, {}, [](uint64_t, uint64_t) -> Result<std::unique_ptr<CameraBackend>> {
    return Error("loading /opt/caf\xe9/softcam.so");
  });
  // The tick makes the sink try its opener; the failure text is then in the shared video stats,
  // where the commands below find it.
  sink.tick(640, 480);
  // U+FFFD, the replacement character, as its three UTF-8 bytes. One of them is expected for each
  // bad byte.
  const std::string lossy = "\xEF\xBF\xBD";
  const std::pair<const char*, json> calls[] = {
      {"get_state", json::object()},
      {"update_settings", {{"patch", {{"rotation", 90}}}}},
      {"forget_device", {{"id", "x"}}},
      {"regenerate_pin", json::object()},
  };
  for (const auto& [cmd, args] : calls) {
    auto r = run(cmd, args);
    ASSERT_TRUE(r) << cmd << ": " << r.error().message();
    EXPECT_EQ((*r)["vcam_error"], "loading /opt/caf" + lossy + "/softcam.so") << cmd;
  }
  // The patch took effect although the same reply had to carry a damaged text.
  EXPECT_EQ(stored().rotation, 90u);

  // Installing a camera clears the earlier error, so the next error seen can only come from
  // sending a frame.
  sink.install(std::make_unique<NamedCam>());
  auto r = run("get_state");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["vcam_device"], "Cam" + lossy);
  EXPECT_TRUE((*r)["vcam_error"].is_null());
  const PictureBytes grey(6, 128);  // 2 x 2, mid-grey: four luma bytes, then one of each chroma
  // The push reaches the camera's failing send, and that second error text has to be repaired on
  // its way to the page too.
  sink.push(I420Frame{grey, 2, 2});
  r = run("get_state");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["vcam_error"], "gone from /dev/caf" + lossy);
}

// A sound server that takes connections and never answers must not hold up
// the window's thread, nor the video-out thread that reports the camera's
// errors meanwhile: the snapshot answers from the last status it knew and
// holds no lock while it looks at the devices.
TEST_F(CommandsTest, GetStateNeverWaitsForAStuckSoundServer) {
  // The bounds are on waiting for the server, which held calls up for 3 s and
  // more, not on speed: beside busy threads the slowest call took 40 ms.
  constexpr auto kWaited = std::chrono::milliseconds(200);
  test::StuckSoundServer stuck;
  ASSERT_TRUE(stuck.listening());
  ASSERT_TRUE(run("get_state"));  // the asker is now stuck on the server

  std::atomic<bool> done{false};
  std::chrono::steady_clock::duration longest{};
  // Stands in for the video-out thread. It keeps setting the camera error, switching between a
  // text and nothing, and notes its longest wait. If the snapshot held that lock while looking at
  // the devices, the wait would show up here.
  std::thread video_out([&] {
    for (int i = 0; !done; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      st.video_stats->vcam_error.set(i % 2 ? std::optional<std::string>("lost") : std::nullopt);
      longest = std::max(longest, std::chrono::steady_clock::now() - t0);
      std::this_thread::yield();
    }
  });
  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < 100; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // Called directly and not through the fixture's helper, so that joining the services does not
    // count towards the measured time.
    auto r = call(t.core, services, "get_state", json::object());
    took.push_back(std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE((*r)["audio"].contains("speaker_ready"));
  }
  // The flag has to be raised before the join, or the thread would loop for ever. The longest wait
  // is a plain variable written by that thread alone, so it may be read only after the join.
  done = true;
  video_out.join();
  // The slowest call is judged and not the average, since a single long stall is enough to freeze
  // the window.
  EXPECT_LT(*std::max_element(took.begin(), took.end()), kWaited) << "the slowest call";
  EXPECT_LT(longest, kWaited) << "the video-out thread's longest wait";
}

// ---- update_settings ----

TEST_F(CommandsTest, UpdateSettingsPatches) {
  // Each case names its effect on the stored record rather than a full record. A patch that is not
  // an object, null included, is accepted and changes nothing, which differs from leaving the
  // patch out, and an unknown key is passed over.
  struct Case {
    const char* what;
    json patch;
    std::function<void(Settings&)> expect;  // what the stored record becomes
  };
  const Case cases[] = {
      {"empty object", json::object(), [](Settings&) {}},
      {"null", nullptr, [](Settings&) {}},
      {"list", json::array({1, 2}), [](Settings&) {}},
      {"number", 3, [](Settings&) {}},
      {"text", "mirror", [](Settings&) {}},
      {"unknown key", {{"colour", "red"}}, [](Settings&) {}},
      {"odd rotation", {{"rotation", 45}}, [](Settings& s) { s.rotation = 45; }},
      {"picture options",
       {{"mirror", true}, {"flip", true}, {"auto_rotate", false}, {"preview_enabled", false}},
       [](Settings& s) {
         s.mirror = s.flip = true;
         s.auto_rotate = s.preview_enabled = false;
       }},
      {"stored only",
       {{"port", 5000}, {"language", "de"}, {"onboarding_done", true}, {"receive_dir", "/srv/in"}},
       [](Settings& s) {
         s.port = 5000;
         s.language = "de";
         s.onboarding_done = true;
         s.receive_dir = "/srv/in";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases build on one another: the expected record starts from what the earlier ones left
    // behind. The rotation of 45, for example, is still expected in the last two cases.
    Settings want = stored();
    c.expect(want);
    // With the old file gone, the text read back below must have been written by this very call.
    std::filesystem::remove(t.home.settings_file());
    auto r = run("update_settings", {{"patch", c.patch}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(stored(), want);
    EXPECT_EQ((*r)["settings"], settings_to_value(want));
    // The file is written whole, also when nothing changed.
    EXPECT_EQ(test::file_text(t.home.settings_file()), settings_to_pretty(want));
    // The video side reads its own copies of these values, so saving is not enough: the command
    // must pass them on as well. The odd rotation of 45 goes through unchanged.
    const Orientation o = st.video_stats->orientation.get();
    EXPECT_EQ(o.rotation, want.rotation);
    EXPECT_EQ(o.mirror, want.mirror);
    EXPECT_EQ(o.flip, want.flip);
    EXPECT_EQ(st.video_stats->auto_rotate.load(), want.auto_rotate);
    EXPECT_EQ(st.video_stats->preview_enabled.load(), want.preview_enabled);
  }
}

TEST_F(CommandsTest, UpdateSettingsRefusesUnreadableRecords) {
  // Set in memory only, without saving, so the check at the end that no file exists still holds.
  // The phone is there to show up a refused patch that had already emptied or replaced the list.
  st.settings.lock()->trusted = {{"p1", "Phone"}};
  const Settings before = stored();
  struct Case {
    json patch;
    const char* error;
  };
  // The unsigned fields are strict about range and type: 70000 is above the 65535 a u16 can hold,
  // -90 is below zero, and 90.0 is refused as a floating point number although it is whole.
  const Case cases[] = {
      {{{"port", "x"}}, "invalid type: string \"x\", expected u16"},
      {{{"port", 70000}}, "invalid value: integer `70000`, expected u16"},
      {{{"rotation", -90}}, "invalid value: integer `-90`, expected u32"},
      {{{"rotation", 90.0}}, "invalid type: floating point `90.0`, expected u32"},
      {{{"mirror", nullptr}}, "invalid type: null, expected a boolean"},
      {{{"trusted", {{{"id", "p2"}}}}}, "missing field `name`"},
      {{{"trusted", "p1"}}, "invalid type: string \"p1\", expected a sequence"},
      // A good key in the same patch changes nothing either.
      {{{"mirror", true}, {"vcam_width", "wide"}}, "invalid type: string \"wide\", expected u32"},
  };
  for (const auto& c : cases) {
    // The whole record is checked after each refusal, because the patch must be read completely
    // before any of it is applied.
    EXPECT_EQ(rejection(run("update_settings", {{"patch", c.patch}})), c.error) << c.patch.dump();
    EXPECT_EQ(stored(), before);
    EXPECT_FALSE(st.video_stats->orientation.get().mirror);
  }
  EXPECT_FALSE(std::filesystem::exists(t.home.settings_file()));
  EXPECT_EQ(t.refreshes(), 0u);
}

TEST_F(CommandsTest, UpdateSettingsEmptiesTrusted) {
  st.settings.lock()->trusted = {{"p1", "One"}, {"p2", "Two"}};
  // A list in the patch replaces the stored one and is not merged with it, so an empty list
  // removes every phone.
  auto r = run("update_settings", {{"patch", {{"trusted", json::array()}}}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(stored().trusted.empty());
  // The page gets an empty list, not null and not a missing key.
  EXPECT_EQ((*r)["settings"]["trusted"], json::array());
  auto reread = settings_from_text(test::file_text(t.home.settings_file()));
  ASSERT_TRUE(reread);
  EXPECT_TRUE(reread->trusted.empty());
}

TEST_F(CommandsTest, CameraRefreshOnlyWhenVcamEnabledChanges) {
  ASSERT_TRUE(stored().vcam_enabled);
  // The camera is enabled already, so writing the same value again must not ask for a refresh.
  ASSERT_TRUE(run("update_settings", {{"patch", {{"vcam_enabled", true}}}}));
  EXPECT_EQ(t.refreshes(), 0u);
  ASSERT_TRUE(run("update_settings", {{"patch", {{"vcam_enabled", false}}}}));
  EXPECT_EQ(t.refreshes(), 1u);
  EXPECT_FALSE(st.video_stats->vcam_enabled.load());
  // The mirror does change here, but the camera switch stays off. The count is zero because it
  // covers only what came since the last look, not the refresh before.
  ASSERT_TRUE(run("update_settings", {{"patch", {{"vcam_enabled", false}, {"mirror", true}}}}));
  EXPECT_EQ(t.refreshes(), 0u);
  ASSERT_TRUE(run("update_settings", {{"patch", {{"vcam_enabled", true}}}}));
  EXPECT_EQ(t.refreshes(), 1u);
}

TEST_F(CommandsTest, CameraRefreshLostOnFullQueueWithoutHarm) {
  // Fills the video queue to its limit with other messages, so the refresh asked for next finds no
  // room.
  for (size_t i = 0; i < kVideoQueue; ++i) ASSERT_EQ(st.video_tx.try_send(VideoMsg{VideoMsg::Reset{}}), SendStatus::Ok);
  auto r = run("update_settings", {{"patch", {{"vcam_enabled", false}}}});
  ASSERT_TRUE(r);
  // The setting is kept even though the message was dropped; the command does not wait for room or
  // fail.
  EXPECT_FALSE(stored().vcam_enabled);
  EXPECT_EQ(t.refreshes(), 0u);
}

// Another thread remembering phones while the page saves settings: every
// phone stays, in memory and in the file.
TEST_F(CommandsTest, UpdateSettingsLosesNoConcurrentChange) {
  constexpr int kPhones = 40;
  std::atomic<bool> go{false};
  // Adds phones under the settings lock and saves before letting go, so memory and file change in
  // one step. A command that patched a copy taken earlier and stored it without holding that lock
  // would wipe out phones added in between.
  std::thread pairing([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kPhones; ++i) {
      auto s = st.settings.lock();
      s->trusted.push_back({"p" + std::to_string(i), "Phone"});
      save_settings(*s);
    }
  });
  // Raised once the thread exists, so that the two loops overlap as far as possible.
  go = true;
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(run("update_settings", {{"patch", {{"mirror", i % 2 == 0}}}}));
  pairing.join();
  // One more save after the thread has ended, so the file and the record in memory are compared at
  // rest.
  ASSERT_TRUE(run("update_settings", {{"patch", {{"language", "fr"}}}}));
  const Settings now = stored();
  EXPECT_EQ(now.trusted.size(), static_cast<size_t>(kPhones));
  EXPECT_EQ(now.language, "fr");
  auto file = settings_from_text(test::file_text(t.home.settings_file()));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, now);
}

TEST_F(CommandsTest, RenameRegistersAgainAndLogsAFailure) {
  test::LogCapture logs(log::lib());
  // The patch names the computer but gives the name it already has, so the comparison must be by
  // value and not by whether the key is present.
  ASSERT_TRUE(run("update_settings", {{"patch", {{"pc_name", "Desk"}, {"mirror", true}}}}));
  EXPECT_FALSE(logs.contains("mDNS unavailable"));  // same name: the announcement is left alone

  auto r = run("update_settings", {{"patch", {{"pc_name", "Study"}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["pc_name"], "Study");
  // The QR payload carries the name too, so it must be built after the rename.
  EXPECT_NE((*r)["qr_payload"].get<std::string>().find("Study"), std::string::npos);
  // Without a multicast DNS daemon the new registration fails; that must
  // leave a trace rather than vanish. With one, the slot holds it.
  EXPECT_TRUE(logs.contains("mDNS unavailable") || t.core.mdns->lock()->get() != nullptr);
}

// ---- forget_device, regenerate_pin ----

TEST_F(CommandsTest, ForgetDevice) {
  // The same id appears twice on purpose: both entries have to go, and the others keep their
  // order.
  st.settings.lock()->trusted = {{"a", "A"}, {"b", "B"}, {"a", "A again"}, {"c", "C"}};
  auto r = run("forget_device", {{"id", "a"}});
  ASSERT_TRUE(r);
  const std::vector<TrustedDevice> left = {{"b", "B"}, {"c", "C"}};
  EXPECT_EQ(stored().trusted, left);
  EXPECT_EQ((*r)["settings"]["trusted"], settings_to_value(stored())["trusted"]);
  EXPECT_EQ(test::file_text(t.home.settings_file()), settings_to_pretty(stored()));

  std::filesystem::remove(t.home.settings_file());
  // An unknown id is no error. The list stays as it is, yet the file is written again, which the
  // removal just before makes visible.
  ASSERT_TRUE(run("forget_device", {{"id", "nobody"}}));
  EXPECT_EQ(stored().trusted, left);
  EXPECT_EQ(test::file_text(t.home.settings_file()), settings_to_pretty(stored()));
}

TEST_F(CommandsTest, RegeneratePinAnswersTheNewPin) {
  for (int i = 0; i < 2; ++i) {
    auto r = run("regenerate_pin");
    ASSERT_TRUE(r);
    // The same reply carries the pin on its own and inside the QR payload, so both must be taken
    // after the new one is stored.
    const std::string pin = (*r)["pin"];
    EXPECT_EQ(pin, st.pin.get());
    EXPECT_EQ(pin.size(), 6u);
    EXPECT_NE((*r)["qr_payload"].get<std::string>().find("k=" + pin), std::string::npos);
  }
}

// ---- send_control, disconnect ----

TEST_F(CommandsTest, SendControlWithoutSessionAnswersFalse) {
  // With no session there is no queue to send on, and the answer is a plain false rather than an
  // error.
  auto r = run("send_control", {{"cmd", "torch"}, {"value", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json(false));
}

TEST_F(CommandsTest, SendControlPayloads) {
  // Room for two packets only, so the queue can be filled by hand at the end of the test.
  auto [tx, rx] = make_channel<Packet>(2);
  st.session_tx.set(tx);
  struct Case {
    json args;
    const char* payload;
  };
  // Payloads are compared byte for byte: a missing value is sent as null, object keys come out
  // sorted, so x goes before y, and a command name the program does not know is passed on as it
  // is.
  const Case cases[] = {
      {{{"cmd", "torch"}, {"value", true}}, R"({"cmd":"torch","value":true})"},
      {{{"cmd", "switch_camera"}}, R"({"cmd":"switch_camera","value":null})"},
      {{{"cmd", "focus_at"}, {"value", {{"y", 0.25}, {"x", 0.5}}}}, R"({"cmd":"focus_at","value":{"x":0.5,"y":0.25}})"},
      {{{"cmd", "anything at all"}, {"value", json::array({1, "two"})}},
       R"({"cmd":"anything at all","value":[1,"two"]})"},
  };
  for (const auto& c : cases) {
    auto r = run("send_control", c.args);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, json(true));
    // Taking the packet off each time leaves the queue empty for the next case and for the check
    // of a full queue.
    auto p = rx.try_recv();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, PacketKind::CONTROL);
    EXPECT_EQ(p->flags, 0);
    EXPECT_GT(p->timestamp_us, 0u);
    EXPECT_EQ(std::string(p->payload.begin(), p->payload.end()), c.payload);
  }
  // A full queue drops the packet at once.
  ASSERT_TRUE(run("send_control", {{"cmd", "zoom"}, {"value", 1}}));
  // This second packet fills the queue, as nothing takes packets off any more. The third must
  // answer false instead of waiting.
  ASSERT_TRUE(run("send_control", {{"cmd", "zoom"}, {"value", 2}}));
  auto r = run("send_control", {{"cmd", "zoom"}, {"value", 3}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json(false));
}

TEST_F(CommandsTest, DisconnectRaisesTheFlagAndAnswersNull) {
  auto r = run("disconnect");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  // The command only raises a flag and returns; this test has no session that could act on it.
  EXPECT_TRUE(st.disconnect_requested.load());
}

// ---- get_stats, setup_vcam ----

TEST_F(CommandsTest, GetStats) {
  auto r = run("get_stats");
  ASSERT_TRUE(r);
  // Before any video the counters are zero and the camera fields null, while the camera size
  // already has a default of 320 by 240. The plain JSON type sorts the keys, which makes the text
  // stable enough to compare whole.
  EXPECT_EQ(r->dump(), R"({"audio_bytes":0,"bytes":0,"decode_us":0,"dropped":0,"frames":0,"height":0,"latency_us":0,)"
                       R"("vcam_device":null,"vcam_error":null,"vcam_size":[320,240],"width":0})");
  VideoStats& v = *st.video_stats;
  v.frames = 30;
  // More than the 4294967295 that 32 bits can hold, so a counter narrowed on its way to the page
  // would show.
  v.bytes = 123456789012ull;
  v.width = 1280;
  v.height = 720;
  v.decode_us = 4100;
  v.dropped = 2;
  st.latency_us = 8000;
  st.audio_bytes = 1920;
  v.vcam_device.set("Tamsorin Virtual Camera");
  // The quotes inside the text must come out escaped in the reply.
  v.vcam_error.set("busy \"now\"");
  v.vcam_size.set({1920, 1080});
  r = run("get_stats");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(),
            R"({"audio_bytes":1920,"bytes":123456789012,"decode_us":4100,"dropped":2,"frames":30,"height":720,)"
            R"("latency_us":8000,"vcam_device":"Tamsorin Virtual Camera","vcam_error":"busy \"now\"",)"
            R"("vcam_size":[1920,1080],"width":1280})");
}

TEST_F(CommandsTest, SetupVcamFailureStillRefreshesTheCamera) {
  // No camera device can be made on a test machine; which step fails depends on
  // whether a camera library lies beside the test program and whether the
  // loopback module is installed.
  auto r = run("setup_vcam");
  // Any of the four texts will do, as each belongs to a different step that may fail first on the
  // machine at hand.
  EXPECT_THAT(rejection(r), ::testing::AnyOf(kLibraryNotFound, kModuleMissing, "failed to start pkexec",
                                             "Registration was cancelled or failed."));
  // The setup goes through the pool exactly once, and the refresh is asked for although it failed.
  EXPECT_EQ(services.pool_runs, 1);
  EXPECT_EQ(t.refreshes(), 1u);
}

}  // namespace
}  // namespace tamsorin
