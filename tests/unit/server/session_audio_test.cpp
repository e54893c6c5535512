// The session's capture moving to a new default output, as the page learns of
// it: when the session tells of the new device, the state's audio status
// already names it, so that the page's re-read shows what is captured.
#include <gtest/gtest.h>

#include <mutex>

#include "audio/audio.h"
#include "support/pulse_server.h"
#include "unit/server/link_fixture.h"

using namespace tamsorin;
using namespace tamsorin::test;

namespace {

class SessionAudioTest : public LinkTest {};

TEST_F(SessionAudioTest, TheStatusNamesTheNewOutputWhenTheSessionTellsOfIt) {
  TAMSORIN_NEED_PULSE(pa);
  auto index = pa->run({"pactl", "load-module", "module-null-sink",
                        "sink_name=headset norewinds=1 sink_properties=\"device.description='Headset'\""});
  ASSERT_TRUE(index);
  ASSERT_TRUE(pa->run({"pactl", "set-default-sink", "headset"}));
  (void)refresh_audio_status();
  // What the page would read at each telling of a captured device.
  auto seen = std::make_shared<Guarded<std::vector<std::pair<std::string, std::string>>>>();
  state->event_sink = [log = events, seen](UiEvent e) {
    if (auto* s = std::get_if<UiEvent::Session>(&e.event); s && s->info && s->info->speaker_device)
      seen->lock()->emplace_back(*s->info->speaker_device, current_audio_status().speaker_detail);
    log->push(std::move(e));
  };
  auto told = [&](const std::string& device) {
    return events->wait<UiEvent::Session>(
        [&](const UiEvent::Session& s) { return s.info && s.info->speaker_device == device; });
  };

  TestPhone phone = media_phone();
  ASSERT_TRUE(phone.stream_config({{"speaker", {{"enabled", true}}}}).ok());
  ASSERT_TRUE(told("Headset (loopback)"));
  std::string module = *index;
  while (!module.empty() && (module.back() == '\n' || module.back() == ' ')) module.pop_back();
  ASSERT_TRUE(pa->run({"pactl", "unload-module", module}));
  ASSERT_TRUE(told("Speakers (loopback)"));
  const auto list = seen->get();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back().first, "Speakers (loopback)");
  EXPECT_EQ(list.back().second, "Capturing \"Speakers\"");
  (void)phone.bye();
  EXPECT_TRUE(wait_session_over());
}

// A retry does what the next STREAM_CONFIG would, with today's settings: the
// PC's sound switched off meanwhile is not captured again when its output goes.
TEST_F(SessionAudioTest, AnOutputThatGoesIsNotFollowedOnceTheUserSwitchedItOff) {
  TAMSORIN_NEED_PULSE(pa);
  auto index = pa->run({"pactl", "load-module", "module-null-sink",
                        "sink_name=headset norewinds=1 sink_properties=\"device.description='Headset'\""});
  ASSERT_TRUE(index);
  ASSERT_TRUE(pa->run({"pactl", "set-default-sink", "headset"}));
  TestPhone phone = media_phone();
  ASSERT_TRUE(phone.stream_config({{"speaker", {{"enabled", true}}}}).ok());
  size_t from = 0;
  ASSERT_TRUE(events->wait<UiEvent::Session>(
      [&](const UiEvent::Session& s) { return s.info && s.info->speaker_device == "Headset (loopback)"; }, &from));
  state->settings.lock()->speaker_enabled = false;
  std::string module = *index;
  while (!module.empty() && (module.back() == '\n' || module.back() == ' ')) module.pop_back();
  ASSERT_TRUE(pa->run({"pactl", "unload-module", module}));
  auto after = events->wait<UiEvent::Session>(
      [&](const UiEvent::Session& s) { return s.info && s.info->speaker_device != "Headset (loopback)"; }, &from);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->info->speaker_device, std::nullopt);
  EXPECT_EQ(after->info->speaker_error, std::nullopt);
  (void)phone.bye();
  EXPECT_TRUE(wait_session_over());
}

}  // namespace
