// The real program in headless mode with a sound server of the test's own:
// the test phone's microphone comes out of "CABLE Output", and what the PC
// plays comes back to the phone as SPEAKER_AUDIO packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "phone/test_phone.h"
#include "support/process.h"
#include "support/pulse_server.h"
#include "support/tone.h"

using namespace tamsorin;
using namespace std::chrono_literals;

namespace {

using test::left_channel;

// The first and last sample louder than a whisper (first > last: none).
std::pair<size_t, size_t> loud_span(const std::vector<float>& x) {
  size_t first = x.size(), last = 0;
  for (size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) > 0.05f) first = std::min(first, i), last = i;
  return {first, last};
}

// Whether a tone of at least `seconds` has passed by whole: it is followed
// by a tenth of a second of quiet.
bool tone_passed(const std::vector<uint8_t>& bytes, double seconds) {
  const auto x = left_channel(bytes);
  const auto [first, last] = loud_span(x);
  return first < last && double(last - first) >= seconds * 48000 && x.size() - last >= 4800;
}

// A tone of `hz` at `rms` that lasted `seconds` when it was sent: every
// stretch long enough to have a pitch holds that pitch and level, gaps of
// silence may split it, sound may be lost but none is added.
void expect_tone(const std::vector<uint8_t>& bytes, double hz, double hz_tolerance, double rms,
                 double rms_tolerance, double seconds, const std::string& what) {
  const test::Sound s = test::sound_of(bytes);
  SCOPED_TRACE(what + ": " + test::describe(s));
  if (!test::expect_pitch_and_level(s, hz, hz_tolerance, rms, rms_tolerance)) return;
  // Half of it at least; a few samples more than was sent where the sound's
  // edges meet the whisper's threshold.
  EXPECT_GE(s.sound_seconds, seconds / 2);
  EXPECT_LE(s.sound_seconds, seconds + 0.005);
  std::printf("%s: %zu gaps of silence, %.3f s in all; %.3f s of sound; pitch %.1f to %.1f Hz, level %.4f to %.4f\n",
              what.c_str(), s.gaps, s.gap_seconds, s.sound_seconds, s.min_hz, s.max_hz, s.min_rms, s.max_rms);
}

TEST(AudioEndToEnd, MicrophoneIntoTheCableAndSpeakerBackToThePhone) {
  TAMSORIN_NEED_PULSE(pa);
  test::TempDir home;
  const std::string rec_path = home.path() + "/cable.raw";
  test::Child rec({"sh", "-c",
                   "exec parec --server=" + pa->address() +
                       " -d CABLE_Output --format=s16le --rate=48000 --channels=2 --latency-msec=10 > " + rec_path});
  const std::string wav = home.path() + "/pc.wav";
  test::Child sox({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", "-e", "signed", wav, "synth", "1.5", "sine",
                   "1000", "vol", "0.5"});
  ASSERT_TRUE(sox.wait(10s));

  test::Child pc({test::build_path("tamsorin"), "--headless"}, {{"HOME", home.path()},
                                                                {"XDG_CONFIG_HOME", home.path() + "/.config"},
                                                                {"TAMSORIN_LOG", "warn"},
                                                                {"PULSE_SERVER", pa->address()},
                                                                {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}});
  auto port_line = pc.wait_for("PORT ");
  ASSERT_TRUE(port_line) << pc.stderr_text();
  auto phone = test::TestPhone::connect("127.0.0.1", static_cast<uint16_t>(std::stoi(port_line->substr(5))));
  ASSERT_TRUE(phone) << phone.error().message();
  ASSERT_TRUE(phone->hello({{"device_id", "audio-e2e"}, {"device_name", "Audio"}}));
  auto reply = phone->read_reply();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["speaker"], true) << "the program should find the default output";

  ASSERT_TRUE(phone->stream_config({{"video", {{"enabled", false}}},
                                    {"mic", {{"enabled", true}, {"rate", 48000}, {"channels", 1}}},
                                    {"speaker", {{"enabled", true}}}}));
  // The session names the devices it plays into and captures from.
  std::optional<std::string> session;
  for (int i = 0; i < 5 && (!session || session->find("\"config\":null") != std::string::npos); ++i)
    session = pc.wait_for("SESSION {");
  ASSERT_TRUE(session) << pc.stderr_text();
  EXPECT_NE(session->find(R"("mic_device":"CABLE Input")"), std::string::npos) << *session;
  EXPECT_NE(session->find(R"x("speaker_device":"Speakers (loopback)")x"), std::string::npos) << *session;
  EXPECT_NE(session->find(R"("mic_error":null)"), std::string::npos) << *session;

  // The phone's microphone: one second of 440 Hz in 10 ms packets, sent from
  // a thread of its own while this one reads what the PC sends.
  std::mutex send_mu;
  std::atomic<bool> sent_all{false};
  std::thread mic([&] {
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t k = 0; k < 100; ++k) {
      {
        std::lock_guard lk(send_mu);
        if (!phone->mic_audio(test::half_level_tone(440, 480, k * 480))) break;
      }
      std::this_thread::sleep_until(t0 + (k + 1) * 10ms);
    }
    sent_all = true;
  });
  test::Child play({"paplay", "--server=" + pa->address(), wav});

  // Read for 2.5 s at least (the packets' count is over that span), and on
  // until the PC's tone has come by whole: a loaded machine may start it late.
  std::vector<uint8_t> speaker;
  size_t packets = 0, wrong_size = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + 2500ms, limit = start + 15s;
  for (auto now = start; now < until || (now < limit && !tone_passed(speaker, 1.4));
       now = std::chrono::steady_clock::now()) {
    auto p = phone->read(1000ms);
    if (!p) break;
    if (p->kind == PacketKind::SPEAKER_AUDIO) {
      if (std::chrono::steady_clock::now() < until) ++packets;
      if (p->payload.size() != 1920) ++wrong_size;
      speaker.insert(speaker.end(), p->payload.begin(), p->payload.end());
    } else if (p->kind == PacketKind::PING) {
      std::lock_guard lk(send_mu);
      (void)phone->pong(p->payload);
    }
  }
  mic.join();
  EXPECT_TRUE(sent_all);
  play.wait(5s);
  {
    std::lock_guard lk(send_mu);
    (void)phone->bye();
  }
  // The phone's tone comes out of the cable some time after it was sent; the
  // recording stops once all of it is there.
  const auto rec_limit = std::chrono::steady_clock::now() + 15s;
  while (!tone_passed(test::recorded(rec_path), 0.9) && std::chrono::steady_clock::now() < rec_limit)
    std::this_thread::sleep_for(20ms);
  rec.kill(SIGTERM);
  rec.wait(5s);

  EXPECT_GT(packets, 150u) << "SPEAKER_AUDIO packets in 2.5 s";
  EXPECT_EQ(wrong_size, 0u);
  expect_tone(speaker, 1000.0, 10.0, 0.3536, 0.03, 1.5, "the PC's tone on the phone's speaker");
  expect_tone(test::recorded(rec_path), 440.0, 5.0, 0.3536, 0.02, 1.0, "the phone's tone out of CABLE Output");
}

}  // namespace
