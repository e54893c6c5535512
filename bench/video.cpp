// The video road: latency from the moment the test phone writes a
// VIDEO_FRAME into its socket to the moment the camera library's send of that
// frame's own picture returns (each picture known by its mark), and the
// program's CPU time per second of video. Beside it, in lockstep with the
// road (each access unit handed over as it is sent), the decoding library's
// own call on the same access units, and the program's decoder with its copy.
// Clips have camera-like noise, Baseline and High, 1080p and portrait 1440p;
// portrait 4K shows how the program degrades where one decoding thread cannot
// keep up. Then the road's floor for landscape pictures from 720p to 4K: the
// bare decode and every piece of work the road must add to it, each measured
// alone at the video's pace, beside the program's CPU time. Then Google
// Benchmark's figures for the camera's conversions.
//
//   build-bench/bench/bench_video [--frames=N] [--clips=DIR] [--only=NAME]
//                          [--program=PATH --camera=PATH (another build's program and
//                           test camera, to compare)] [benchmark flags]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/preview.h"
#include "frame/rgb.h"
#include "frame/rgb_rows.h"
#include "phone/test_phone.h"
#include "report.h"
#include "row_pool.h"
#include "fixtures/picture_mark.h"
#include "support/process.h"
#include "util/parallel.h"
#include "unit/video/h264_clip.h"
#include "video/h264_decoder.h"
#include "video/video_out.h"
#include "yuyv.h"

using namespace tamsorin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto kFrameInterval = std::chrono::microseconds(33'333);

struct ClipSpec {
  std::string name;
  uint64_t width, height;
  std::string profile, bitrate;
  bool goals;  // the 1080p goals apply
};
const ClipSpec kClips[] = {
    {"1080p Baseline", 1920, 1080, "baseline", "8M", true},
    {"1080p High", 1920, 1080, "high", "8M", true},
    {"portrait 1440p Baseline", 1440, 2560, "baseline", "12M", false},
    {"portrait 1440p High", 1440, 2560, "high", "12M", false},
};
const ClipSpec kFourK{"portrait 4K High", 2160, 3840, "high", "20M", false};

int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// x264 at low latency, a key frame every two seconds, over moving test content
// with the grain of a phone's camera; kept in `dir` for the next run.
std::optional<test::Clip> noisy_clip(const std::string& dir, const ClipSpec& c, int frames) {
  const std::string out = dir + "/" + std::to_string(c.width) + "x" + std::to_string(c.height) + "-" + c.profile + "-" +
                          std::to_string(frames) + ".h264";
  if (!fs::exists(out)) {
    const std::string tmp = out + ".tmp";
    const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(c.width) + "x" +
                            std::to_string(c.height) + ":rate=30 -vf noise=alls=12:allf=t -frames:v " +
                            std::to_string(frames) + " -c:v libx264 -profile:v " + c.profile +
                            " -tune zerolatency -g 60 -b:v " + c.bitrate + " -f h264 '" + tmp + "'";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    fs::rename(tmp, out);
  }
  std::ifstream in(out, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return test::split_annexb(bytes, c.width, c.height);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size() - 1) + 0.5));
  return v[i];
}

double sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

double mean(const std::vector<double>& v) { return v.empty() ? 0 : sum(v) / double(v.size()); }

// The library's decoder set up as the program sets up its own; decode() is the
// bare call.
class BareDecoder {
 public:
  BareDecoder() {
    if (WelsCreateDecoder(&d_) != 0 || !d_) return;
    SDecodingParam p;
    std::memset(&p, 0, sizeof p);
    p.eEcActiveIdc = ERROR_CON_DISABLE;
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    d_->Initialize(&p);
    int zero = 0;
    d_->SetOption(DECODER_OPTION_TRACE_LEVEL, &zero);
    d_->SetOption(DECODER_OPTION_ERROR_CON_IDC, &zero);
  }
  ~BareDecoder() {
    if (!d_) return;
    d_->Uninitialize();
    WelsDestroyDecoder(d_);
  }
  bool decode(const std::vector<uint8_t>& au) {
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof info);
    const DECODING_STATE st = d_->DecodeFrameNoDelay(au.data(), int(au.size()), planes, &info);
    benchmark::DoNotOptimize(planes[0]);
    return st == dsErrorFree && info.iBufferStatus == 1;
  }

 private:
  ISVCDecoder* d_ = nullptr;
};

// Decodes each access unit as soon as it is handed over, with the library's
// bare call and with the program's decoder, one after the other on one thread
// (which goes first alternates), and keeps the times of each.
class Lockstep {
 public:
  explicit Lockstep(const test::Clip& clip) : clip_(clip) {
    thread_ = std::thread([this] { run(); });
  }
  ~Lockstep() { finish(); }
  void hand_over(size_t frame) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(frame);
    }
    cv_.notify_one();
  }
  void finish() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<double> bare_ms, bare_cpu_ms, program_ms;

 private:
  void run() {
    BareDecoder bare;
    auto program = H264Decoder::create();
    if (!program) return;
    bare.decode(clip_.config);
    (void)(*program)->decode(clip_.config);
    for (size_t n = 0;; ++n) {
      size_t i;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        i = queue_.front();
        queue_.erase(queue_.begin());
      }
      auto time_bare = [&] {
        const int64_t c0 = thread_cpu_ns(), t0 = mono_ns();
        bare.decode(clip_.frames[i].data);
        bare_ms.push_back(double(mono_ns() - t0) / 1e6);
        bare_cpu_ms.push_back(double(thread_cpu_ns() - c0) / 1e6);
      };
      auto time_program = [&] {
        const int64_t t0 = mono_ns();
        auto r = (*program)->decode(clip_.frames[i].data);
        program_ms.push_back(double(mono_ns() - t0) / 1e6);
        benchmark::DoNotOptimize(r);
      };
      if (n % 2 == 0) {
        time_bare();
        time_program();
      } else {
        time_program();
        time_bare();
      }
    }
  }

  const test::Clip& clip_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> queue_;
  bool done_ = false;
  std::thread thread_;
};

// The CPU seconds and the minor page faults of a process so far.
struct ProcessUse {
  double cpu_seconds = 0;
  unsigned long long faults = 0;
  unsigned long long sleeps = 0;  // of all its threads
};

ProcessUse process_use(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream s(text.substr(close + 2));
  std::string field;
  unsigned long long minflt = 0, utime = 0, stime = 0;
  for (int i = 3; i <= 15 && s >> field; ++i) {
    if (i == 10) minflt = std::stoull(field);
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  ProcessUse use{double(utime + stime) / double(sysconf(_SC_CLK_TCK)), minflt};
  // Every time one of its threads went to sleep and was woken again.
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.sleeps += std::stoull(line.substr(24));
  }
  return use;
}

// The mark (fixtures/picture_mark.h) of the picture each access unit of the
// clip gives the camera, as the program makes it: decoded, brought to the
// camera's size, in blue-green-red. Frames that give no picture get 0.
std::vector<uint64_t> frame_marks(const test::Clip& clip) {
  std::vector<uint64_t> marks(clip.frames.size(), 0);
  auto decoder = H264Decoder::create();
  if (!decoder) return marks;
  (void)(*decoder)->decode(clip.config);
  std::vector<uint8_t> bgr;
  for (size_t i = 0; i < clip.frames.size(); ++i) {
    auto picture = (*decoder)->decode(clip.frames[i].data);
    if (!picture || !*picture) continue;
    const I420Frame out = output_picture(std::move(**picture), 0, false, false, false);
    to_rgb24(out, bgr, true);
    marks[i] = test::picture_mark(bgr.data(), bgr.size());
  }
  return marks;
}

struct RoadFigures {
  std::vector<double> latency_ms;
  double cpu_per_second = 0;  // per second of video
  double faults_per_frame = 0;  // minor page faults
  double wakeups_per_frame = 0;  // of the program's threads
  size_t frames = 0, pictures = 0;
  uint64_t dropped = 0;  // as the program counts them
  size_t paired = 0;     // pictures that were known by their mark
  std::vector<double> bare_ms, bare_cpu_ms, program_ms;
};

// Runs the program copied beside the test camera, streams the clip at 30
// frames a second and reads the camera's record of its sends.
std::string g_program;  // the program to run; this build's own when empty
std::string g_camera;   // the test camera it loads; this build's own when empty

std::optional<RoadFigures> run_road(const test::Clip& clip, const std::string& dir, bool lockstep) {
  const std::vector<uint64_t> marks = frame_marks(clip);
  const fs::path d = dir, cam = d / "cam", home = d / "home";
  fs::remove_all(cam);
  fs::create_directories(d / "softcam");
  fs::create_directories(cam);
  fs::create_directories(home);
  fs::copy_file(g_program.empty() ? test::build_path("tamsorin") : g_program, d / "tamsorin",
                fs::copy_options::overwrite_existing);
  fs::copy_file(g_camera.empty() ? std::string(TAMSORIN_FAKECAM_LIB) : g_camera, d / "softcam" / "softcam.so",
                fs::copy_options::overwrite_existing);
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
                                {"width", clip.width},
                                {"height", clip.height},
                                {"fps", 30},
                                {"codec", "h264"},
                                {"facing", "back"},
                                {"rotation", 0}}}});
  (void)phone->video_config(clip.config);
  std::optional<Lockstep> beside;
  if (lockstep) beside.emplace(clip);
  // The first key frame opens the camera; let that settle first.
  (void)phone->video_frame(clip.frames[0].data, true);
  if (lockstep) beside->hand_over(0);
  std::this_thread::sleep_for(500ms);

  std::vector<int64_t> sent_at;
  const ProcessUse use0 = process_use(program.pid());
  const double cpu0 = use0.cpu_seconds;
  const int64_t start = mono_ns();
  auto next = std::chrono::steady_clock::now();
  for (size_t i = 1; i < clip.frames.size(); ++i) {
    next += kFrameInterval;
    std::this_thread::sleep_until(next);
    // Taken before the write: the write may wake the program on this CPU,
    // and this thread may run again only once the picture is out.
    sent_at.push_back(mono_ns());
    if (!phone->video_frame(clip.frames[i].data, clip.frames[i].key)) return std::nullopt;
    if (lockstep) beside->hand_over(i);
  }
  std::this_thread::sleep_for(300ms);
  const ProcessUse use1 = process_use(program.pid());
  const double cpu1 = use1.cpu_seconds;
  // Later sends are the idle picture, once the stream has gone quiet.
  const int64_t end = mono_ns();
  // The statistics line comes once a second.
  std::this_thread::sleep_for(1100ms);
  while (program.read_line(50ms)) {
  }
  RoadFigures r;
  for (const std::string& line : program.lines()) {
    const auto at = line.find(" dropped=");
    if (line.rfind("STATS ", 0) == 0 && at != std::string::npos) r.dropped = std::stoull(line.substr(at + 9));
  }
  if (lockstep) {
    beside->finish();
    // The key frame before the timed run is left out.
    r.bare_ms.assign(beside->bare_ms.begin() + 1, beside->bare_ms.end());
    r.bare_cpu_ms.assign(beside->bare_cpu_ms.begin() + 1, beside->bare_cpu_ms.end());
    r.program_ms.assign(beside->program_ms.begin() + 1, beside->program_ms.end());
  }

  const auto [out_w, out_h] = output_size(clip.width, clip.height);
  // Each picture is known by its mark; the idle picture's matches no frame.
  std::vector<std::pair<int64_t, uint64_t>> sends;
  std::ifstream in(cam / "events.log");
  for (std::string line; std::getline(in, line);) {
    std::istringstream s(line);
    std::string word;
    int64_t t;
    uint64_t w, h, mark;
    if (s >> word >> t >> w >> h >> mark && word == "send" && w == out_w && h == out_h && t > start && t < end)
      sends.emplace_back(t, mark);
  }
  const double video_seconds = double(sent_at.size()) * 33.333e-3;
  r.frames = sent_at.size();
  r.pictures = sends.size();
  r.cpu_per_second = (cpu1 - cpu0) / video_seconds;
  r.faults_per_frame = double(use1.faults - use0.faults) / double(std::max<size_t>(1, sent_at.size()));
  r.wakeups_per_frame = double(use1.sleeps - use0.sleeps) / double(std::max<size_t>(1, sent_at.size()));
  // Each picture with the frame it came from (sent_at[k] is frame k + 1's),
  // the newest one sent before it where frames look alike; frames the
  // program dropped have no picture.
  for (const auto& [t, mark] : sends) {
    std::optional<int64_t> from;
    for (size_t k = 0; k < sent_at.size() && sent_at[k] < t; ++k)
      if (marks[k + 1] == mark) from = sent_at[k];
    if (!from) continue;
    ++r.paired;
    r.latency_ms.push_back(double(t - *from) / 1e6);
  }
  return r;
}

void print_road(const ClipSpec& c, const RoadFigures& r) {
  std::printf("%s: %zu frames sent, %zu camera pictures (%zu known by their frame), %llu dropped by the program\n",
              c.name.c_str(), r.frames, r.pictures, r.paired, (unsigned long long)r.dropped);
  std::printf("  socket to camera     p50 %6.2f ms  p95 %6.2f ms  p99 %6.2f ms\n", percentile(r.latency_ms, 50),
              percentile(r.latency_ms, 95), percentile(r.latency_ms, 99));
  if (!r.bare_ms.empty()) {
    std::printf("  bare library call    p50 %6.2f ms  p95 %6.2f ms  p99 %6.2f ms\n", percentile(r.bare_ms, 50),
                percentile(r.bare_ms, 95), percentile(r.bare_ms, 99));
    std::printf("  program's decode     p50 %6.2f ms  p95 %6.2f ms  p99 %6.2f ms\n", percentile(r.program_ms, 50),
                percentile(r.program_ms, 95), percentile(r.program_ms, 99));
    std::vector<double> ratios;
    for (size_t i = 0; i < r.bare_ms.size() && i < r.program_ms.size(); ++i)
      ratios.push_back(r.program_ms[i] / r.bare_ms[i]);
    std::printf("  program / bare       mean %.4f  median per frame %.4f\n", mean(r.program_ms) / mean(r.bare_ms),
                percentile(ratios, 50));
  }
  std::fflush(stdout);
}

// ---- the road's floor ---------------------------------------------------

// Landscape pictures reach the camera at their own size: the road is the
// decode, the copy out of the decoder, the camera's two conversions and a
// preview every other picture.
const ClipSpec kFloorClips[] = {
    {"landscape 720p Baseline", 1280, 720, "baseline", "4M", false},
    {"landscape 1080p Baseline", 1920, 1080, "baseline", "8M", false},
    {"landscape 1440p Baseline", 2560, 1440, "baseline", "12M", false},
    {"landscape 4K Baseline", 3840, 2160, "baseline", "20M", false},
};
// The road may spend this much more than its floor, in units of the decode:
// the socket, the session and the hand-overs between threads.
constexpr double kFloorSlack = 0.05;

double process_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The CPU time of the whole process (pool threads included) per call of
// `op`, called `count` times one `interval` apart, so that the threads sleep
// between calls as they do in the program. The first calls warm up.
double paced_cpu_ms(int count, std::chrono::microseconds interval, const std::function<void(int)>& op) {
  constexpr int kWarm = 3;
  double cpu = 0;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < count + kWarm; ++i) {
    next += interval;
    std::this_thread::sleep_until(next);
    const double c0 = process_cpu_ms();
    op(i);
    if (i >= kWarm) cpu += process_cpu_ms() - c0;
  }
  return cpu / count;
}

// The program's road over a clip made for `c`; what went wrong goes to
// standard error.
std::optional<RoadFigures> clip_and_road(const ClipSpec& c, const std::optional<test::Clip>& clip,
                                         const std::string& dir, bool lockstep) {
  if (!clip || clip->frames.size() < 31) {
    std::fprintf(stderr, "could not make the %s clip (ffmpeg with x264 is needed)\n", c.name.c_str());
    return std::nullopt;
  }
  auto road = run_road(*clip, dir, lockstep);
  if (!road) std::fprintf(stderr, "the program could not be run or reached\n");
  return road;
}

// CPU milliseconds per picture of each piece of the road, each alone.
struct Floor {
  double decode = 0;  // the library's bare call
  double copy = 0;    // the picture out of the decoder's buffers
  double rgb_one = 0, rgb_pool = 0;    // to packed blue-green-red for the camera
  double yuyv_one = 0, yuyv_pool = 0;  // the camera library's conversion
  double preview = 0;                  // one preview every other picture
  double cost() const {
    return decode + copy + std::min(rgb_one, rgb_pool) + std::min(yuyv_one, yuyv_pool) + preview;
  }
  // The road's least CPU time, in units of the decode.
  double ratio() const { return decode > 0 ? cost() / decode : 0; }
};

std::optional<Floor> measure_floor(const test::Clip& clip) {
  Floor f;
  {
    BareDecoder bare;
    bare.decode(clip.config);
    const int n = int(std::min<size_t>(clip.frames.size(), 150));
    // Every access unit in order, from the key frame on, as the phone sends.
    f.decode = paced_cpu_ms(n - 3, kFrameInterval, [&](int i) { bare.decode(clip.frames[size_t(i)].data); });
  }
  auto program = H264Decoder::create();
  if (!program) return std::nullopt;
  (void)(*program)->decode(clip.config);
  auto first = (*program)->decode(clip.frames[0].data);
  if (!first || !*first) return std::nullopt;
  const I420Frame picture = std::move(**first);
  const uint64_t w = picture.width, h = picture.height;
  constexpr int kCalls = 45;
  // Row by row into a kept buffer: the copy's own work. (A fresh buffer for
  // every picture faults its pages in here, which the program's allocator,
  // with its pictures handed between two threads, does not: it takes a few
  // page faults a frame.)
  PictureBytes kept(picture.data.size());
  f.copy = paced_cpu_ms(kCalls, kFrameInterval, [&](int) {
    const uint8_t* from = picture.data.data();
    uint8_t* to = kept.data();
    // The luma rows, then the rows of both chroma planes.
    for (uint64_t r = 0; r < 2 * h; ++r) {
      const uint64_t n = r < h ? w : w / 2;
      std::memcpy(to, from, n);
      to += n;
      from += n;
    }
    benchmark::DoNotOptimize(kept.data());
  });
  std::vector<uint8_t> bgr;
  f.rgb_one = paced_cpu_ms(kCalls, kFrameInterval, [&](int) {
    const parallel_detail::CallerOnly single;
    to_rgb24(picture, bgr, true);
  });
  // The same rows on every thread of the pool, in its tasks of 32 KiB.
  const auto row = frame_detail::rgb24_row_best();
  f.rgb_pool = paced_cpu_ms(kCalls, kFrameInterval, [&](int) {
    for_row_chunks(h, std::max<size_t>(1, 32768 / (w * 3)), [&](size_t r0, size_t r1) {
      for (size_t r = r0; r < r1; ++r) {
        const size_t c = luma_size(picture) + (r / 2) * (w / 2);
        row(picture.data.data() + r * w, picture.data.data() + c, picture.data.data() + c + chroma_size(picture),
            bgr.data() + r * w * 3, w, true);
      }
    });
    benchmark::DoNotOptimize(bgr.data());
  });
  std::vector<uint8_t> yuyv(w * h * 2);
  {
    softcam::RowPool pool(softcam::RowPool::default_workers());
    f.yuyv_pool = paced_cpu_ms(kCalls, kFrameInterval, [&](int) {
      softcam::bgr_to_yuyv(pool, bgr.data(), yuyv.data(), w, h);
      benchmark::DoNotOptimize(yuyv.data());
    });
  }
  f.yuyv_one = paced_cpu_ms(kCalls, kFrameInterval, [&](int) {
    softcam::bgr_to_yuyv(bgr.data(), yuyv.data(), w, h);
    benchmark::DoNotOptimize(yuyv.data());
  });
  f.preview = paced_cpu_ms(kCalls / 2, 2 * kFrameInterval, [&](int) {
                auto jpeg = encode_preview_jpeg(picture, kPreviewMaxWidth, kPreviewQuality);
                benchmark::DoNotOptimize(jpeg);
              }) /
              2;
  return f;
}

void print_floor(const ClipSpec& c, const Floor& f, const RoadFigures& r, double program_ms) {
  std::printf("%s, CPU ms per picture at 30/s, each piece alone:\n", c.name.c_str());
  std::printf("  bare decode %.3f, copy-out %.3f, to BGR %.3f (all of the pool %.3f), BGR to 4:2:2 %.3f (all of its "
              "pool %.3f),\n",
              f.decode, f.copy, f.rgb_one, f.rgb_pool, f.yuyv_one, f.yuyv_pool);
  std::printf("  preview %.3f per picture: floor %.3f ms = %.3f x the decode, goal <= %.3f x\n", f.preview, f.cost(),
              f.ratio(), f.ratio() + kFloorSlack);
  std::printf(
      "  the program: %.3f ms per frame sent = %.3f x the decode (%s); socket to camera p50 %.2f ms; per frame "
      "%.0f page faults, %.1f thread wake-ups\n",
      program_ms, program_ms / f.decode, program_ms / f.decode <= f.ratio() + kFloorSlack ? "met" : "NOT met",
      percentile(r.latency_ms, 50), r.faults_per_frame, r.wakeups_per_frame);
  std::fflush(stdout);
}

test::Clip g_clip;

// The camera's share of each picture: the program's conversion to packed
// blue-green-red (0), then also the library's to packed 4:2:2 on one thread
// (1) and on its row pool as the camera sends (2: the threads a 1080p
// picture pays for) and on every thread of the pool (3).
void BM_CameraConversions1080p(benchmark::State& state) {
  const I420Frame pic = test::quadrants(1920, 1080);
  std::vector<uint8_t> bgr, yuyv(1920 * 1080 * 2);
  softcam::RowPool pool(state.range(0) >= 2 ? softcam::RowPool::default_workers() : 0);
  for (auto _ : state) {
    to_rgb24(pic, bgr, true);
    if (state.range(0) == 2)
      softcam::send_to_yuyv(pool, bgr.data(), yuyv.data(), 1920, 1080);
    else if (state.range(0))
      softcam::bgr_to_yuyv(pool, bgr.data(), yuyv.data(), 1920, 1080);
    benchmark::DoNotOptimize(yuyv.data());
  }
}
BENCHMARK(BM_CameraConversions1080p)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena for the whole bench. In an arena of its own, the lockstep
  // thread's copy of each picture landed in a heap that was unmapped when the
  // picture was freed, so the program's decoder paid some 1,300 page faults
  // per 1440p picture here that it does not pay in the program (about 10 per
  // frame in all there); with one arena the memory is reused as it is there.
  mallopt(M_ARENA_MAX, 1);
  std::vector<char*> rest;
  int frames = 300;
  std::string clips_dir, only;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--frames=", 0) == 0)
      frames = std::max(31, std::stoi(a.substr(9)));
    else if (a.rfind("--clips=", 0) == 0)
      clips_dir = a.substr(8);
    else if (a.rfind("--only=", 0) == 0)
      only = a.substr(7);
    else if (a.rfind("--program=", 0) == 0)
      g_program = a.substr(10);
    else if (a.rfind("--camera=", 0) == 0)
      g_camera = a.substr(9);
    else
      rest.push_back(argv[i]);
  }
  test::TempDir dir;
  if (clips_dir.empty()) clips_dir = dir.path();
  fs::create_directories(clips_dir);

  for (const ClipSpec& c : kClips) {
    if (!only.empty() && c.name.find(only) == std::string::npos) continue;
    auto clip = noisy_clip(clips_dir, c, frames);
    auto road = clip_and_road(c, clip, dir.path(), true);
    if (!road) return 1;
    print_road(c, *road);
    const std::string g = c.goals ? "ratio<=1.3" : "-";
    bench::report("CPU s per s of video, " + c.name + " (program / library's decode)", road->cpu_per_second,
                  sum(road->bare_cpu_ms) / 1000.0 / (double(road->frames) * 33.333e-3), "s/s", g);
    // Means over the same access units: the time each spends on the clip.
    bench::report("decode " + c.name + " mean (program's decode / bare call)", mean(road->program_ms),
                  mean(road->bare_ms), "ms", "ratio<=1.03");
    bench::report("road " + c.name + " p50 (socket to camera / bare call)", percentile(road->latency_ms, 50),
                  percentile(road->bare_ms, 50), "ms", "ours<=ref+5");
    bench::report("road " + c.name + " p95 (socket to camera / bare call)", percentile(road->latency_ms, 95),
                  percentile(road->bare_ms, 95), "ms", "ours<=33");
    bench::report("pictures " + c.name + " (camera pictures / frames sent)", double(road->pictures),
                  double(road->frames), "", "ratio>=1");
    if (c.name == "1080p Baseline") g_clip = std::move(*clip);
  }

  // Where one decoding thread cannot keep up: what is dropped, and how old the
  // pictures are that still reach the camera.
  const bool four_k = only.empty() || kFourK.name.find(only) != std::string::npos;
  if (auto clip = four_k ? noisy_clip(clips_dir, kFourK, std::min(frames, 240)) : std::nullopt) {
    std::vector<double> decode_ms;
    {
      BareDecoder d;
      d.decode(clip->config);
      for (const auto& f : clip->frames) {
        const int64_t t0 = mono_ns();
        d.decode(f.data);
        decode_ms.push_back(double(mono_ns() - t0) / 1e6);
      }
    }
    if (auto road = run_road(*clip, dir.path(), false)) {
      print_road(kFourK, *road);
      std::printf("  bare library call    p50 %6.2f ms  p95 %6.2f ms (a pass of its own)\n", percentile(decode_ms, 50),
                  percentile(decode_ms, 95));
      bench::report("road " + kFourK.name + " p95 (socket to camera / bare call)",
                    percentile(road->latency_ms, 95), percentile(decode_ms, 95), "ms", "ours<=250");
      bench::report("pictures " + kFourK.name + " (camera pictures / frames sent)", double(road->pictures),
                    double(road->frames), "", "-");
      bench::report("dropped " + kFourK.name + " (counted by the program / frames not shown)", double(road->dropped),
                    double(road->frames - road->pictures), "", "-");
    }
  }

  // The road on its floor: the program's CPU time per second of video, in
  // units of the paced decode, beside the floor measured in this run.
  for (const ClipSpec& c : kFloorClips) {
    if (!only.empty() && c.name.find(only) == std::string::npos) continue;
    auto clip = noisy_clip(clips_dir, c, frames);
    auto road = clip_and_road(c, clip, dir.path(), false);
    if (!road) return 1;
    const auto floor = measure_floor(*clip);
    if (!floor) {
      std::fprintf(stderr, "the %s clip could not be decoded\n", c.name.c_str());
      return 1;
    }
    const double program_ms = road->cpu_per_second * 1000.0 * 33.333e-3;
    print_road(c, *road);
    print_floor(c, *floor, *road, program_ms);
    bench::report("road CPU " + c.name + " (program / floor, x the paced decode)", program_ms / floor->decode,
                  floor->ratio(), "x", "ours<=ref+" + std::to_string(kFloorSlack).substr(0, 4));
    bench::report("road " + c.name + " p50 (socket to camera / paced decode)", percentile(road->latency_ms, 50),
                  floor->decode, "ms", "-");
    bench::report("pictures " + c.name + " (camera pictures / frames sent)", double(road->pictures),
                  double(road->frames), "", "-");
  }

  int n = int(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
