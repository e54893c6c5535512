// Sound really flowing through a sound server of the test's own: the phone's
// microphone into the cable and out of "CABLE Output", the PC's sound out of
// the default output into 10 ms chunks, the status texts with and without the
// devices, and a server that never answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "audio/audio.h"
#include "audio/device.h"
#include "audio/stream_thread.h"
#include "support/log_capture.h"
#include "support/pulse_server.h"
#include "support/stuck_sound_server.h"
#include "support/tone.h"
#include "util/log.h"

using namespace tamsorin;
using namespace std::chrono_literals;

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<uint8_t> tone_pcm(uint32_t rate, uint16_t channels, double hz, double amp, size_t frames, size_t from = 0) {
  std::vector<uint8_t> out;
  out.reserve(frames * channels * 2);
  for (size_t f = from; f < from + frames; ++f) {
    const auto v = static_cast<int16_t>(std::lround(amp * 32767.0 * std::sin(2 * kPi * hz * f / rate)));
    for (uint16_t c = 0; c < channels; ++c) {
      out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xFF));
      out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    }
  }
  return out;
}

// One channel of interleaved 16-bit stereo bytes, as floats.
std::vector<float> channel_of(const std::vector<uint8_t>& bytes, int ch) {
  std::vector<float> out;
  for (size_t i = 2 * ch; i + 1 < bytes.size(); i += 4)
    out.push_back(static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8))) / 32768.0f);
  return out;
}

struct Tone {
  size_t first = 0, last = 0;  // samples above the threshold
  double rms = 0;
  bool found = false;
};

// Where the tone is, and its level in its steady middle part (to compare
// the two channels).
Tone analyse(const std::vector<float>& x, uint32_t rate) {
  Tone t;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) > 0.05f) {
      if (!t.found) t.first = i;
      t.found = true;
      t.last = i;
    }
  }
  if (!t.found || t.last - t.first < rate / 20) return t;
  const size_t a = t.first + (t.last - t.first) / 4, b = t.last - (t.last - t.first) / 4;
  double sum = 0;
  for (size_t i = a; i < b; ++i) sum += double(x[i]) * x[i];
  t.rms = std::sqrt(sum / double(b - a));
  return t;
}

// parec from the server's own tools, recording a source into a raw file
// from the moment its stream is on the server.
struct Recorder {
  Recorder(const test::PulseServer& pa, const std::string& source, const std::string& path)
      : path(path),
        child({"sh", "-c",
               "exec parec --server=" + pa.address() + " -d " + source +
                   " --format=s16le --rate=48000 --channels=2 --latency-msec=10 > " + path}) {
    const std::string mine = "application.process.id = \"" + std::to_string(child.pid()) + "\"";
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto out = pa.run({"pactl", "list", "source-outputs"});
      if (out && out->find(mine) != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Waits until what was played has come through: sound, then a tenth of a
  // second of quiet (at most `limit`).
  void wait_passed(std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const auto x = channel_of(test::recorded(path), 0);
      const Tone t = analyse(x, 48000);
      if (t.found && x.size() - t.last >= 4800) return;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::vector<uint8_t> stop() {
    child.kill(SIGTERM);
    child.wait(5s);
    return test::recorded(path);
  }
  std::string path;
  test::Child child;
};

bool stream_gone(const test::PulseServer& pa, const char* list) {
  for (int i = 0; i < 40; ++i) {
    auto out = pa.run({"pactl", "list", "short", list});
    if (out && out->find("Tamsorin") == std::string::npos && out->find("protocol-native") == std::string::npos)
      return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(AudioServer, MicrophoneComesOutOfTheCable) {
  TAMSORIN_NEED_PULSE(pa);
  test::TempDir tmp;
  Recorder rec(*pa, "CABLE_Output", tmp.path() + "/mic.raw");

  auto mic = start_virtual_mic(16000, 1);
  ASSERT_TRUE(mic) << mic.error().message();
  EXPECT_EQ((*mic)->name(), "CABLE Input");
  // One second of a 440 Hz tone at half level, in 10 ms packets at the pace a
  // phone sends them; an odd byte at the end of a packet is ignored.
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t k = 0; k < 100; ++k) {
    auto pkt = tone_pcm(16000, 1, 440, 0.5, 160, k * 160);
    if (k % 10 == 0) pkt.push_back(0x7F);
    (*mic)->push(pkt);
    std::this_thread::sleep_until(t0 + (k + 1) * 10ms);
  }
  rec.wait_passed();
  mic->reset();
  EXPECT_TRUE(stream_gone(*pa, "sink-inputs")) << "the playback stream stayed after the sink was destroyed";

  auto bytes = rec.stop();
  auto left = channel_of(bytes, 0), right = channel_of(bytes, 1);
  auto t = analyse(left, 48000);
  ASSERT_TRUE(t.found) << "nothing came out of CABLE Output (" << bytes.size() << " bytes recorded)";
  // Sound that comes too slowly leaves gaps of silence; within each stretch
  // the tone keeps its pitch and level.
  const test::Sound heard = test::sound_of(bytes);
  SCOPED_TRACE(test::describe(heard));
  test::expect_pitch_and_level(heard, 440.0, 5.0, 0.5 / std::sqrt(2.0), 0.02);
  // Most of the second arrived: gaps would shorten it, a backlog is capped.
  EXPECT_GT(double(t.last - t.first) / 48000, 0.85);
  EXPECT_NEAR(analyse(right, 48000).rms, t.rms, 0.005) << "mono is played on both channels";
}

// A burst far larger than the ring leaves only its newest 80 ms to be played,
// so the microphone never falls further behind than that.
TEST(AudioServer, MicrophoneBacklogIsCappedAtEightyMilliseconds) {
  TAMSORIN_NEED_PULSE(pa);
  test::TempDir tmp;
  Recorder rec(*pa, "CABLE_Output", tmp.path() + "/burst.raw");
  auto mic = start_virtual_mic(48000, 2);
  ASSERT_TRUE(mic) << mic.error().message();
  std::this_thread::sleep_for(100ms);
  (*mic)->push(tone_pcm(48000, 2, 1000, 0.5, 24000));  // 500 ms at once
  rec.wait_passed();
  mic->reset();
  auto t = analyse(channel_of(rec.stop(), 0), 48000);
  ASSERT_TRUE(t.found);
  const double ms = (t.last - t.first) * 1000.0 / 48000;
  EXPECT_GT(ms, 60.0);
  EXPECT_LT(ms, 82.0);
}

struct Chunks {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> list;
  SpeakerSink sink() {
    return [this](std::vector<uint8_t> c) {
      std::lock_guard lk(mu);
      list.push_back(std::move(c));
    };
  }
};

// What the PC plays reaches the speaker sink as 10 ms of 48 kHz stereo,
// whatever the default output's own format.
TEST(AudioServer, SpeakerCaptureOfTheDefaultOutput) {
  struct Device {
    const char* load;  // extra sink made the default, or nullptr for "Speakers"
    const char* name;
  };
  const Device devices[] = {
      {nullptr, "Speakers"},
      {"sink_name=mono44 norewinds=1 rate=44100 channels=1 format=s16le sink_properties=device.description=Mono44",
       "Mono44"},
      {"sink_name=six norewinds=1 rate=48000 channels=6 format=float32le sink_properties=device.description=Six",
       "Six"},
  };
  for (const auto& dev : devices) {
    SCOPED_TRACE(dev.name);
    TAMSORIN_NEED_PULSE(pa);
    if (dev.load) {
      std::vector<std::string> argv = {"pactl", "load-module", "module-null-sink"};
      std::string args(dev.load);
      for (size_t at = 0; at < args.size();) {
        size_t sp = args.find(' ', at);
        if (sp == std::string::npos) sp = args.size();
        argv.push_back(args.substr(at, sp - at));
        at = sp + 1;
      }
      ASSERT_TRUE(pa->run(argv));
      const std::string sink = std::string(dev.load).substr(10, std::string(dev.load).find(' ') - 10);
      ASSERT_TRUE(pa->run({"pactl", "set-default-sink", sink}));
    }
    test::TempDir tmp;
    const std::string wav = tmp.path() + "/tone.wav";
    test::Child sox({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", "-e", "signed", wav, "synth", "1", "sine",
                     "1000", "vol", "0.5"});
    ASSERT_TRUE(sox.wait(10s));

    Chunks got;
    auto cap = start_speaker_capture(true, got.sink());
    ASSERT_TRUE(cap) << cap.error().message();
    EXPECT_EQ((*cap)->name(), std::string(dev.name) + " (loopback)");
    test::Child play({"paplay", "--server=" + pa->address(), wav});
    ASSERT_TRUE(play.wait(10s));
    std::this_thread::sleep_for(300ms);
    cap->reset();
    EXPECT_TRUE(stream_gone(*pa, "source-outputs"));

    std::vector<uint8_t> all;
    {
      std::lock_guard lk(got.mu);
      ASSERT_GT(got.list.size(), 50u);
      for (const auto& c : got.list) {
        ASSERT_EQ(c.size(), 1920u);
        all.insert(all.end(), c.begin(), c.end());
      }
    }
    auto t = analyse(channel_of(all, 0), 48000);
    ASSERT_TRUE(t.found) << "the tone did not reach the speaker sink";
    const test::Sound heard = test::sound_of(all);
    SCOPED_TRACE(test::describe(heard));
    test::expect_pitch_and_level(heard, 1000.0, 10.0, 0.5 / std::sqrt(2.0), 0.03);
    EXPECT_NEAR(analyse(channel_of(all, 1), 48000).rms, t.rms, 0.01);
  }
}

TEST(AudioServer, StatusFindsTheDevicesAndTellsWhatIsMissing) {
  TAMSORIN_NEED_PULSE(pa);
  auto st = audio_status();
  // The window's form gives a refreshed status at once.
  EXPECT_EQ(refresh_audio_status(), st);
  EXPECT_EQ(current_audio_status(), st);
  EXPECT_TRUE(st.mic_ready);
  EXPECT_EQ(st.mic_detail, "Playing into \"CABLE Input\". In apps choose the microphone \"CABLE Output\".");
  EXPECT_EQ(st.mic_fix, "none");
  EXPECT_TRUE(st.speaker_ready);
  EXPECT_EQ(st.speaker_detail, "Capturing \"Speakers\"");

  auto unload = [&](const std::string& needle) {
    auto mods = pa->run({"pactl", "list", "short", "modules"});
    ASSERT_TRUE(mods);
    std::istringstream in(*mods);
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) {
        ASSERT_TRUE(pa->run({"pactl", "unload-module", line.substr(0, line.find('\t'))}));
      }
    }
  };
  unload("module-remap-source");
  unload("sink_name=CABLE_Input");
  st = audio_status();
  EXPECT_EQ(refresh_audio_status(), st);
  EXPECT_EQ(current_audio_status(), st);
  EXPECT_FALSE(st.mic_ready);
  EXPECT_EQ(st.mic_detail, "Make the audio cable to get a virtual microphone.");
  EXPECT_EQ(st.mic_fix, "win_vbcable");
  EXPECT_TRUE(st.speaker_ready) << "the speaker does not depend on the cable";
  EXPECT_EQ(st.speaker_detail, "Capturing \"Speakers\"");
  auto mic = start_virtual_mic(48000, 1);
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().message(), "VB-CABLE is not installed");

  unload("sink_name=speakers");
  st = audio_status();
  EXPECT_EQ(refresh_audio_status(), st);
  EXPECT_EQ(current_audio_status(), st);
  EXPECT_FALSE(st.speaker_ready);
  EXPECT_EQ(st.speaker_detail, "No output device");
  EXPECT_EQ(st.mic_fix, "win_vbcable");
  bool called = false;
  auto cap = start_speaker_capture(false, [&](std::vector<uint8_t>) { called = true; });
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().message(), "no output device");
  EXPECT_FALSE(called);
}

TEST(AudioServer, DeviceLayerListsFormatsAndRefusesOtherSampleTypes) {
  TAMSORIN_NEED_PULSE(pa);
  auto list = list_output_devices();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "Speakers");
  EXPECT_EQ((*list)[1].name, "CABLE Input");
  EXPECT_EQ((*list)[1].native.sample_format, DeviceSampleFormat::I16);
  // Streams always use float; the server converts to the device's own format.
  auto f = default_output_format((*list)[1]);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->sample_rate, 48000u);
  EXPECT_EQ(f->channel_count, 2);
  EXPECT_EQ(f->sample_format, DeviceSampleFormat::F32);

  for (auto fmt : {DeviceSampleFormat::I32, DeviceSampleFormat::U8, DeviceSampleFormat::F64}) {
    auto r = start_stream_thread([dev = (*list)[1], fmt] { return build_playback_stream(dev, {2, 48000, fmt}, {}); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("unsupported sample format ") + sample_format_name(fmt));
  }
  // A 16-bit stream is built and started as well.
  std::atomic<int> calls{0};
  PlaybackCallbacks cb;
  cb.on_i16 = [&](std::span<int16_t> out) {
    std::fill(out.begin(), out.end(), int16_t{0});
    ++calls;
  };
  auto s = build_playback_stream((*list)[1], {2, 48000, DeviceSampleFormat::I16}, std::move(cb));
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->start());
  for (int i = 0; i < 100 && calls < 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(calls.load(), 3);
  s->reset();
}

// Each stream's own thread keeps the name "audio-stream" while the sound
// server's loop beside it has a name of its own.
TEST(AudioServer, StreamThreadsKeepTheirName) {
  TAMSORIN_NEED_PULSE(pa);
  auto names = [] {
    std::map<std::string, int> n;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream in(e.path() / "comm");
      std::string name;
      std::getline(in, name);
      ++n[name];
    }
    return n;
  };
  const auto before = names();
  auto mic = start_virtual_mic(48000, 1);
  ASSERT_TRUE(mic) << mic.error().message();
  auto cap = start_speaker_capture(false, [](std::vector<uint8_t>) {});
  ASSERT_TRUE(cap) << cap.error().message();
  auto during = names();
  EXPECT_EQ(during["audio-stream"] - before.count("audio-stream"), 2);
  EXPECT_EQ(during["audio-pulse"], 2);
}

// With no sound server at all each road gives the text of its missing device;
// the log tells why.
TEST(AudioServer, NoServerMeansNoDevices) {
  test::TempDir tmp;
  const char* old = std::getenv("PULSE_SERVER");
  const std::string saved = old ? old : "";
  setenv("PULSE_SERVER", ("unix:" + tmp.path() + "/nobody-listens").c_str(), 1);
  test::LogCapture log(log::audio());

  auto mic = start_virtual_mic(48000, 1);
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().message(), "VB-CABLE is not installed");
  bool called = false;
  auto cap = start_speaker_capture(false, [&](std::vector<uint8_t>) { called = true; });
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().message(), "no output device");
  EXPECT_FALSE(called);
  // The reason logged is the one met: the server, not a missing device.
  EXPECT_TRUE(
      log.contains("virtual microphone: the sound server could not be asked for the cable: cannot reach the audio server"));
  EXPECT_TRUE(log.contains(
      "speaker capture: the sound server could not be asked for the output device: cannot reach the audio server"));
  EXPECT_FALSE(log.contains("is not installed:"));
  auto st = audio_status();
  EXPECT_FALSE(st.mic_ready);
  EXPECT_EQ(st.mic_fix, "win_vbcable");
  EXPECT_FALSE(st.speaker_ready);
  EXPECT_EQ(st.speaker_detail, "No output device");

  if (old)
    setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
}

// A listening socket that never answers stands for a stuck server: every call
// gives up with a clear text instead of hanging the session or the snapshot,
// and the window's form of the status answers at once from what it last knew.
TEST(AudioServer, StuckServerRunsOutOfTime) {
  // The window's form answers with what was last found: first the real
  // server's devices.
  const AudioStatus known = refresh_audio_status();
  ASSERT_EQ(current_audio_status(), known);
  test::StuckSoundServer stuck;
  ASSERT_TRUE(stuck.listening());

  // Until the asker's own question runs out of time, the window reads the
  // last status, at once.
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const AudioStatus now = current_audio_status();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 50ms) << "call " << i;
    EXPECT_EQ(now, known) << "call " << i;
  }

  auto mic = start_virtual_mic(48000, 1);
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().message(), kServerTimeoutText);
  auto cap = start_speaker_capture(false, [](std::vector<uint8_t>) {});
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().message(), kServerTimeoutText);
  auto st = audio_status();
  EXPECT_FALSE(st.mic_ready);
  EXPECT_FALSE(st.speaker_ready);
  EXPECT_EQ(st.speaker_detail, "No output device");
}

// The starter waits a bounded time; a stream that comes up later is dropped
// by its own thread instead of running without an owner.
TEST(StreamThread, LateOrDeadStartsFailWithTheirTexts) {
  struct Late : AudioStream {
    explicit Late(std::shared_ptr<std::atomic<bool>> d) : dropped(std::move(d)) {}
    ~Late() override { dropped->store(true); }
    Status start() override { return {}; }
    std::shared_ptr<std::atomic<bool>> dropped;
  };
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto r = start_stream_thread([dropped]() -> Result<std::unique_ptr<AudioStream>> {
    std::this_thread::sleep_for(kStartReplyTimeout + 500ms);
    return std::unique_ptr<AudioStream>(std::make_unique<Late>(dropped));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kStartTimeoutText);
  for (int i = 0; i < 100 && !dropped->load(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(dropped->load());

  auto died = start_stream_thread([]() -> Result<std::unique_ptr<AudioStream>> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().message(), "audio thread died");
}

}  // namespace
