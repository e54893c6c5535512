// Picture operations beside libyuv, in one process, repetitions interleaved at
// random, each median beside libyuv's; then the three roads of video-out, on
// the pool beside one thread, back to back and at the video's own pace.
//
//   build-bench/bench/bench_frame [--benchmark_repetitions=N]
#include "frame/frame.h"

#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frame/bilinear.h"
#include "frame/fit.h"
#include "frame/preview.h"
#include "frame/rgb.h"
#include "frame/rotate.h"
#include "frame/scale.h"
#include "frame/simd.h"
#include "report.h"
#include "util/parallel.h"
#include "video/video_out.h"

using namespace tamsorin;

namespace {

struct Size {
  uint64_t w, h;
  std::string name() const { return std::to_string(w) + "x" + std::to_string(h); }
};
const Size kSizes[] = {{1920, 1080}, {1280, 720}};

// Camera-like content: smooth areas with some noise, so that neither side gets
// an unfairly easy input.
I420Frame test_frame(uint64_t w, uint64_t h, uint32_t seed) {
  I420Frame f = make_frame(w, h);
  std::mt19937 rng(seed);
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t x = 0; x < w; ++x) f.data[y * w + x] = uint8_t((x * 3 + y * 2) / 7 + rng() % 16);
  for (uint64_t i = luma_size(f); i < f.data.size(); ++i) f.data[i] = uint8_t(96 + rng() % 64);
  return f;
}

const uint8_t* yp(const I420Frame& f) { return f.data.data(); }
const uint8_t* up(const I420Frame& f) { return f.data.data() + luma_size(f); }
const uint8_t* vp(const I420Frame& f) { return f.data.data() + luma_size(f) + chroma_size(f); }
uint8_t* yp(I420Frame& f) { return f.data.data(); }
uint8_t* up(I420Frame& f) { return f.data.data() + luma_size(f); }
uint8_t* vp(I420Frame& f) { return f.data.data() + luma_size(f) + chroma_size(f); }

// One worker: the figure of the code itself. The pool: the process-wide one.
template <class F>
void run(bool one_thread, F&& f) {
  if (one_thread) {
    const parallel_detail::CallerOnly single;
    f();
  } else {
    f();
  }
}

void libyuv_rotate(const I420Frame& in, I420Frame& out, libyuv::RotationMode mode) {
  const int w = int(in.width), h = int(in.height);
  const int dw = mode == libyuv::kRotate180 ? w : h;
  libyuv::I420Rotate(yp(in), w, up(in), w / 2, vp(in), w / 2, yp(out), dw, up(out), dw / 2, vp(out), dw / 2, w, h,
                     mode);
}

// The same work as I420Rotate: into buffers the caller made.
void our_rotate(const I420Frame& in, I420Frame& out, uint32_t angle) {
  frame_detail::rotate_frame_into(in, out, angle, false, false);
}

void our_scale(const I420Frame& in, I420Frame& out) {
  const uint64_t w = out.width, h = out.height;
  scale_plane_into(y_plane(in), in.width, in.height, y_plane(out), w, 0, 0, w, h);
  scale_plane_into(u_plane(in), in.width / 2, in.height / 2, u_plane(out), w / 2, 0, 0, w / 2, h / 2);
  scale_plane_into(v_plane(in), in.width / 2, in.height / 2, v_plane(out), w / 2, 0, 0, w / 2, h / 2);
}

void libyuv_scale(const I420Frame& in, I420Frame& out, libyuv::FilterMode filter) {
  const int sw = int(in.width), sh = int(in.height), w = int(out.width), h = int(out.height);
  libyuv::I420Scale(yp(in), sw, up(in), sw / 2, vp(in), sw / 2, sw, sh, yp(out), w, up(out), w / 2, vp(out), w / 2, w,
                    h, filter);
}

void our_bilinear(const I420Frame& in, I420Frame& out) {
  const uint64_t w = out.width, h = out.height;
  bilinear_scale_plane(y_plane(in), in.width, in.height, y_plane(out), w, h);
  bilinear_scale_plane(u_plane(in), in.width / 2, in.height / 2, u_plane(out), w / 2, h / 2);
  bilinear_scale_plane(v_plane(in), in.width / 2, in.height / 2, v_plane(out), w / 2, h / 2);
}

// Rotation is the one operation whose bytes libyuv shares with ours: check it
// before timing anything.
bool rotation_matches_libyuv() {
  const I420Frame in = test_frame(1000, 600, 5);
  const std::pair<uint32_t, libyuv::RotationMode> modes[] = {
      {90, libyuv::kRotate90}, {180, libyuv::kRotate180}, {270, libyuv::kRotate270}};
  for (auto [angle, mode] : modes) {
    I420Frame a = angle == 180 ? make_frame(1000, 600) : make_frame(600, 1000), b = a;
    our_rotate(in, a, angle);
    libyuv_rotate(in, b, mode);
    if (a.data != b.data) {
      std::fprintf(stderr, "rotation by %u differs from libyuv\n", angle);
      return false;
    }
  }
  return true;
}

benchmark::internal::Benchmark* add(const std::string& name, std::function<void(benchmark::State&)> fn) {
  return benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State& s) { fn(s); })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

void register_all() {
  for (const Size& s : kSizes) {
    const std::string n = s.name();
    auto in = std::make_shared<I420Frame>(test_frame(s.w, s.h, 1));

    // Colour conversion.
    for (bool one : {true, false}) {
      add("rgb24/ours/" + std::string(one ? "1t/" : "pool/") + n, [in, one](benchmark::State& st) {
        std::vector<uint8_t> out;
        for (auto _ : st) {
          run(one, [&] { to_rgb24(*in, out, true); });
          benchmark::DoNotOptimize(out.data());
        }
      });
    }
    add("rgb24/libyuv/" + n, [in](benchmark::State& st) {
      std::vector<uint8_t> out(in->width * in->height * 3);
      const int w = int(in->width);
      for (auto _ : st) {
        libyuv::I420ToRGB24(yp(*in), w, up(*in), w / 2, vp(*in), w / 2, out.data(), w * 3, w, int(in->height));
        benchmark::DoNotOptimize(out.data());
      }
    });

    // Quarter turn.
    for (bool one : {true, false}) {
      add("rotate90/ours/" + std::string(one ? "1t/" : "pool/") + n, [in, one](benchmark::State& st) {
        I420Frame out = make_frame(in->height, in->width);
        for (auto _ : st) {
          run(one, [&] { our_rotate(*in, out, 90); });
          benchmark::DoNotOptimize(out.data.data());
        }
      });
    }
    add("rotate90/libyuv/" + n, [in](benchmark::State& st) {
      I420Frame out = make_frame(in->height, in->width);
      for (auto _ : st) {
        libyuv_rotate(*in, out, libyuv::kRotate90);
        benchmark::DoNotOptimize(out.data.data());
      }
    });

    // Nearest-neighbour scaling: down by 2/3 and up by 3/2.
    const Size targets[] = {{s.w * 2 / 3, s.h * 2 / 3}, {s.w * 3 / 2, s.h * 3 / 2}};
    for (const Size& t : targets) {
      const std::string tn = n + "-" + t.name();
      for (bool one : {true, false}) {
        add("nearest/ours/" + std::string(one ? "1t/" : "pool/") + tn, [in, t, one](benchmark::State& st) {
          I420Frame out = make_frame(t.w, t.h);
          for (auto _ : st) {
            run(one, [&] { our_scale(*in, out); });
            benchmark::DoNotOptimize(out.data.data());
          }
        });
      }
      add("nearest/libyuv/" + tn, [in, t](benchmark::State& st) {
        I420Frame out = make_frame(t.w, t.h);
        for (auto _ : st) {
          libyuv_scale(*in, out, libyuv::kFilterNone);
          benchmark::DoNotOptimize(out.data.data());
        }
      });
    }

    // The blurred background's enlargement: a fortieth of the target onto it.
    auto small = std::make_shared<I420Frame>(
        test_frame(even_down(std::max<uint64_t>(s.w / 40, 8)), even_down(std::max<uint64_t>(s.h / 40, 8)), 2));
    for (bool one : {true, false}) {
      add("bilinear/ours/" + std::string(one ? "1t/" : "pool/") + n, [small, s, one](benchmark::State& st) {
        I420Frame out = make_frame(s.w, s.h);
        for (auto _ : st) {
          run(one, [&] { our_bilinear(*small, out); });
          benchmark::DoNotOptimize(out.data.data());
        }
      });
    }
    add("bilinear/libyuv/" + n, [small, s](benchmark::State& st) {
      I420Frame out = make_frame(s.w, s.h);
      for (auto _ : st) {
        libyuv_scale(*small, out, libyuv::kFilterBilinear);
        benchmark::DoNotOptimize(out.data.data());
      }
    });
  }
}

// ---- the roads of video-out --------------------------------------------

// The three roads a decoded picture takes to the camera and the preview: a
// portrait camera picture covering the 16:9 output, a portrait shared screen
// over its blurred self, and a landscape picture that is already the output.
struct Road {
  const char* name;
  uint64_t w, h;
  bool screen;
};
const Road kRoads[] = {
    {"portrait camera cover", 1080, 1920, false},
    {"screen share over blur", 1080, 1920, true},
    {"landscape", 1920, 1080, false},
};

// One picture of video-out: the output picture, the camera's conversion, and
// every other picture a preview (kPreviewInterval is two pictures at 30/s).
void road_picture(const Road& r, I420Frame decoded, std::vector<uint8_t>& bgr, uint64_t i) {
  const I420Frame out = output_picture(std::move(decoded), 0, false, false, r.screen);
  to_rgb24(out, bgr, true);
  if (i % 2 == 0) {
    auto jpeg = encode_preview_jpeg(out, preview_width(r.screen), kPreviewQuality);
    benchmark::DoNotOptimize(jpeg);
  }
  benchmark::DoNotOptimize(bgr.data());
}

double cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double wall_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct RoadTimes {
  double wall_p50 = 0, cpu_per_picture = 0;
};

// `pictures` pictures back to back or one every 33 ms; the decoder's fresh
// picture is copied outside the timing, as the decoder hands over a new one.
RoadTimes time_road(const Road& r, bool one_thread, bool paced, int pictures) {
  const I420Frame source = test_frame(r.w, r.h, 3);
  std::vector<uint8_t> bgr;
  std::vector<double> walls;
  double cpu = 0;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < pictures + 5; ++i) {
    I420Frame decoded = source;
    if (paced) {
      next += std::chrono::microseconds(33'333);
      std::this_thread::sleep_until(next);
    }
    const double c0 = cpu_ms(), t0 = wall_ms();
    run(one_thread, [&] { road_picture(r, std::move(decoded), bgr, uint64_t(i)); });
    const double t1 = wall_ms(), c1 = cpu_ms();
    if (i < 5) continue;  // caches and the workers warm up first
    walls.push_back(t1 - t0);
    cpu += c1 - c0;
  }
  std::sort(walls.begin(), walls.end());
  return {walls[walls.size() / 2], cpu / pictures};
}

void time_roads() {
  for (const Road& r : kRoads) {
    const std::string n = r.name;
    const RoadTimes pool_b2b = time_road(r, false, false, 60), one_b2b = time_road(r, true, false, 60);
    const RoadTimes pool_paced = time_road(r, false, true, 60), one_paced = time_road(r, true, true, 60);
    std::printf(
        "road %-24s back to back: pool %.3f ms, one thread %.3f ms; paced: pool %.3f ms wall %.3f ms CPU, "
        "one thread %.3f ms wall %.3f ms CPU\n",
        r.name, pool_b2b.wall_p50, one_b2b.wall_p50, pool_paced.wall_p50, pool_paced.cpu_per_picture,
        one_paced.wall_p50, one_paced.cpu_per_picture);
    bench::report("road " + n + ", back to back p50 (pool / one thread)", pool_b2b.wall_p50, one_b2b.wall_p50, "ms",
                  "ratio<=1.05");
    bench::report("road " + n + ", 30/s p50 (pool / one thread)", pool_paced.wall_p50, one_paced.wall_p50, "ms",
                  "ratio<=1.05");
    bench::report("road " + n + ", 30/s CPU per picture (pool / one thread)", pool_paced.cpu_per_picture,
                  one_paced.cpu_per_picture, "ms", "ratio<=1.3");
  }
}

// Keeps the median of every benchmark for the table at the end.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians_ms;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians_ms[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

// Our time beside libyuv's for each operation; a goal of r (libyuv time /
// ours at least r) is ours / libyuv at most 1 / r.
void print_table(const std::map<std::string, double>& m) {
  struct Goal {
    const char* op;
    const char* ours;
    const char* theirs;
    double min_speed;
  };
  // At these sizes the picture loops stay on their caller (waking the pool
  // costs more CPU than it saves at the video's pace), so the pool rows are
  // figures beside the one-thread rows, not goals of their own.
  const Goal goals[] = {
      {"rgb24 one thread", "rgb24/ours/1t/", "rgb24/libyuv/", 0.5},
      {"rgb24 pool", "rgb24/ours/pool/", "rgb24/libyuv/", 0.0},
      {"rotate90 one thread", "rotate90/ours/1t/", "rotate90/libyuv/", 0.5},
      {"rotate90 pool", "rotate90/ours/pool/", "rotate90/libyuv/", 0.0},
      {"nearest one thread", "nearest/ours/1t/", "nearest/libyuv/", 0.0},
      {"nearest pool", "nearest/ours/pool/", "nearest/libyuv/", 0.0},
      {"bilinear one thread", "bilinear/ours/1t/", "bilinear/libyuv/", 0.0},
      {"bilinear pool", "bilinear/ours/pool/", "bilinear/libyuv/", 0.0},
  };
  for (const Goal& g : goals)
    for (const auto& [name, ours] : m) {
      if (name.rfind(g.ours, 0) != 0) continue;
      const std::string size = name.substr(std::strlen(g.ours));
      const auto it = m.find(g.theirs + size);
      if (it == m.end()) continue;
      char goal[32] = "-";
      if (g.min_speed > 0) std::snprintf(goal, sizeof goal, "ratio<=%.2f", 1.0 / g.min_speed);
      bench::report(std::string(g.op) + " " + size + " (ours / libyuv)", ours, it->second, "ms", goal);
    }
}

// Other work on the machine moves every figure; the load shows how much.
void print_load(const char* when) {
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, f)) std::printf("load average %s: %s", when, line);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!rotation_matches_libyuv()) return 1;
  std::printf("rotation by 90, 180 and 270 is byte-identical to libyuv\n");
  // Defaults that make the medians comparable; the command line may override.
  std::vector<char*> args{argv[0]};
  std::string reps = "--benchmark_repetitions=7", shuffle = "--benchmark_enable_random_interleaving=true",
              aggregates = "--benchmark_report_aggregates_only=true";
  args.push_back(reps.data());
  args.push_back(shuffle.data());
  args.push_back(aggregates.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  register_all();
  MedianReporter reporter;
  print_load("before");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_table(reporter.medians_ms);
  time_roads();
  print_load("after");
  benchmark::Shutdown();
  return 0;
}
