// The window events the core's callbacks raise: names and payloads, as the
// page reads them. (Here rather than beside the room's own tests because it
// needs the core's types.)
#include <gtest/gtest.h>

#include "lib/gui.h"

using namespace tamsorin;

// Each row goes through ui_event_payload and is compared as dumped text, so key order and null
// fields count as much as values. The Session row expects the fields in a fixed, unsorted order
// from device_id to phone_status, while the Transfer row is built with kind first and still
// expects connected first, because nlohmann::json sorts its keys.
TEST(WindowEvents, EachCoreEventHasItsNameAndPayload) {
  SessionInfo info;
  info.device_id = "d1";
  info.device_name = "Pixel ü";
  info.model = "P7";
  info.app_version = "2.0";
  info.address = "10.0.0.2";
  info.since_ms = 1700000000000;
  info.mic_device = "CABLE Input";
  info.phone_status = nlohmann::json{{"battery", 80}};
  // The speaker part is left untouched, so the expected text also pins its defaults: disabled,
  // 48000, 1 channel. The mic_error and speaker fields of info are likewise unset and must appear
  // as null, not be left out.
  StreamConfig cfg;
  cfg.video = {true, 1280, 720, 30, "h264", "screen", 90};
  cfg.mic = {true, 48000, 1};
  info.config = cfg;

  struct Case {
    UiEvent event;
    const char* name;
    const char* payload;
  } cases[] = {
      {{UiEvent::Session{std::nullopt}}, "session", "null"},
      {{UiEvent::SettingsChanged{}}, "settings_changed", "null"},
      {{UiEvent::Toast{"Pixel entered a wrong PIN"}}, "toast", "\"Pixel entered a wrong PIN\""},
      {{UiEvent::PhoneStatus{nlohmann::json{{"torch", true}}}}, "phone_status", "{\"torch\":true}"},
      {{UiEvent::Transfer{nlohmann::json{{"kind", "link"}, {"connected", false}}}},
       "transfer",
       "{\"connected\":false,\"kind\":\"link\"}"},
      {{UiEvent::Session{info}},
       "session",
       "{\"device_id\":\"d1\",\"device_name\":\"Pixel ü\",\"model\":\"P7\",\"app_version\":\"2.0\","
       "\"address\":\"10.0.0.2\",\"since_ms\":1700000000000,\"config\":{\"video\":{\"enabled\":true,\"width\":1280,"
       "\"height\":720,\"fps\":30,\"codec\":\"h264\",\"facing\":\"screen\",\"rotation\":90},\"mic\":{\"enabled\":true,"
       "\"rate\":48000,\"channels\":1},\"speaker\":{\"enabled\":false,\"rate\":48000,\"channels\":1}},"
       "\"mic_device\":\"CABLE Input\",\"mic_error\":null,\"speaker_device\":null,\"speaker_error\":null,"
       "\"phone_status\":{\"battery\":80}}"},
  };
  for (const auto& c : cases) {
    auto ev = ui_event_payload(c.event);
    EXPECT_EQ(ev.name, c.name);
    EXPECT_EQ(ev.payload.dump(), c.payload) << c.name;
  }
}

// The sizes must come out as a two-number array, width first. The last row uses the largest 32-bit
// unsigned value, which would print as -1 if it passed through a signed 32-bit int, and a height
// of 0, which must be kept as a number.
TEST(WindowEvents, PreviewAndCameraSizeHaveTheirNamesAndPayloads) {
  struct Case {
    WindowEvent event;
    const char* name;
    const char* payload;
  } cases[] = {
      {preview_event("data:image/jpeg;base64,/9j/4AAQ"), "preview", "\"data:image/jpeg;base64,/9j/4AAQ\""},
      {vcam_changed_event(1280, 720), "vcam_changed", "[1280,720]"},
      {vcam_changed_event(320, 240), "vcam_changed", "[320,240]"},
      {vcam_changed_event(4294967295u, 0), "vcam_changed", "[4294967295,0]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.name, c.name);
    EXPECT_EQ(c.event.payload.dump(), c.payload) << c.name;
  }
}
