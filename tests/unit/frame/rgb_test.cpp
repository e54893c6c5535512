/*
 * Checks the conversion of I420 pictures to packed 24-bit pixels, in both byte orders, against a
 * reference worked out pixel by pixel, and the idle picture against known geometry. The row
 * converters are called directly, the plain one and an AVX2 one where it is on offer, while
 * to_rgb24 is called on whole frames. Known colours come first, then every input value, then row
 * lengths and frame sizes, which helps to place a failure.
 */
#include "frame/rgb.h"

#include <gtest/gtest.h>

#include <array>

#include "frame/placeholder.h"
#include "frame/rgb_rows.h"
#include "frame_testing.h"

namespace tamsorin {
namespace {

using frame_detail::Rgb24Row;

// The reference in fixed point: each sum is scaled by 256, and the added 128 rounds to the nearest
// before the shift. For Y 126 with neutral chroma, 298 * 110 + 128 = 32908, which shifts down to
// 128. Luma below 16 counts as 16.
std::array<uint8_t, 3> formula(int y, int u, int v) {
  const int c = 298 * (std::max(y, 16) - 16), d = u - 128, e = v - 128;
  auto clamp = [](int x) { return uint8_t(std::clamp(x, 0, 255)); };
  return {clamp((c + 409 * e + 128) >> 8), clamp((c - 100 * d - 208 * e + 128) >> 8), clamp((c + 516 * d + 128) >> 8)};
}

// A 2 by 2 frame holds six bytes, four of luma and then one each of U and V, so its pixels share
// one colour and the first stands for all.
std::array<uint8_t, 3> convert_one(uint8_t y, uint8_t u, uint8_t v, bool bgr) {
  I420Frame f = make_frame(2, 2);
  std::fill_n(f.data.begin(), 4, y);
  f.data[4] = u;
  f.data[5] = v;
  std::vector<uint8_t> out;
  to_rgb24(f, out, bgr);
  return {out[0], out[1], out[2]};
}

TEST(ToRgb24, VideoRangeExamples) {
  struct Case {
    uint8_t y, u, v;
    std::array<uint8_t, 3> rgb;
  } cases[] = {
      {16, 128, 128, {0, 0, 0}},
      {235, 128, 128, {255, 255, 255}},
      {255, 128, 128, {255, 255, 255}},
      {0, 128, 128, {0, 0, 0}},
      {126, 128, 128, {128, 128, 128}},
      {81, 90, 240, {255, 0, 0}},  // a negative blue sum shifts to a negative number and clamps to 0
      {28, 136, 124, {8, 14, 30}},
      {150, 136, 124, {150, 156, 172}},
      {110, 136, 124, {103, 110, 126}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convert_one(c.y, c.u, c.v, false), c.rgb) << int(c.y) << "," << int(c.u) << "," << int(c.v);
    const std::array<uint8_t, 3> bgr{c.rgb[2], c.rgb[1], c.rgb[0]};
    EXPECT_EQ(convert_one(c.y, c.u, c.v, true), bgr) << int(c.y) << "," << int(c.u) << "," << int(c.v);
  }
}

std::vector<std::pair<const char*, Rgb24Row>> row_variants() {
  std::vector<std::pair<const char*, Rgb24Row>> v{{"plain", &frame_detail::rgb24_row_plain}};
  if (auto avx2 = frame_detail::rgb24_row_avx2()) v.emplace_back("avx2", avx2);
  return v;
}

TEST(ToRgb24, EveryRowVariantMatchesTheFormulaForEveryInput) {
  std::vector<uint8_t> y(256), u(128), v(128), out(256 * 3);
  for (int i = 0; i < 256; ++i) y[i] = uint8_t(i);
  for (auto [name, row] : row_variants())
    for (int cu = 0; cu < 256; ++cu)
      for (int cv = 0; cv < 256; ++cv) {
        std::fill(u.begin(), u.end(), uint8_t(cu));
        std::fill(v.begin(), v.end(), uint8_t(cv));
        // The byte order follows the parity of U + V, so both orders meet every luma value without
        // a second full pass.
        const bool bgr = (cu + cv) & 1;
        row(y.data(), u.data(), v.data(), out.data(), 256, bgr);
        for (int i = 0; i < 256; ++i) {
          auto want = formula(i, cu, cv);
          if (bgr) std::swap(want[0], want[2]);
          ASSERT_TRUE(out[3 * i] == want[0] && out[3 * i + 1] == want[1] && out[3 * i + 2] == want[2])
              << name << " Y " << i << " U " << cu << " V " << cv;
        }
      }
}

TEST(ToRgb24, RowVariantsAgreeOnMixedRowsOfAnyLength) {
  // Widths on both sides of 16 and 32 leave different remainders for a vector loop, and odd ones
  // need the chroma row rounded up: 17 pixels read 9 samples.
  for (uint64_t width : {1u, 2u, 15u, 16u, 17u, 31u, 33u, 64u, 101u, 1920u}) {
    const auto y = test::random_plane(width, 1, uint32_t(width));
    const auto u = test::random_plane((width + 1) / 2, 1, uint32_t(width + 1));
    const auto v = test::random_plane((width + 1) / 2, 1, uint32_t(width + 2));
    std::vector<uint8_t> want(width * 3 + 8, 0xAA);
    frame_detail::rgb24_row_plain(y.data(), u.data(), v.data(), want.data(), width, false);
    for (auto [name, row] : row_variants()) {
      std::vector<uint8_t> got(width * 3 + 8, 0xAA);
      row(y.data(), u.data(), v.data(), got.data(), width, false);
      EXPECT_TRUE(got == want) << name << " width " << width;  // the guard bytes stay 0xAA too
    }
  }
}

TEST(ToRgb24, WholePictureUsesTheSharedChromaSample) {
  // Every picture the program makes on its caller; a larger one on two
  // threads, one chunk each.
  const std::pair<uint64_t, uint64_t> sizes[] = {{66, 34}, {1920, 1080}, {3840, 2160}, {4096, 3072}};
  // The vector starts one byte long and is reused, so each call has to size it.
  std::vector<uint8_t> out(1, 0);
  for (auto [w, h] : sizes) {
    const I420Frame f = test::random_frame(w, h, uint32_t(11 + w));
    to_rgb24(f, out, true);
    ASSERT_EQ(out.size(), w * h * 3);
    for (uint64_t y = 0; y < h; ++y)
      for (uint64_t x = 0; x < w; ++x) {
        // Each 2 by 2 block shares one chroma sample: pixels (2, 4) and (3, 5) both read (1, 2).
        auto want = formula(test::luma_at(f, x, y), test::u_at(f, x / 2, y / 2), test::v_at(f, x / 2, y / 2));
        const uint8_t* px = &out[(y * w + x) * 3];
        ASSERT_TRUE(px[0] == want[2] && px[1] == want[1] && px[2] == want[0])
            << w << "x" << h << " at " << x << "," << y;
      }
  }
  const I420Frame f = test::random_frame(66, 34, 11);
  // A longer vector handed in again is cut to the picture.
  out.assign(100000, 7);
  to_rgb24(f, out, false);
  EXPECT_EQ(out.size(), 66u * 34 * 3);
}

TEST(PlaceholderFrame, RingAndDiscAt1280x720) {
  const I420Frame f = placeholder_frame(1280, 720);
  ASSERT_EQ(f.width, 1280u);
  ASSERT_EQ(f.height, 720u);
  auto expected_on_row_360 = [](uint64_t x) -> uint8_t {
    if (x >= 640 && x <= 670) return kIdleDiscY;
    if (x >= 717 && x <= 736) return kIdleRingY;
    return kIdleFieldY;
  };
  for (uint64_t x = 640; x < 1280; ++x) ASSERT_EQ(test::luma_at(f, x, 360), expected_on_row_360(x)) << x;
  const auto luma = y_plane(f);
  // The row check covers only the right half of one line; counts over the whole plane catch a
  // shape that is wrong elsewhere.
  EXPECT_EQ(std::count(luma.begin(), luma.end(), kIdleRingY), 11236);
  EXPECT_EQ(std::count(luma.begin(), luma.end(), kIdleDiscY), 2877);
  const auto u = u_plane(f), v = v_plane(f);
  EXPECT_EQ(std::count(u.begin(), u.end(), kIdleU), int64_t(u.size()));
  EXPECT_EQ(std::count(v.begin(), v.end(), kIdleV), int64_t(v.size()));
  // An odd width is rounded down to an even one, so each chroma sample covers two full columns.
  EXPECT_EQ(placeholder_frame(641, 361).width, 640u);
}

}  // namespace
}  // namespace tamsorin
