// The sound server's devices changing under a running session, with the real
// program in headless mode and a sound server of the test's own: a cable made
// mid-session gets the phone's microphone, and the capture of the PC's sound
// follows the default output (never onto the cable).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "phone/test_phone.h"
#include "support/process.h"
#include "support/pulse_server.h"
#include "support/tone.h"

using namespace tamsorin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The program in headless mode on `server`, with a phone in its session.
struct Linked {
  test::TempDir home;
  std::unique_ptr<test::Child> pc;
  std::optional<test::TestPhone> phone;
  nlohmann::json reply;

  static std::unique_ptr<Linked> start(const test::PulseServer& server, std::string& why) {
    auto l = std::make_unique<Linked>();
    l->pc = std::make_unique<test::Child>(
        std::vector<std::string>{test::build_path("tamsorin"), "--headless"},
        std::map<std::string, std::string>{{"HOME", l->home.path()},
                                           {"XDG_CONFIG_HOME", l->home.path() + "/.config"},
                                           {"TAMSORIN_LOG", "warn"},
                                           {"PULSE_SERVER", server.address()},
                                           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}});
    auto port = l->pc->wait_for("PORT ");
    if (!port) return why = "no PORT line: " + l->pc->stderr_text(), nullptr;
    auto phone = test::TestPhone::connect("127.0.0.1", static_cast<uint16_t>(std::stoi(port->substr(5))));
    if (!phone) return why = phone.error().message(), nullptr;
    l->phone.emplace(std::move(*phone));
    if (auto s = l->phone->hello({{"device_id", "devices-change"}, {"device_name", "Audio"}}); !s)
      return why = s.error().message(), nullptr;
    auto reply = l->phone->read_reply();
    if (!reply) return why = reply.error().message(), nullptr;
    l->reply = *reply;
    return l;
  }

  // The next session record for which `want` holds, within `limit`.
  std::optional<nlohmann::json> session(const std::function<bool(const nlohmann::json&)>& want,
                                        std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
      auto line = pc->wait_for("SESSION {", std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
      if (!line) break;
      auto j = nlohmann::json::parse(line->substr(8), nullptr, false);
      if (!j.is_discarded() && want(j)) return j;
    }
    return std::nullopt;
  }
};

bool ran(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  test::Child c(argv, env);
  while (c.read_line(10s)) {
  }
  auto st = c.wait(10s);
  return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
}

using test::left_channel;

// Runs `body` on PulseAudio, then on PipeWire's pulse layer.
void on_both_servers(void (*body)(bool pipewire)) {
  for (const bool pipewire : {false, true}) {
    SCOPED_TRACE(pipewire ? "PipeWire" : "PulseAudio");
    body(pipewire);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
  }
}

}  // namespace

namespace {

// The phone's microphone is on and its tone playing while no cable exists;
// the cable made then by scripts/cable gets the tone at once, without a new
// STREAM_CONFIG. Removed and made again, the session follows.
void cable_made_mid_session(bool pipewire) {
  std::string why;
  auto pa = test::PulseServer::start(why, {.cable = false, .pipewire = pipewire});
  if (!pa) GTEST_SKIP() << why;
  auto l = Linked::start(*pa, why);
  ASSERT_TRUE(l) << why;
  ASSERT_TRUE(l->phone->stream_config({{"video", {{"enabled", false}}},
                                       {"mic", {{"enabled", true}, {"rate", 48000}, {"channels", 1}}},
                                       {"speaker", {{"enabled", false}}}}));

  // The phone's tone, in 10 ms packets at the pace of real time, until the end.
  std::atomic<bool> done{false}, failed{false};
  std::thread mic([&] {
    const auto t0 = Clock::now();
    for (size_t k = 0; !done; ++k) {
      if (!l->phone->mic_audio(test::half_level_tone(440, 480, k * 480))) {
        failed = true;
        break;
      }
      std::this_thread::sleep_until(t0 + (k + 1) * 10ms);
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done = true;
      t.join();
    }
  } join{done, mic};

  auto missing = l->session([](const nlohmann::json& s) { return s["mic_error"].is_string(); });
  ASSERT_TRUE(missing) << l->pc->stderr_text();
  EXPECT_EQ((*missing)["mic_error"], "VB-CABLE is not installed");
  EXPECT_TRUE((*missing)["mic_device"].is_null());

  const auto making = Clock::now();
  ASSERT_TRUE(ran({std::string(TAMSORIN_SOURCE_DIR) + "/scripts/cable"}, pa->env()));
  auto playing = l->session([](const nlohmann::json& s) { return s["mic_device"].is_string(); });
  const auto took = Clock::now() - making;
  ASSERT_TRUE(playing) << l->pc->stderr_text();
  EXPECT_EQ((*playing)["mic_device"], "CABLE Input");
  EXPECT_TRUE((*playing)["mic_error"].is_null()) << *playing;
  EXPECT_LT(took, 3s) << "the session should take the new cable at once (the script's own time included)";

  // A second of the tone out of "CABLE Output".
  const std::string rec_path = l->home.path() + "/cable.raw";
  test::Child rec({"sh", "-c",
                   "exec parec --server=" + pa->address() +
                       " -d CABLE_Output --format=s16le --rate=48000 --channels=2 --latency-msec=10 > " + rec_path});
  const auto limit = Clock::now() + 15s;
  while (test::sound_of(test::recorded(rec_path)).sound_seconds < 1.0 && Clock::now() < limit)
    std::this_thread::sleep_for(20ms);
  rec.kill(SIGTERM);
  rec.wait(5s);
  EXPECT_FALSE(failed);
  // Sound that comes too slowly on a busy machine leaves gaps of silence; the
  // tone keeps its pitch and level within each stretch.
  const test::Sound heard = test::sound_of(test::recorded(rec_path));
  SCOPED_TRACE("out of CABLE Output: " + test::describe(heard));
  EXPECT_GE(heard.sound_seconds, 1.0) << "a second of the phone's tone out of CABLE Output";
  test::expect_pitch_and_level(heard, 440.0, 5.0, 0.3536, 0.02);

  // Removed, the session says so; made again, it is taken again.
  ASSERT_TRUE(ran({std::string(TAMSORIN_SOURCE_DIR) + "/scripts/cable", "--remove"}, pa->env()));
  auto removed = l->session([](const nlohmann::json& s) { return s["mic_device"].is_null(); });
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["mic_error"], "VB-CABLE is not installed");
  ASSERT_TRUE(ran({std::string(TAMSORIN_SOURCE_DIR) + "/scripts/cable"}, pa->env()));
  auto again = l->session([](const nlohmann::json& s) { return s["mic_device"].is_string(); });
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["mic_device"], "CABLE Input");
  EXPECT_TRUE((*again)["mic_error"].is_null());
  EXPECT_FALSE(failed);
}

}  // namespace

TEST(AudioDevicesChange, ACableMadeMidSessionGetsThePhonesMicrophone) { on_both_servers(cable_made_mid_session); }

namespace {

// 10 ms of the PC's sound as the phone hears it: its pitch (to 50 Hz) when it
// is a tone, else 0.
double packet_pitch(const std::vector<uint8_t>& payload) {
  const auto x = left_channel(payload);
  if (x.size() < 2) return 0;
  double sum = 0;
  size_t crossings = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sum += double(x[i]) * x[i];
    if (i > 0 && (x[i - 1] < 0) != (x[i] < 0)) ++crossings;
  }
  if (std::sqrt(sum / double(x.size())) < 0.1) return 0;
  return crossings / 2.0 / (double(x.size()) / 48000);
}

// Plays a tone without end into one sink of `server`. When the default output
// changes, the server moves it along if it plays into the old default.
std::unique_ptr<test::Child> play_into(const test::PulseServer& server, const std::string& sink, int hz) {
  return std::make_unique<test::Child>(std::vector<std::string>{
      "sh", "-c",
      "sox -q -n -r 48000 -c 2 -b 16 -e signed -t raw - synth 3600 sine " + std::to_string(hz) +
          " vol 0.5 | exec pacat --server=" + server.address() + " -d " + sink +
          " --format=s16le --rate=48000 --channels=2 --latency-msec=20"});
}

std::string load_sink(const test::PulseServer& server, const std::string& id, const std::string& name) {
  auto index = server.run({"pactl", "load-module", "module-null-sink",
                           "sink_name=" + id + " norewinds=1 rate=48000 channels=2 format=float32le sink_properties=\"device.description='" +
                               name + "'\""});
  std::string out = index.value_or("");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

namespace {

// "Headset" is the default output and "Speakers" stands beside it, each
// playing a tone of its own. Unplugged, the headset's capture ends and the
// capture starts again on the speakers; another headset chosen as the default
// is followed there; the cable chosen as the default is never captured.
void follow_the_default(bool pipewire) {
  std::string why;
  auto pa = test::PulseServer::start(why, {.pipewire = pipewire});
  if (!pa) GTEST_SKIP() << why;
  std::string headset = load_sink(*pa, "headset", "Headset");
  ASSERT_FALSE(headset.empty());
  ASSERT_TRUE(pa->run({"pactl", "set-default-sink", "headset"}));
  auto speakers_tone = play_into(*pa, "speakers", 1000);

  auto l = Linked::start(*pa, why);
  ASSERT_TRUE(l) << why;
  EXPECT_EQ(l->reply["speaker"], true);
  ASSERT_TRUE(l->phone->stream_config({{"video", {{"enabled", false}}},
                                       {"mic", {{"enabled", false}}},
                                       {"speaker", {{"enabled", true}}}}));
  auto first = l->session([](const nlohmann::json& s) { return !s["config"].is_null(); });
  ASSERT_TRUE(first) << l->pc->stderr_text();
  EXPECT_EQ((*first)["speaker_device"], "Headset (loopback)") << *first;

  // Reads SPEAKER_AUDIO packets (answering PINGs) until `stop` says so or
  // `limit` passes; false on the limit.
  size_t wrong_size = 0;
  auto read_until = [&](std::chrono::milliseconds limit, const std::function<bool(double pitch)>& stop) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      auto p = l->phone->read(200ms);
      if (!p) continue;
      if (p->kind == PacketKind::PING) (void)l->phone->pong(p->payload);
      if (p->kind != PacketKind::SPEAKER_AUDIO) continue;
      if (p->payload.size() != 1920) ++wrong_size;
      if (stop(packet_pitch(p->payload))) return true;
    }
    return false;
  };
  auto is = [](double want) { return [want](double hz) { return std::fabs(hz - want) < 60; }; };
  // Packets keep coming once they have resumed: 60 or more in the next second.
  auto flowing = [&] {
    size_t n = 0;
    read_until(1000ms, [&](double) { return ++n, false; });
    return n;
  };

  size_t quiet = 0;
  ASSERT_TRUE(read_until(10s, [&](double hz) { return hz == 0 && ++quiet >= 50; })) << "the headset's silence";

  // The headset unplugged: its capture ends with it.
  ASSERT_TRUE(pa->run({"pactl", "unload-module", headset}));
  auto gone = Clock::now();
  ASSERT_TRUE(read_until(10s, is(1000))) << "the speakers' tone";
  EXPECT_LT(Clock::now() - gone, 2s) << "packets resume on the new default output";
  EXPECT_GE(flowing(), 60u);
  auto moved = l->session([](const nlohmann::json& s) { return s["speaker_device"] != "Headset (loopback)"; });
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["speaker_device"], "Speakers (loopback)") << *moved;
  EXPECT_TRUE((*moved)["speaker_error"].is_null()) << *moved;

  // Another headset plugged in and chosen as the default: the capture moves.
  speakers_tone.reset();
  ASSERT_FALSE(load_sink(*pa, "usb", "USB Headset").empty());
  auto usb_tone = play_into(*pa, "usb", 500);
  quiet = 0;
  ASSERT_TRUE(read_until(10s, [&](double hz) { return hz == 0 && ++quiet >= 50; })) << "the speakers' silence";
  ASSERT_TRUE(pa->run({"pactl", "set-default-sink", "usb"}));
  auto chosen = Clock::now();
  ASSERT_TRUE(read_until(10s, is(500))) << "the new headset's tone";
  EXPECT_LT(Clock::now() - chosen, 2s);
  EXPECT_GE(flowing(), 60u);
  moved = l->session([](const nlohmann::json& s) { return s["speaker_device"] == "USB Headset (loopback)"; });
  EXPECT_TRUE(moved);

  // The cable as the default output: its sound is the phone's own microphone.
  usb_tone.reset();
  auto cable_tone = play_into(*pa, "CABLE_Input", 700);
  quiet = 0;
  ASSERT_TRUE(read_until(10s, [&](double hz) { return hz == 0 && ++quiet >= 50; })) << "the new headset's silence";
  ASSERT_TRUE(pa->run({"pactl", "set-default-sink", "CABLE_Input"}));
  auto refused = l->session([](const nlohmann::json& s) { return s["speaker_error"].is_string(); });
  ASSERT_TRUE(refused);
  EXPECT_TRUE((*refused)["speaker_device"].is_null()) << *refused;
  EXPECT_NE((*refused)["speaker_error"].get<std::string>().find("CABLE Input"), std::string::npos) << *refused;
  EXPECT_FALSE(read_until(1500ms, [](double hz) { return hz != 0; })) << "the cable's sound went to the phone";

  EXPECT_EQ(wrong_size, 0u);
  (void)l->phone->bye();
}

}  // namespace

TEST(AudioDevicesChange, CaptureFollowsTheDefaultOutput) { on_both_servers(follow_the_default); }
