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
  };
  for (const auto& c : cases) EXPECT_EQ(event_line(c.event), c.want);
}
