// The audio roads: the converter's speed beside the linear converter of the
// standard sample-rate library, and, with a sound server of the run's own,
// the microphone and speaker latencies beside the server's own tools. The
// microphone is timed as a phone feeds it: through the program's socket to
// "CABLE Output", with each click at a random sample of its packet, so that
// clicks fall anywhere in the server's 10 ms period.
#include "audio/audio.h"

#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>

#include "audio/device.h"
#include "audio/resampler.h"
#include "phone/test_phone.h"
#include "report.h"
#include "support/pulse_server.h"

using namespace tamsorin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Conversion {
  int channels;
  uint32_t in_rate, out_rate;
};
// The benchmarks below pick a row by index through DenseRange(0, 2), so a new row is timed only
// once that range is widened.
constexpr Conversion kConversions[] = {{2, 44100, 48000}, {1, 16000, 48000}, {2, 48000, 44100}};

std::vector<float> signal(size_t samples) {
  std::vector<float> v(samples);
  for (size_t i = 0; i < samples; ++i) v[i] = 0.5f * std::sin(0.013f * static_cast<float>(i));
  return v;
}

// 10 ms blocks, as both roads convert them.
void BM_Resampler(benchmark::State& st) {
  const auto& c = kConversions[st.range(0)];
  // Every input rate in the table divides by 100 without remainder: 44100 gives 441 frames, 16000
  // gives 160 and 48000 gives 480.
  const size_t frames = c.in_rate / 100;
  const auto in = signal(frames * c.channels);
  // Made once outside the loop, so its state runs on from block to block as in a live stream and
  // its construction is not timed.
  Resampler r(c.channels, c.in_rate, c.channels, c.out_rate);
  std::vector<float> out;
  // The steepest conversion triples the frames, 160 to 480 for 16000 to 48000, so room for four
  // times the input keeps allocation out of the timing.
  out.reserve(frames * c.channels * 4);
  for (auto _ : st) {
    out.clear();
    r.process(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * frames));
  st.SetLabel(std::to_string(c.channels) + "ch " + std::to_string(c.in_rate) + "->" + std::to_string(c.out_rate));
}

void BM_LibsamplerateLinear(benchmark::State& st) {
  const auto& c = kConversions[st.range(0)];
  const size_t frames = c.in_rate / 100;
  auto in = signal(frames * c.channels);
  std::vector<float> out(frames * c.channels * 4);
  int err = 0;
  SRC_STATE* src = src_new(SRC_LINEAR, c.channels, &err);
  SRC_DATA d{};
  d.src_ratio = double(c.out_rate) / c.in_rate;
  for (auto _ : st) {
    d.data_in = in.data();
    d.input_frames = static_cast<long>(frames);
    d.data_out = out.data();
    d.output_frames = static_cast<long>(out.size() / c.channels);
    // Zero says that more input follows, so the library keeps its state between blocks, which
    // matches the long-lived Resampler above.
    d.end_of_input = 0;
    src_process(src, &d);
    benchmark::DoNotOptimize(out.data());
  }
  src_delete(src);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * frames));
  st.SetLabel(std::to_string(c.channels) + "ch " + std::to_string(c.in_rate) + "->" + std::to_string(c.out_rate));
}

BENCHMARK(BM_Resampler)->DenseRange(0, 2);
BENCHMARK(BM_LibsamplerateLinear)->DenseRange(0, 2);

// ---- latencies ----------------------------------------------------------

constexpr int kTrials = 30;
constexpr size_t kBlock = 480;  // 10 ms at 48 kHz

struct Figures {
  double p50, p95, max;
};

Figures figures(std::vector<double> v) {
  // With no click heard there is nothing to index, and NAN makes the printed figures show that
  // instead of a false zero.
  if (v.empty()) return {NAN, NAN, NAN};
  std::sort(v.begin(), v.end());
  // Nearest rank, counted from zero: 30 clicks give ceil(28.5) - 1 = 28, the second largest value,
  // and a single click gives 0. The min keeps the index inside the list.
  const size_t i95 = std::min(v.size() - 1, static_cast<size_t>(std::ceil(0.95 * v.size())) - 1);
  return {v[v.size() / 2], v[i95], v.back()};
}

void print(const char* what, const std::vector<double>& ms) {
  const auto f = figures(ms);
  std::printf("%-58s p50 %6.1f ms  p95 %6.1f ms  max %6.1f ms  (%zu clicks)\n", what, f.p50, f.p95, f.max, ms.size());
}

// The moment a click first shows up somewhere.
struct Arrival {
  // The sender sets this just before a click. The exchange in see() clears it on the first loud
  // block, so a click that spans two blocks is stamped once, with the earlier time.
  std::atomic<bool> armed{false};
  // Steady clock ticks of the arrival, where 0 means that nothing has been heard since the last
  // click was armed.
  std::atomic<int64_t> at{0};
  void see(bool loud) {
    if (loud && armed.exchange(false)) at = Clock::now().time_since_epoch().count();
  }
};

// Records a source with our own capture stream and notes each click.
std::unique_ptr<AudioStream> probe(const std::string& source, Arrival& arrival) {
  AudioDevice dev;
  dev.id = source;
  dev.monitor = source;
  CaptureCallbacks cb;
  // The callback keeps a reference to the caller's Arrival, which must therefore outlive the
  // stream. The 0.4 threshold lies well below the clicks' 0.9 and well above the silence between
  // them.
  cb.on_f32 = [&](std::span<const float> in) {
    bool loud = false;
    for (float x : in) loud |= std::fabs(x) > 0.4f;
    arrival.see(loud);
  };
  auto s = build_capture_stream(dev, {2, 48000, DeviceSampleFormat::F32}, std::move(cb));
  if (!s || !(*s)->start()) return nullptr;
  return std::move(*s);
}

// Sends 10 ms blocks at the pace of a phone, a click in every fifteenth block
// at a random sample of it, and times each click from the sending of its
// block to its arrival.
template <class Send>
std::vector<double> clicks(Arrival& arrival, Send send) {
  // The fixed seed gives every call the same click positions, so the program and pacat are
  // compared on identical input.
  std::mt19937 rng(7);
  // Both bounds are inclusive: the latest start is 432, and 432 + 48 = 480 ends the click exactly
  // at the end of its block.
  std::uniform_int_distribution<size_t> offset(0, kBlock - 48);
  const std::vector<float> silent(kBlock, 0.0f);
  std::vector<double> ms;
  const auto t0 = Clock::now();
  int64_t sent_at = 0;
  // Thirty silent blocks let the stream settle for 300 ms. Clicks then fall at k = 30, 45 and so
  // on to 465, which makes 30, and the last pass, k = 479, still collects the final one.
  for (int k = 0; k < kTrials * 15 + 30; ++k) {
    const bool is_click = k >= 30 && k % 15 == 0;
    // The result is collected 14 blocks, about 140 ms, after the click was sent. A click that has
    // not arrived by then is left out of the list, so the printed click count can be below
    // kTrials.
    if (k >= 30 && k % 15 == 14 && sent_at) {
      if (auto at = arrival.at.exchange(0)) ms.push_back((at - sent_at) / 1e6);
      sent_at = 0;
    }
    std::vector<float> block = silent;
    if (is_click) {
      const size_t at = offset(rng);
      for (size_t i = at; i < at + 48; ++i) block[i] = 0.9f;
      // Cleared before arming, because the listener may write the time as soon as armed is set and
      // a later clear would erase it.
      arrival.at = 0;
      arrival.armed = true;
      // Taken before the whole block is sent, so the click's place in its block, 0 to 9 ms, is
      // part of the measured latency.
      sent_at = Clock::now().time_since_epoch().count();
    }
    send(block);
    // Deadlines are counted from t0, not from the last wake-up, so a late pass does not shift all
    // the blocks after it.
    std::this_thread::sleep_until(t0 + (k + 1) * 10ms);
  }
  return ms;
}

std::string s16(const std::vector<float>& mono) {
  std::string out;
  for (float x : mono) {
    // Going through uint16_t keeps the sign out of the shift below. A click of 0.9 becomes 29490,
    // or 0x7332, and is written as 0x32, 0x73, low byte first. Samples must stay within -1 to 1 to
    // fit int16_t.
    const auto v = static_cast<uint16_t>(static_cast<int16_t>(x * 32767.0f));
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  }
  return out;
}

// The format options have to agree with s16() and kBlock: mono, 16 bits, little-endian, 48 kHz.
test::Child pacat(const test::PulseServer& pa, const char* sink) {
  return test::Child({"pacat", "--server=" + pa.address(), "--playback", "--raw", std::string("--device=") + sink,
                      "--format=s16le", "--rate=48000", "--channels=1", "--latency-msec=20"});
}

void latencies() {
  std::string why;
  auto pa = test::PulseServer::start(why);
  if (!pa) {
    std::printf("latencies: skipped, %s\n", why.c_str());
    return;
  }
  std::printf("latencies (a private sound server, null sinks, %d clicks each):\n", kTrials);
  {
    // Declared before the probe that refers to it, so it is destroyed after that stream.
    Arrival arrival;
    auto cable = probe("CABLE_Output", arrival);
    test::TempDir home;
    test::Child pc({test::build_path("tamsorin"), "--headless"},
                   {{"HOME", home.path()},
                    {"XDG_CONFIG_HOME", home.path() + "/.config"},
                    {"TAMSORIN_LOG", "warn"},
                    {"PULSE_SERVER", pa->address()},
                    {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}});
    auto port_line = pc.wait_for("PORT ");
    std::optional<test::TestPhone> phone;
    if (port_line) {
      if (auto p = test::TestPhone::connect("127.0.0.1", uint16_t(std::stoi(port_line->substr(5)))))
        phone.emplace(std::move(*p));
    }
    // Each step runs only if the one before it succeeded, so the stream is configured only after
    // the phone has had its reply.
    bool ready = cable && phone && phone->hello({{"device_id", "bench"}, {"device_name", "Bench"}}) &&
                 phone->read_reply() &&
                 phone->stream_config(
                     {{"video", {{"enabled", false}}}, {"mic", {{"enabled", true}, {"rate", 48000}, {"channels", 1}}}});
    // The session line names the cable once the microphone is open.
    for (int i = 0; ready && i < 5; ++i) {
      auto session = pc.wait_for("SESSION {");
      // Session lines that do not yet name the cable are passed over. The fifth such line, or no
      // line at all, ends the wait as a failure.
      if (session && session->find(R"("mic_device":"CABLE Input")") != std::string::npos) break;
      if (i == 4 || !session) ready = false;
    }
    if (!ready) {
      std::printf("microphone: could not start the program's microphone\n");
    } else {
      std::this_thread::sleep_for(300ms);
      const auto ours = clicks(arrival, [&](const std::vector<float>& b) {
        const std::string bytes = s16(b);
        (void)phone->mic_audio(std::vector<uint8_t>(bytes.begin(), bytes.end()));
      });
      print("microphone: phone's socket -> CABLE Output", ours);
      // Ends the program's feed before pacat plays into the same cable, so the second run hears
      // pacat's clicks alone.
      phone->close();
      std::this_thread::sleep_for(300ms);
      auto p = pacat(*pa, "CABLE_Input");
      std::this_thread::sleep_for(300ms);
      const auto theirs = clicks(arrival, [&](const std::vector<float>& b) { p.write(s16(b)); });
      print("  beside: pacat --latency-msec=20 -> CABLE Output", theirs);
      bench::report("microphone p50, phone's socket to CABLE Output (ours / pacat)", figures(ours).p50,
                    figures(theirs).p50, "ms", "-");
      bench::report("microphone p95, phone's socket to CABLE Output (ours / pacat)", figures(ours).p95,
                    figures(theirs).p95, "ms", "-");
    }
  }
  {
    Arrival seen, raw;
    auto cap = start_speaker_capture(false, [&](std::vector<uint8_t> chunk) {
      bool loud = false;
      // Joins two bytes into a sample, low byte first, and ignores an odd last byte. The limit of
      // 13000 is about 0.4 of full scale, close to the probe's threshold.
      for (size_t i = 0; i + 1 < chunk.size(); i += 2)
        loud |= std::abs(static_cast<int16_t>(static_cast<uint16_t>(chunk[i] | (chunk[i + 1] << 8)))) > 13000;
      seen.see(loud);
    });
    auto monitor = probe("speakers.monitor", raw);
    if (!cap || !monitor) {
      std::printf("speaker: could not start (%s)\n", cap ? "probe" : cap.error().message().c_str());
      return;
    }
    auto p = pacat(*pa, "speakers");
    std::this_thread::sleep_for(300ms);
    std::vector<double> chunked, plain;
    // One player, two listeners: the speaker road and a plain 10 ms capture.
    const auto t0 = Clock::now();
    std::vector<float> silent(kBlock, 0.0f), click(kBlock, 0.0f);
    for (size_t i = 0; i < 48; ++i) click[i] = 0.9f;
    int64_t sent_at = 0;
    // The same schedule as in clicks(), written out here because one click has to be timed at two
    // listeners.
    for (int k = 0; k < kTrials * 15 + 30; ++k) {
      const bool is_click = k >= 30 && k % 15 == 0;
      if (k >= 30 && k % 15 == 14 && sent_at) {
        // Each listener has its own slot, so a click missed by one still counts for the other and
        // the two lists may differ in length.
        if (auto at = seen.at.exchange(0)) chunked.push_back((at - sent_at) / 1e6);
        if (auto at = raw.at.exchange(0)) plain.push_back((at - sent_at) / 1e6);
        sent_at = 0;
      }
      if (is_click) {
        seen.at = 0;
        raw.at = 0;
        seen.armed = true;
        raw.armed = true;
        // One sending time serves both listeners, so their difference comes from the capture roads
        // and not from playback.
        sent_at = Clock::now().time_since_epoch().count();
      }
      p.write(s16(is_click ? click : silent));
      std::this_thread::sleep_until(t0 + (k + 1) * 10ms);
    }
    print("speaker: pacat --latency-msec=20 play -> SpeakerSink chunk", chunked);
    print("  beside: the same play -> plain 10 ms capture of the monitor", plain);
    bench::report("speaker p50, played to SpeakerSink chunk (ours / plain 10 ms capture)", figures(chunked).p50,
                  figures(plain).p50, "ms", "-");
    // Released by hand because at the end of the scope the server would follow at once, with no
    // time for the wait below.
    cap->reset();
    // Let the stream thread drop its stream before the server goes away.
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the converter benchmarks, so no sound server or child program disturbs their
  // timing, and it runs whatever benchmark filter was given.
  latencies();
  return 0;
}
