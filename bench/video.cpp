// The video road at 1080p30: latency from the moment a VIDEO_FRAME has left
// the test phone's socket to the moment the camera library's send returns,
// and the program's CPU time per second of video, each beside the bare
// decode of the same frames in the same run. Then Google Benchmark's own
// figures for one decode and one whole clip.
//
//   build/bench/bench_video [--frames=N] [benchmark flags]
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/rgb.h"
#include "phone/test_phone.h"
#include "row_pool.h"
#include "support/process.h"
#include "unit/video/h264_clip.h"
#include "video/h264_decoder.h"
#include "yuyv.h"

using namespace tamsorin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kWidth = 1920, kHeight = 1080;
constexpr auto kFrameInterval = std::chrono::microseconds(33'333);

int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Moving test content, as a phone's camera gives: x264 baseline, low latency,
// a key frame every two seconds.
std::optional<test::Clip> moving_clip(const std::string& dir, int frames) {
  const std::string out = dir + "/bench.h264";
  const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
                          std::to_string(frames) +
                          " -c:v libx264 -profile:v baseline -tune zerolatency -g 60 -b:v 8M -f h264 '" + out + "'";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return test::split_annexb(bytes, kWidth, kHeight);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size() - 1) + 0.5));
  return v[i];
}

std::vector<double> decode_times_ms(const test::Clip& clip) {
  std::vector<double> out;
  auto d = H264Decoder::create();
  if (!d) return out;
  (void)(*d)->decode(clip.config);
  for (const auto& f : clip.frames) {
    const int64_t t0 = mono_ns();
    auto r = (*d)->decode(f.data);
    out.push_back(double(mono_ns() - t0) / 1e6);
    benchmark::DoNotOptimize(r);
  }
  return out;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream s(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && s >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct RoadFigures {
  std::vector<double> latency_ms;
  double cpu_per_second = 0;
  size_t sends = 0;
  bool matched_by_order = false;
};

// Runs the program copied beside the test camera, streams the clip at 30
// frames a second and reads the camera's record of its sends.
std::optional<RoadFigures> run_road(const test::Clip& clip, const std::string& dir) {
  const fs::path d = dir, cam = d / "cam", home = d / "home";
  fs::create_directories(d / "softcam");
  fs::create_directories(cam);
  fs::create_directories(home);
  fs::copy_file(test::build_path("tamsorin"), d / "tamsorin", fs::copy_options::overwrite_existing);
  fs::copy_file(TAMSORIN_FAKECAM_LIB, d / "softcam" / "softcam.so", fs::copy_options::overwrite_existing);
  test::Child program({(d / "tamsorin").string(), "--headless"},
                      {{"HOME", home.string()},
                       {"XDG_CONFIG_HOME", (home / ".config").string()},
                       {"TAMSORIN_LOG", "warn"},
                       {"TAMSORIN_FAKECAM_DIR", cam.string()},
                       {"TAMSORIN_FAKECAM_FAST", "1"},
                       {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}});
  auto port_line = program.wait_for("PORT ");
  if (!port_line) return std::nullopt;
  auto phone = test::TestPhone::connect("127.0.0.1", uint16_t(std::stoi(port_line->substr(5))));
  if (!phone) return std::nullopt;
  if (!phone->hello({{"proto", 1}, {"device_id", "bench"}, {"device_name", "Bench"}})) return std::nullopt;
  if (!phone->read_reply()) return std::nullopt;
  (void)phone->stream_config({{"video",
                               {{"enabled", true},
                                {"width", kWidth},
                                {"height", kHeight},
                                {"fps", 30},
                                {"codec", "h264"},
                                {"facing", "back"},
                                {"rotation", 0}}}});
  (void)phone->video_config(clip.config);
  // The first key frame opens the 1080p camera; let that settle first.
  (void)phone->video_frame(clip.frames[0].data, true);
  std::this_thread::sleep_for(500ms);

  std::vector<int64_t> sent_at;
  const double cpu0 = cpu_seconds(program.pid());
  const int64_t start = mono_ns();
  auto next = std::chrono::steady_clock::now();
  for (size_t i = 1; i < clip.frames.size(); ++i) {
    next += kFrameInterval;
    std::this_thread::sleep_until(next);
    if (!phone->video_frame(clip.frames[i].data, clip.frames[i].key)) return std::nullopt;
    sent_at.push_back(mono_ns());
  }
  std::this_thread::sleep_for(200ms);
  const double cpu1 = cpu_seconds(program.pid());
  const double wall = double(mono_ns() - start) / 1e9;

  std::vector<int64_t> sends;
  std::ifstream in(cam / "events.log");
  for (std::string line; std::getline(in, line);) {
    std::istringstream s(line);
    std::string word;
    int64_t t;
    int w, h;
    if (s >> word >> t >> w >> h && word == "send" && w == int(kWidth) && t > start) sends.push_back(t);
  }
  RoadFigures r;
  r.sends = sends.size();
  r.cpu_per_second = (cpu1 - cpu0) / wall;
  // Every frame gave one camera picture: pair them in order. Otherwise pair
  // each picture with the newest frame sent before it.
  r.matched_by_order = sends.size() == sent_at.size();
  for (size_t k = 0; k < sends.size(); ++k) {
    int64_t from = 0;
    if (r.matched_by_order) {
      from = sent_at[k];
    } else {
      auto it = std::upper_bound(sent_at.begin(), sent_at.end(), sends[k]);
      if (it == sent_at.begin()) continue;
      from = *(it - 1);
    }
    r.latency_ms.push_back(double(sends[k] - from) / 1e6);
  }
  return r;
}

int g_frames = 300;
std::optional<test::Clip> g_clip;

void BM_Decode1080pFrame(benchmark::State& state) {
  auto d = H264Decoder::create();
  size_t i = 0;
  (void)(*d)->decode(g_clip->config);
  for (auto _ : state) {
    if (i == g_clip->frames.size()) {
      state.PauseTiming();
      d = H264Decoder::create();
      (void)(*d)->decode(g_clip->config);
      i = 0;
      state.ResumeTiming();
    }
    auto r = (*d)->decode(g_clip->frames[i++].data);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Decode1080pFrame)->Unit(benchmark::kMillisecond);

// The camera's share of each picture: the program's conversion to packed
// blue-green-red (0), then also the library's to packed 4:2:2 on one thread
// (1) and on its row pool (2).
void BM_CameraConversions1080p(benchmark::State& state) {
  const I420Frame pic = test::quadrants(kWidth, kHeight);
  std::vector<uint8_t> bgr, yuyv(kWidth * kHeight * 2);
  softcam::RowPool pool(state.range(0) == 2 ? softcam::RowPool::default_workers() : 0);
  for (auto _ : state) {
    to_rgb24(pic, bgr, true);
    if (state.range(0)) softcam::bgr_to_yuyv(pool, bgr.data(), yuyv.data(), kWidth, kHeight);
    benchmark::DoNotOptimize(yuyv.data());
  }
}
BENCHMARK(BM_CameraConversions1080p)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--frames=", 0) == 0)
      g_frames = std::max(31, std::stoi(a.substr(9)));
    else
      rest.push_back(argv[i]);
  }
  test::TempDir dir;
  g_clip = moving_clip(dir.path(), g_frames);
  if (!g_clip || g_clip->frames.size() < 31) {
    std::fprintf(stderr, "could not make the 1080p clip (ffmpeg with x264 is needed)\n");
    return 1;
  }
  auto decode = decode_times_ms(*g_clip);
  double decode_total = 0;
  for (double t : decode) decode_total += t;
  const double clip_seconds = double(g_clip->frames.size()) / 30.0;

  auto road = run_road(*g_clip, dir.path());
  if (!road) {
    std::fprintf(stderr, "the program could not be run or reached\n");
    return 1;
  }
  std::printf("video road, %zu frames of 1920x1080 at 30 fps over loopback\n", g_clip->frames.size());
  std::printf("  bare decode          p50 %6.2f ms  p95 %6.2f ms  p99 %6.2f ms\n", percentile(decode, 50),
              percentile(decode, 95), percentile(decode, 99));
  std::printf("  socket to camera     p50 %6.2f ms  p95 %6.2f ms  p99 %6.2f ms  (%zu pictures, paired %s)\n",
              percentile(road->latency_ms, 50), percentile(road->latency_ms, 95), percentile(road->latency_ms, 99),
              road->sends, road->matched_by_order ? "in order" : "with the newest frame before each");
  std::printf("  CPU per second       program %.3f s   decode alone %.3f s\n", road->cpu_per_second,
              decode_total / 1000.0 / clip_seconds);
  const double p50_goal = percentile(decode, 50) + 5.0;
  std::printf("  goals                p50 <= %.2f ms: %s   p95 <= 33 ms: %s\n", p50_goal,
              percentile(road->latency_ms, 50) <= p50_goal ? "met" : "missed",
              percentile(road->latency_ms, 95) <= 33.0 ? "met" : "missed");
  std::fflush(stdout);

  int n = int(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
