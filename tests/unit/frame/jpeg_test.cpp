#include "frame/jpeg.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_compressors_made{0};

}  // namespace

// Counts the compressors this test program makes, then hands the call on to
// the library, so that every other test encodes as usual.
extern "C" tjhandle tjInitCompress(void) {
  using Fn = tjhandle (*)();
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "tjInitCompress"));
  g_compressors_made.fetch_add(1);
  return real ? real() : nullptr;
}

namespace tamsorin {
namespace {

std::vector<uint8_t> pattern(uint32_t w, uint32_t h, uint32_t seed) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t((i * 7 + seed * 13 + i / (w * 3) * 5) & 0xFF);
  return rgb;
}

struct Job {
  uint32_t w, h;
  int quality;
};

// The bytes of each job, each encoded on a thread of its own.
std::vector<std::vector<uint8_t>> each_on_a_fresh_thread(const std::vector<Job>& jobs) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < jobs.size(); ++i) {
    std::thread([&] {
      auto r = encode_jpeg_rgb(pattern(jobs[i].w, jobs[i].h, uint32_t(i)), jobs[i].w, jobs[i].h, jobs[i].quality);
      out.push_back(r ? *r : std::vector<uint8_t>{});
    }).join();
  }
  return out;
}

// One thread encodes pictures of growing and shrinking sizes and qualities,
// with refused calls between them: it makes one compressor for all of them,
// and every picture comes out exactly as from a compressor of its own.
TEST(EncodeJpegRgb, OneCompressorPerThreadAndTheSameBytesAsAFreshOne) {
  const std::vector<Job> jobs{{64, 32, 72}, {640, 360, 72}, {16, 16, 90}, {1280, 720, 40}, {33, 17, 72}, {640, 360, 72}};
  const auto fresh = each_on_a_fresh_thread(jobs);
  int made = -1;
  std::vector<std::vector<uint8_t>> kept;
  std::thread([&] {
    const int before = g_compressors_made.load();
    for (size_t i = 0; i < jobs.size(); ++i) {
      auto r = encode_jpeg_rgb(pattern(jobs[i].w, jobs[i].h, uint32_t(i)), jobs[i].w, jobs[i].h, jobs[i].quality);
      kept.push_back(r ? *r : std::vector<uint8_t>{});
      // Refused calls leave the kept compressor and its buffer as they were.
      EXPECT_FALSE(encode_jpeg_rgb(pattern(8, 8, 0), 8, 8, 0));
      EXPECT_FALSE(encode_jpeg_rgb(pattern(8, 8, 0), 8, 9, 72));
    }
    made = g_compressors_made.load() - before;
  }).join();
  EXPECT_EQ(made, 1);
  ASSERT_EQ(kept.size(), fresh.size());
  for (size_t i = 0; i < fresh.size(); ++i) {
    EXPECT_FALSE(fresh[i].empty()) << i;
    EXPECT_EQ(kept[i], fresh[i]) << "picture " << i << ", " << jobs[i].w << "x" << jobs[i].h;
  }
}

}  // namespace
}  // namespace tamsorin
