/*
 * Checks how a UI event becomes one console line: a leading word and then its payload, or no line
 * at all. A single table pairs events with the expected text, and event_line is called directly,
 * so nothing is printed. The cases also fix the escaping of control characters and the sentence
 * that replaces the code pairing_paused.
 */
#include <gtest/gtest.h>

#include "lib/headless.h"

using namespace tamsorin;

TEST(HeadlessLines, OneLinePerEvent) {
  SessionInfo info;
  info.device_id = "p1";
  info.device_name = "Pixel";
  struct Case {
    UiEvent event;
    std::optional<std::string> want;
  };
  // Plain nlohmann::json sorts its keys, so battery, charging, a is expected as a, battery,
  // charging.
  const Case cases[] = {
      {{UiEvent::Session{std::nullopt}}, "SESSION null"},
      {{UiEvent::Session{info}}, "SESSION " + session_info_json(info)},
      {{UiEvent::PhoneStatus{nlohmann::json::parse(R"({"battery":50,"charging":true,"a":[1,2]})")}},
       R"(STATUS {"a":[1,2],"battery":50,"charging":true})"},
      {{UiEvent::Toast{"Pixel entered a wrong PIN"}}, "TOAST Pixel entered a wrong PIN"},
      {{UiEvent::SettingsChanged{}}, std::nullopt},
      {{UiEvent::Transfer{nlohmann::json{{"kind", "link"}, {"connected", true}}}},
       R"(TRANSFER {"connected":true,"kind":"link"})"},
      // Text that is not UTF-8 is printed with replacement characters.
      {{UiEvent::PhoneStatus{nlohmann::json{{"name", std::string("a\xFF")}}}}, "STATUS {\"name\":\"a\xEF\xBF\xBD\"}"},
      // A stranger's text never starts a line of its own nor reaches the
      // terminal as an escape code.
      {{UiEvent::Toast{"x\nPIN 000000\x1b[2J entered a wrong PIN"}}, "TOAST x\\nPIN 000000\\u{1b}[2J entered a wrong PIN"},
      {{UiEvent::Transfer{nlohmann::json{{"name", "a\xc2\x9b" "b"}}}}, R"(TRANSFER {"name":"a\u009bb"})"},
      {{UiEvent::Toast{"pairing_paused"}}, "TOAST Pairing is paused: too many wrong PINs. Try again in a minute."},
  };
  // Both sides are optional, so an event without a line must give nullopt; an empty string would
  // fail.
  for (const auto& c : cases) EXPECT_EQ(event_line(c.event), c.want);
}
