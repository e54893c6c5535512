/*
 * Each test sets up an AppState by hand, takes a snapshot with build_state_snapshot and, in most
 * tests, serialises it with write_state_snapshot and parses the text back, so the checks see the
 * JSON a reader gets. Parsing goes through ordered_json because the order of keys is part of what
 * is checked; plain json would sort them. A snapshot does not follow later changes to the state,
 * so a test that changes something builds a new one. The status writers are tested without a
 * state, against exact text.
 */
#include "lib/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/app_state.h"

using namespace tamsorin;

namespace {

// A core state without threads: what the snapshot reads, set by hand.
std::shared_ptr<AppState> make_state(const std::string& pc_name = "Den PC") {
  auto s = std::make_shared<AppState>();
  // The video statistics are assigned here, while the tests below use discovery and attack without
  // setting them, because AppState brings those itself.
  s->video_stats = std::make_shared<VideoStats>();
  Settings settings;
  settings.pc_name = pc_name;
  settings.port = 47321;
  s->settings.set(settings);
  // With 47321 in the settings and 47323 here, a check can tell which of the two a field was read
  // from.
  s->port.set(47323);  // the configured port was taken
  // The leading zero shows that the PIN stays text: as a number it would come out as 42137.
  s->pin.set("042137");
  s->pc_id = "0123456789ab";
  return s;
}

// Iteration follows the order of the parsed text. The value must be an object or null (which gives
// an empty list), since key() throws on array elements.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

TEST(Snapshot, KeysInOrderWithTheStatesValues) {
  auto state = make_state();
  auto j = nlohmann::ordered_json::parse(write_state_snapshot(build_state_snapshot(*state)));
  // The whole list is compared, so a key added, dropped or moved fails here.
  EXPECT_EQ(keys(j), (std::vector<std::string>{"version", "site_url", "os", "pc_name", "port", "pin", "ips", "qr_svg",
                                               "qr_payload", "session", "settings", "vcam", "vcam_device", "vcam_error",
                                               "audio", "discovery", "attack"}));
  // The version is a literal, so this line has to change together with the program's version.
  EXPECT_EQ(j["version"], "1.2.1");
  EXPECT_EQ(j["os"], "linux");
  EXPECT_TRUE(j["site_url"].is_string());
  EXPECT_EQ(j["pc_name"], "Den PC");
  EXPECT_EQ(j["port"], 47323);
  EXPECT_EQ(j["settings"]["port"], 47321);
  EXPECT_EQ(j["pin"], "042137");
  // operator[] on a missing key inserts null, so these null checks say nothing about presence; the
  // key list above does that.
  EXPECT_TRUE(j["session"].is_null());
  EXPECT_TRUE(j["vcam_device"].is_null());
  EXPECT_TRUE(j["vcam_error"].is_null());
  EXPECT_TRUE(j["attack"].is_null());
  EXPECT_EQ(keys(j["vcam"]), (std::vector<std::string>{"ready", "detail", "fix"}));
  EXPECT_EQ(keys(j["audio"]),
            (std::vector<std::string>{"mic_ready", "mic_detail", "mic_fix", "speaker_ready", "speaker_detail"}));
  EXPECT_EQ(keys(j["discovery"]), (std::vector<std::string>{"announced", "reason", "detail"}));
  // ordered_json objects are equal only if their members also come in the same order. The lambda
  // turns the string filled by settings_to_json into a value to parse.
  EXPECT_EQ(j["settings"], nlohmann::ordered_json::parse([&] {
              std::string out;
              settings_to_json(state->settings.get(), out);
              return out;
            }()));

  // The URL and its picture are built from the very fields of the snapshot.
  std::string h;
  for (auto& ip : j["ips"]) h += (h.empty() ? "" : ",") + ip.get<std::string>();
  EXPECT_EQ(j["qr_payload"], "tamsorin://connect?h=" + h + "&p=47323&k=042137&n=Den%20PC");
  EXPECT_TRUE(j["qr_svg"].get<std::string>().starts_with("<?xml"));
}

TEST(Snapshot, PhoneAndCameraTextsAreCopied) {
  auto state = make_state();
  SessionInfo info;
  info.device_id = "p1";
  // Quotes here and the backslash below must be escaped in JSON; parsing brings back the original
  // text only if the writer did so.
  info.device_name = "Pixel \"8\"";
  info.since_ms = 1700000000000;
  state->session.set(info);
  state->video_stats->vcam_device.set(std::string("Tamsorin Virtual Camera"));
  state->video_stats->vcam_error.set(std::string("busy \\ retry"));

  auto snap = build_state_snapshot(*state);
  state->session.set(std::nullopt);  // the snapshot owns its copies
  auto j = nlohmann::ordered_json::parse(write_state_snapshot(std::move(snap)));
  EXPECT_EQ(j["session"], nlohmann::ordered_json::parse(session_info_json(info)));
  EXPECT_EQ(j["vcam_device"], "Tamsorin Virtual Camera");
  EXPECT_EQ(j["vcam_error"], "busy \\ retry");
}

TEST(Snapshot, SaysWhetherThePcIsAnnouncedAndWhyNot) {
  auto state = make_state();
  auto j = nlohmann::ordered_json::parse(write_state_snapshot(build_state_snapshot(*state)));
  // Nothing has reported to discovery yet, so these are its initial values.
  EXPECT_EQ(j["discovery"], (nlohmann::ordered_json{{"announced", false}, {"reason", "starting"}, {"detail", ""}}));
  state->discovery->set({false, "no_daemon", "Daemon not running"});
  j = nlohmann::ordered_json::parse(write_state_snapshot(build_state_snapshot(*state)));
  EXPECT_EQ(j["discovery"],
            (nlohmann::ordered_json{{"announced", false}, {"reason", "no_daemon"}, {"detail", "Daemon not running"}}));
  state->discovery->set({true, "", ""});
  j = nlohmann::ordered_json::parse(write_state_snapshot(build_state_snapshot(*state)));
  EXPECT_EQ(j["discovery"]["announced"], true);
}

TEST(Snapshot, NameTooLongForASymbolKeepsTheWholeUrl) {
  std::string name;
  // Each two-byte character becomes the six characters %C3%A9 in the URL, so the name alone takes
  // 400 * 6 = 2400 of them.
  for (int i = 0; i < 400; ++i) name += "\xC3\xA9";
  auto state = make_state(name);
  auto snap = build_state_snapshot(*state);
  // The fields are checked before the snapshot is moved into the writer. A picture that cannot be
  // made is an empty string, not null.
  EXPECT_EQ(snap.qr_svg, "");
  EXPECT_EQ(snap.pc_name, name);
  EXPECT_TRUE(snap.qr_payload.ends_with(std::string("%C3%A9%C3%A9")));
  auto j = nlohmann::ordered_json::parse(write_state_snapshot(std::move(snap)));
  EXPECT_EQ(j["qr_svg"], "");
  EXPECT_EQ(j["pc_name"], name);
}

TEST(Snapshot, StatusWriters) {
  struct Case {
    VcamStatus v;
    const char* want;
  };
  // The J delimiter is needed because the text holds )" after V4L2, which would end a plain raw
  // string early.
  const Case vcams[] = {
      {{false, "Virtual camera files are missing. Please reinstall Tamsorin.", "none"},
       R"J({"ready":false,"detail":"Virtual camera files are missing. Please reinstall Tamsorin.","fix":"none"})J"},
      {{true, "Tamsorin Virtual Camera (V4L2)", "none"},
       R"J({"ready":true,"detail":"Tamsorin Virtual Camera (V4L2)","fix":"none"})J"},
      {{false, "Tamsorin Virtual Camera is not registered yet.", "win_register"},
       R"J({"ready":false,"detail":"Tamsorin Virtual Camera is not registered yet.","fix":"win_register"})J"},
  };
  for (const auto& c : vcams) {
    std::string out;
    write_vcam_status(c.v, out);
    // The text is compared without parsing, so spacing, member order and escaping all count.
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  write_audio_status({true, "Playing into \"CABLE Input\". In apps choose the microphone \"CABLE Output\".", "none",
                      false, "No output device"},
                     out);
  EXPECT_EQ(
      out,
      R"J({"mic_ready":true,"mic_detail":"Playing into \"CABLE Input\". In apps choose the microphone \"CABLE Output\".","mic_fix":"none","speaker_ready":false,"speaker_detail":"No output device"})J");
}

// A settings file found unreadable at start is named after "settings" until
// the program ends, so the page can tell the user where it went.
TEST(Snapshot, UnreadableSettingsFileIsNamedAfterTheSettings) {
  auto state = make_state();
  // Counting the keys before the field is set spares this test a fixed number that each new key
  // would change.
  const size_t usual = keys(nlohmann::ordered_json::parse(write_state_snapshot(build_state_snapshot(*state)))).size();
  state->settings_unreadable = UnreadableSettings{"trailing characters at line 1 column 9", "/h/settings.json.unreadable-1"};
  auto j = nlohmann::ordered_json::parse(write_state_snapshot(build_state_snapshot(*state)));
  auto k = keys(j);
  auto at = std::find(k.begin(), k.end(), "settings");
  ASSERT_NE(at, k.end());
  // Without this check, a "settings" key in last place would make at[1] read past the end.
  ASSERT_NE(at + 1, k.end());
  EXPECT_EQ(at[1], "settings_unreadable");
  EXPECT_EQ(k.size(), usual + 1);
  // The reason comes first in the struct but "kept" comes first in the JSON, and the comparison
  // depends on that order.
  EXPECT_EQ(j["settings_unreadable"],
            (nlohmann::ordered_json{{"kept", "/h/settings.json.unreadable-1"},
                                    {"reason", "trailing characters at line 1 column 9"}}));
  state->settings_unreadable->kept.clear();  // it could not be moved aside
  j = nlohmann::ordered_json::parse(write_state_snapshot(build_state_snapshot(*state)));
  EXPECT_TRUE(j["settings_unreadable"]["kept"].is_null());
}

TEST(Snapshot, AnAttackUnderWayIsCarriedWithItsAddresses) {
  auto state = make_state();
  // Three signs from two addresses: the repeated one counts once, which gives "addresses":2. No
  // tick() is needed for the signs to reach the snapshot.
  state->attack->closed_for_bounds("10.0.0.1");
  state->attack->closed_for_bounds("10.0.0.1");
  state->attack->pin_budget_spent("10.0.0.2");
  auto j = nlohmann::ordered_json::parse(write_state_snapshot(build_state_snapshot(*state)));
  EXPECT_EQ(j["attack"].dump(), R"({"bounds":true,"pin_budget":true,"addresses":2})");
}
