#include "server/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "link_fixture.h"
#include "platform/clock.h"
#include "support/log_capture.h"
#include "support/pulse_server.h"
#include "util/log.h"

namespace tamsorin {
namespace {

using namespace std::chrono_literals;
using test::LinkTest;
using test::payload_json;
using test::payload_text;
using test::TestPhone;

using SessionTest = LinkTest;

bool is_reset(const VideoMsg& m) { return std::holds_alternative<VideoMsg::Reset>(m.msg); }

// The threads of this process that run an audio stream.
std::set<std::string> audio_stream_threads() {
  // Holds thread ids (the names of the task directories), not thread names, so two equal sets mean
  // that the very same threads still run. A thread that ends between the listing and the open
  // yields an empty name and is passed over.
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name == "audio-stream") out.insert(e.path().filename().string());
  }
  return out;
}

// Follows one session from before the connection to after its end. `send_to_phone` is tried on
// both sides of it, since without a session it must return false instead of queueing the packet
// for a later phone.
TEST_F(SessionTest, WelcomesThePhoneAndPublishesItsSession) {
  EXPECT_FALSE(send_to_phone(*state, make_packet(PacketKind::CONTROL)));
  state->settings.lock()->speaker_enabled = false;  // the welcome then never offers the speaker
  TestPhone p = connect();
  ASSERT_TRUE(p.hello({{"device_id", "p1"}, {"device_name", ""}, {"model", "M"}, {"app_version", "3"}}).ok());
  auto reply = p.read_kind(PacketKind::HELLO_REPLY);
  ASSERT_TRUE(reply.ok());
  // The payload is compared as text, which works because the JSON library keeps object keys
  // sorted: the order here is alphabetical, not the order in which the server sets them.
  EXPECT_EQ(payload_text(*reply),
            R"({"ok":true,"os":"linux","pc_id":"pc-1","pc_name":"Test PC","proto":1,"speaker":false,"transfer":true})");
  auto ev = events->wait<UiEvent::Session>([](auto& e) { return e.info.has_value(); });
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->info->device_id, "p1");
  EXPECT_EQ(ev->info->device_name, "Phone");
  EXPECT_EQ(ev->info->model, "M");
  EXPECT_EQ(ev->info->address, "127.0.0.1");
  // Both are wall-clock milliseconds, and 5000 allows for a slow machine between the welcome and
  // this check.
  EXPECT_NEAR(double(ev->info->since_ms), double(now_millis()), 5000);
  // A configuration exists only after the phone sends STREAM_CONFIG, which later tests use to tell
  // the two kinds of Session event apart.
  EXPECT_FALSE(ev->info->config);
  EXPECT_TRUE(state->session_active);

  // Commands reach the phone through the session queue.
  EXPECT_TRUE(send_to_phone(*state, json_packet(PacketKind::CONTROL, {{"cmd", "x"}})));
  auto control = p.read_kind(PacketKind::CONTROL);
  ASSERT_TRUE(control.ok());
  EXPECT_EQ(payload_text(*control), R"({"cmd":"x"})");

  ASSERT_TRUE(p.bye().ok());
  EXPECT_TRUE(p.wait_closed());
  ASSERT_TRUE(wait_session_over());
  // The end of a session is published as a Session event without `info`.
  EXPECT_TRUE(events->wait<UiEvent::Session>([](auto& e) { return !e.info; }));
  EXPECT_FALSE(state->session.get());
  EXPECT_FALSE(send_to_phone(*state, make_packet(PacketKind::CONTROL)));
  auto msgs = drain_video();
  ASSERT_FALSE(msgs.empty());
  // Only the last message is checked: whatever was queued before it, the video thread must end on
  // a Reset so that no picture of the old session stays.
  EXPECT_TRUE(is_reset(msgs.back()));
}

// With the speaker wanted and an output device to capture, the welcome
// offers the speaker.
TEST_F(SessionTest, WelcomeOffersTheSpeakerWhenThereIsOutputToCapture) {
  TAMSORIN_NEED_PULSE(pa);
  // Set before the phone connects, because the welcome already carries the `speaker` answer.
  state->settings.lock()->speaker_enabled = true;
  TestPhone p = connect();
  ASSERT_TRUE(p.hello({{"device_id", "p1"}}).ok());
  auto reply = p.read_kind(PacketKind::HELLO_REPLY);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(payload_text(*reply),
            R"({"ok":true,"os":"linux","pc_id":"pc-1","pc_name":"Test PC","proto":1,"speaker":true,"transfer":true})");
}

// A connection that ends before its HELLO is counted in the log's summary.
TEST_F(SessionTest, AnEndedConnectionIsSummedUpInTheLog) {
  test::LogCapture log(log::server());
  TestPhone p = connect();
  ASSERT_TRUE(p.ping(1).ok());  // anything but HELLO first
  EXPECT_TRUE(p.wait_closed());
  bool logged = false;
  for (int i = 0; i < 250 && !logged; ++i) {
    logged = log.contains("1 ended before their HELLO");
    if (!logged) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(log.contains("most from 127.0.0.1 (1)"));
}

// The refusal is an ordinary HELLO_REPLY followed by a close, and it must leave no trace on the
// PC: no toast, and a first session that still answers.
TEST_F(SessionTest, SecondMediaPhoneHearsBusy) {
  TestPhone first = media_phone();
  TestPhone second = connect();
  ASSERT_TRUE(second.hello({{"device_id", "p2"}, {"pin", "000000"}}).ok());
  auto r = second.read_kind(PacketKind::HELLO_REPLY);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(payload_text(*r), R"({"ok":false,"reason":"busy"})");
  EXPECT_TRUE(second.wait_closed());
  // The first session goes on undisturbed.
  barrier(first);
  EXPECT_EQ(events->count<UiEvent::Toast>(), 0u);
}

// Whoever hears that the session ended may start the next one at once: the
// place is already free when the end is told, and the next phone is welcomed.
TEST_F(SessionTest, APhoneThatHeardTheSessionEndIsNotBusy) {
  auto still_active_at_end = std::make_shared<std::atomic<int>>(-1);
  state->event_sink = [log = events, still_active_at_end, st = std::weak_ptr<AppState>(state)](UiEvent e) {
    if (auto* s = std::get_if<UiEvent::Session>(&e.event); s && !s->info)
      if (auto app = st.lock()) still_active_at_end->store(app->session_active.load());
    log->push(std::move(e));
  };
  TestPhone first = media_phone();
  ASSERT_TRUE(first.bye().ok());
  ASSERT_TRUE(events->wait<UiEvent::Session>([](const UiEvent::Session& s) { return !s.info; }));
  EXPECT_EQ(still_active_at_end->load(), 0) << "the end was told while the session still held its place";
  TestPhone second = media_phone({{"device_id", "p1"}, {"device_name", "P"}});
  barrier(second);
}

// A PONG must return the PING's bytes whatever their length, while a PONG from the phone counts
// for the latency only if it has exactly 8 bytes: a big-endian time in microseconds.
TEST_F(SessionTest, PingPongAndLatency) {
  TestPhone p = media_phone();
  for (std::vector<uint8_t> payload : {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2, 3}, test::be64(7)}) {
    ASSERT_TRUE(p.send(PacketKind::PING, payload).ok());
    auto pong = p.read_kind(PacketKind::PONG);
    ASSERT_TRUE(pong.ok());
    EXPECT_EQ(pong->payload, payload);
  }
  struct Case {
    std::vector<uint8_t> payload;
    uint64_t at_least, at_most;
  };
  // A marker value: a PONG that is ignored leaves 777 in place. The ignored cases therefore come
  // first in the table, before a valid PONG overwrites it.
  state->latency_us = 777;
  // Read before the table is played, so the last case can only get older: its latency is at least
  // 250,000 µs, with a wide upper bound. The case 60 s ahead must give 0 and not the huge number
  // an unsigned subtraction would wrap to.
  const uint64_t now = now_micros();
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 6, 7}, 777, 777},                 // 7 bytes: not a PONG of ours
      {std::vector<uint8_t>(9, 0), 777, 777},            // 9 bytes neither
      {test::be64(now + 60'000'000), 0, 0},              // from the future: 0
      {test::be64(now - 250'000), 250'000, 60'000'000},  // a quarter second ago
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(p.pong(c.payload).ok());
    barrier(p);
    EXPECT_GE(state->latency_us.load(), c.at_least);
    EXPECT_LE(state->latency_us.load(), c.at_most);
  }
}

TEST_F(SessionTest, StreamConfigurationDrivesAudioAndVideoState) {
  // With a sound server of the test's own both streams must start; without
  // one they must say why they did not.
  std::string no_server;
  // On failure `pa` is empty and `no_server` holds the reason, which is printed if the microphone
  // then reports no error.
  auto pa = test::PulseServer::start(no_server);
  {
    auto s = state->settings.lock();
    s->mic_enabled = true;
    s->speaker_enabled = true;
  }
  TestPhone p = media_phone();
  // The cursor is shared by all waits below. The predicate "has a configuration" also fits earlier
  // events, so a search from the start could return a stale one.
  size_t from = 0;
  events->wait<UiEvent::Session>([](auto& e) { return e.info.has_value(); }, &from);

  ASSERT_TRUE(p.stream_config({{"video", {{"enabled", true}, {"rotation", 450}, {"facing", "screen"}}},
                               {"mic", {{"enabled", true}, {"rate", 16000}}},
                               {"speaker", {{"enabled", true}}}})
                  .ok());
  auto ev = events->wait<UiEvent::Session>([](auto& e) { return e.info && e.info->config; }, &from);
  ASSERT_TRUE(ev);
  // 450 degrees is reduced by full turns: 450 - 360 = 90.
  EXPECT_EQ(state->video_stats->phone_rotation, 90u);
  EXPECT_TRUE(state->video_stats->screen_share);
  EXPECT_EQ(ev->info->config->mic.rate, 16000u);
  if (pa) {
    EXPECT_EQ(ev->info->mic_device, "CABLE Input") << ev->info->mic_error.value_or("");
    EXPECT_FALSE(ev->info->mic_error);
    EXPECT_EQ(ev->info->speaker_device, "Speakers (loopback)") << ev->info->speaker_error.value_or("");
    EXPECT_FALSE(ev->info->speaker_error);
  } else {
    EXPECT_TRUE(ev->info->mic_error) << no_server;
    EXPECT_FALSE(ev->info->mic_device);
    EXPECT_TRUE(ev->info->speaker_error);
    EXPECT_FALSE(ev->info->speaker_device);
  }
  barrier(p);
  EXPECT_TRUE(drain_video().empty());  // video enabled: nothing for the video thread

  // A second configuration with another rate keeps the running microphone
  // (and its stream thread) and the capture as they are.
  const auto streams = audio_stream_threads();
  ASSERT_TRUE(p.stream_config({{"video", {{"enabled", true}, {"rotation", 450}, {"facing", "screen"}}},
                               {"mic", {{"enabled", true}, {"rate", 48000}, {"channels", 2}}},
                               {"speaker", {{"enabled", true}}}})
                  .ok());
  // Waits for the new rate, not just for any configuration, so the checks below see the event of
  // the second one.
  ev = events->wait<UiEvent::Session>(
      [](auto& e) { return e.info && e.info->config && e.info->config->mic.rate == 48000; }, &from);
  ASSERT_TRUE(ev);
  if (pa) {
    EXPECT_EQ(ev->info->mic_device, "CABLE Input");
    EXPECT_FALSE(ev->info->mic_error);
    // One thread for the microphone and one for the speaker capture. Comparing the ids afterwards
    // shows that neither was stopped and started again.
    EXPECT_EQ(streams.size(), 2u);
    EXPECT_EQ(audio_stream_threads(), streams) << "a stream was started again";
  }

  // A configuration that is not valid turns everything off.
  ASSERT_TRUE(p.send_text(PacketKind::STREAM_CONFIG, R"({"video":{"enabled":"yes"}})").ok());
  // `enabled` is a string instead of a boolean. The packet doesn't end the session; it is
  // published as a configuration with everything off.
  ev = events->wait<UiEvent::Session>([](auto& e) { return e.info && e.info->config; }, &from);
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->info->config->video.enabled);
  EXPECT_EQ(ev->info->config->mic.rate, 48000u);
  // Switched off is not a failure: both the errors and the device names are empty.
  EXPECT_FALSE(ev->info->mic_error);
  EXPECT_FALSE(ev->info->speaker_error);
  EXPECT_FALSE(ev->info->mic_device);
  EXPECT_FALSE(ev->info->speaker_device);
  EXPECT_EQ(state->video_stats->phone_rotation, 0u);
  EXPECT_FALSE(state->video_stats->screen_share);
  barrier(p);
  auto msgs = drain_video();
  // Turning video off queues exactly one Reset, while the two configurations with video on queued
  // nothing.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(is_reset(msgs[0]));

  // "screen" is matched exactly.
  ASSERT_TRUE(p.stream_config({{"video", {{"enabled", true}, {"facing", "Screen"}}}}).ok());
  barrier(p);
  EXPECT_FALSE(state->video_stats->screen_share);
}

// Frames are queued without blocking the connection. With 4 or more waiting, a non-key frame is
// dropped and skipping starts; it lasts until a key frame or a codec configuration arrives,
// because the frames in between build on one that was lost.
TEST_F(SessionTest, FramesNeverWaitAndSkippingWaitsForAKeyFrame) {
  TestPhone p = media_phone();
  p.set_answer_pings(true);
  VideoStats& st = *state->video_stats;
  // A failed ASSERT in here leaves only the lambda, not the test, so the counts checked after
  // `barrier` are what catches a frame that was not sent.
  auto frame = [&](bool key) {
    ASSERT_TRUE(p.video_frame({0, 0, 0, 1, key ? uint8_t(0x65) : uint8_t(0x41)}, key).ok());
  };

  for (int i = 0; i < 4; ++i) frame(false);  // 0..3 waiting: each offered
  barrier(p);
  EXPECT_EQ(video_rx.len(), 4u);
  EXPECT_EQ(st.dropped, 0u);

  frame(false);  // 4 waiting: dropped, a key frame is wanted, skipping starts
  barrier(p);
  EXPECT_EQ(video_rx.len(), 4u);
  EXPECT_EQ(st.dropped, 1u);
  // The timer asks the phone for a key frame.
  auto control = p.read_kind(PacketKind::CONTROL, 3s);
  ASSERT_TRUE(control.ok());
  EXPECT_EQ(payload_text(*control), R"({"cmd":"request_keyframe"})");

  (void)video_rx.try_recv();  // room again, but skipping holds
  frame(false);
  barrier(p);
  EXPECT_EQ(st.dropped, 2u);
  // 4 waiting minus the one just taken: the new frame was dropped although there was room.
  EXPECT_EQ(video_rx.len(), 3u);
  EXPECT_FALSE(st.keyframe_wanted);  // not asked for again while skipping

  frame(true);  // a key frame goes through whatever waits
  frame(true);
  barrier(p);
  // 3 waiting plus 2 key frames. The second one entered with 4 waiting, where a non-key frame
  // would have been dropped.
  EXPECT_EQ(video_rx.len(), 5u);

  // With 5 waiting: a non-key frame starts skipping; a codec configuration ends it.
  frame(false);
  barrier(p);
  EXPECT_EQ(st.dropped, 3u);
  // Room alone does not end skipping, as shown above, so the frame accepted below owes it to the
  // codec configuration.
  drain_video();
  ASSERT_TRUE(p.video_config({0, 0, 0, 1, 0x67}).ok());
  frame(false);
  barrier(p);
  auto msgs = drain_video();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<VideoMsg::Config>(msgs[0].msg));
  auto* f = std::get_if<VideoMsg::Frame>(&msgs[1].msg);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->key);
  // Still 3: the frame after the configuration was queued and not counted as dropped.
  EXPECT_EQ(st.dropped, 3u);
}

// Requests for a key frame reach the phone at most once per 500 ms; a wish
// that comes sooner is dropped, not kept for later.
TEST_F(SessionTest, KeyFrameRequestsAreHalfASecondApart) {
  TestPhone p = media_phone();
  p.set_answer_pings(true);
  std::atomic<bool> wanting{true};
  // Renews the wish every 10 ms, so the spacing measured below comes from the server's limit and
  // not from a lack of wishes.
  std::thread wisher([&] {
    while (wanting) {
      state->video_stats->keyframe_wanted = true;
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::chrono::steady_clock::time_point> at;
  // In 1800 ms requests can go out at about 0, 500, 1000 and 1500 ms, hence at most 4; a late
  // timer may cost one, hence at least 3.
  const auto until = std::chrono::steady_clock::now() + 1800ms;
  while (std::chrono::steady_clock::now() < until) {
    auto c = p.read_kind(PacketKind::CONTROL, 300ms);
    if (c.ok() && payload_text(*c) == R"({"cmd":"request_keyframe"})") at.push_back(std::chrono::steady_clock::now());
  }
  // The wisher must be stopped and joined before the first ASSERT: returning with a joinable
  // thread would terminate the whole test program.
  wanting = false;
  wisher.join();
  ASSERT_GE(at.size(), 3u);
  EXPECT_LE(at.size(), 4u);
  for (size_t i = 1; i < at.size(); ++i) {
    // The phone measures arrival, not sending, so two requests 500 ms apart may be seen a little
    // closer together.
    EXPECT_GE(at[i] - at[i - 1], 450ms) << i;
    EXPECT_LE(at[i] - at[i - 1], 800ms) << i;
  }

  // One wish right after a request is cleared without one.
  while (p.read_kind(PacketKind::CONTROL, 700ms).ok()) {
  }
  // The loop above ends only after 700 ms without a CONTROL packet, so the 500 ms limit has run
  // out and this wish is granted.
  state->video_stats->keyframe_wanted = true;
  auto first = p.read_kind(PacketKind::CONTROL, 1s);
  ASSERT_TRUE(first.ok());
  std::this_thread::sleep_for(150ms);
  state->video_stats->keyframe_wanted = true;
  // Waits well past the end of the 500 ms limit, when a wish that had been kept would be sent.
  auto none = p.read_kind(PacketKind::CONTROL, 1200ms);
  EXPECT_FALSE(none.ok()) << "a wish within 500 ms was kept";
  EXPECT_FALSE(state->video_stats->keyframe_wanted);
}

TEST_F(SessionTest, FullVideoQueueStartsSkipping) {
  TestPhone p = media_phone();
  // Key frames only, since they pass the limit of 4 waiting frames; that is how the queue can be
  // filled to its real capacity.
  for (size_t i = 0; i < kVideoQueue; ++i) ASSERT_TRUE(p.video_frame({1}, true).ok());
  ASSERT_TRUE(p.video_frame({2}, true).ok());   // the queue is full: dropped
  ASSERT_TRUE(p.video_frame({3}, false).ok());  // skipping: dropped
  barrier(p);
  EXPECT_EQ(video_rx.len(), kVideoQueue);
  EXPECT_EQ(state->video_stats->dropped, 2u);
}

// Microphone bytes are counted as they come, odd lengths included: 960 + 41 = 1001. Of the three
// status packets only the last is usable: the first is not JSON and the second is nested 200
// levels deep.
TEST_F(SessionTest, MicrophoneBytesAndPhoneStatus) {
  TestPhone p = media_phone();
  ASSERT_TRUE(p.mic_audio(std::vector<uint8_t>(960, 1)).ok());
  ASSERT_TRUE(p.mic_audio(std::vector<uint8_t>(41, 1)).ok());
  ASSERT_TRUE(p.send_text(PacketKind::PHONE_STATUS, "{not json").ok());
  ASSERT_TRUE(p.send_text(PacketKind::PHONE_STATUS, std::string(200, '[') + std::string(200, ']')).ok());
  ASSERT_TRUE(p.send_text(PacketKind::PHONE_STATUS, R"({"battery":80,"b":1,"b":2})").ok());
  barrier(p);
  EXPECT_EQ(state->audio_bytes, 1001u);
  auto ev = events->wait<UiEvent::PhoneStatus>([](auto&) { return true; });
  ASSERT_TRUE(ev);
  // A key given twice keeps its last value, and the keys come out sorted.
  EXPECT_EQ(ev->value.dump(), R"({"b":2,"battery":80})");
  EXPECT_EQ(events->count<UiEvent::PhoneStatus>(), 1u);
  // The status is also kept in the session, so it can be read later without the event.
  auto s = state->session.get();
  ASSERT_TRUE(s && s->phone_status);
  EXPECT_EQ((*s->phone_status)["battery"], 80);
}

TEST_F(SessionTest, DisconnectRequestSaysByeAndCloses) {
  state->disconnect_requested = true;  // asked before the session: no effect on it
  TestPhone p = media_phone();
  barrier(p);
  // Gives the stale request time to act; if it were still pending, the session would be gone by
  // the next line.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(state->session_active);
  state->disconnect_requested = true;
  auto bye = p.read_kind(PacketKind::BYE);
  ASSERT_TRUE(bye.ok());
  EXPECT_EQ(payload_text(*bye), kClosedOnPc);
  EXPECT_TRUE(p.wait_closed());
  EXPECT_TRUE(wait_session_over());
}

TEST_F(SessionTest, PingsTheSilentPhoneAndCutsItOffAfterEightSeconds) {
  TestPhone quiet = media_phone();
  quiet.set_answer_pings(false);
  // Started after the handshake, so the PC's own 8 s may already have begun; the lower bound is
  // therefore 7.9 s.
  auto start = std::chrono::steady_clock::now();
  int pings = 0;
  for (;;) {
    // The 12 s limit is longer than the cut-off, so a failed read here means that the PC closed
    // the connection.
    auto p = quiet.read(12s);
    if (!p) break;  // closed by the PC
    if (p->kind == PacketKind::PING) {
      ++pings;
      EXPECT_EQ(p->payload.size(), 8u);
    }
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 7900ms);
  EXPECT_LE(took, 9000ms);
  EXPECT_GE(pings, 3);
  ASSERT_TRUE(wait_session_over());

  // A phone that answers stays.
  TestPhone lively = media_phone();
  // 10 s is longer than the 8 s of silence that ended the first phone.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto p = lively.read_kind(PacketKind::CONTROL, 1s);  // skips and answers PINGs
    // Only a timeout is the good outcome: any other error means that the connection broke.
    ASSERT_TRUE(!p.ok() && p.error().message() == "timed out") << "connection ended early";
  }
  EXPECT_TRUE(state->session_active);
  ASSERT_TRUE(lively.bye().ok());
  EXPECT_TRUE(lively.wait_closed());
}

TEST_F(SessionTest, SpeakerSinkQueuesAudioPackets) {
  auto [tx, rx] = make_channel<Packet>(1);
  SpeakerSink sink = speaker_packet_sink(tx);
  // The test gives up its own sender, so the sink must hold one itself to keep the channel open.
  tx = Sender<Packet>();
  sink(std::vector<uint8_t>(1920, 9));
  sink(std::vector<uint8_t>(1920, 8));  // full: dropped, no wait
  auto p = rx.try_recv();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, PacketKind::SPEAKER_AUDIO);
  // The older packet survives; with a full queue it is the new sound that is lost.
  EXPECT_EQ(p->payload, std::vector<uint8_t>(1920, 9));
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace tamsorin

namespace tamsorin {
namespace {

TEST_F(SessionTest, CapturedPcSoundReachesThePhone) {
  TestPhone p = media_phone();
  // The wait below needs an event with a configuration, as the one published at connection has no
  // speaker result yet.
  size_t from = 0;
  ASSERT_TRUE(p.stream_config({{"speaker", {{"enabled", true}}}}).ok());
  auto ev = events->wait<UiEvent::Session>([](auto& e) { return e.info && e.info->config; }, &from);
  ASSERT_TRUE(ev);
  if (ev->info->speaker_error) GTEST_SKIP() << "no sound output to capture here: " << *ev->info->speaker_error;
  auto audio = p.read_kind(PacketKind::SPEAKER_AUDIO, std::chrono::seconds(5));
  ASSERT_TRUE(audio.ok()) << audio.error().message();
  EXPECT_EQ(audio->payload.size(), 1920u);
  // Turning the speaker off stops the stream.
  ASSERT_TRUE(p.stream_config(nlohmann::json::object()).ok());
  barrier(p);
  // What was captured before the stop may still be on its way.
  while (p.read(std::chrono::milliseconds(300)).ok()) {
  }
  // The loop above ends after 300 ms without a packet, so sound arriving now would come from a
  // capture that still runs.
  auto none = p.read_kind(PacketKind::SPEAKER_AUDIO, std::chrono::milliseconds(500));
  EXPECT_FALSE(none.ok());
}

}  // namespace
}  // namespace tamsorin
