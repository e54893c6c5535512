/*
 * Checks turning, mirroring and flipping of planes and whole frames. naive_rotate is the
 * reference, computing for each output pixel the source pixel it comes from; the small
 * hand-written examples pin the same rule on rotate_frame. Each available SIMD variant is then
 * compared with the reference over many sizes, and the last test confirms that a frame's three
 * planes are turned alike.
 */
#include "frame/rotate.h"

#include <gtest/gtest.h>

#include <random>

#include "frame/simd.h"
#include "frame_testing.h"

namespace tamsorin {
namespace {

// The orientation rule pixel by pixel: turn clockwise, then mirror, then flip.
std::vector<uint8_t> naive_rotate(const std::vector<uint8_t>& src, uint64_t sw, uint64_t sh, uint32_t angle,
                                  bool mirror, bool flip) {
  // Whole turns drop out, so 450 acts as 90.
  const uint32_t a = angle % 360;
  const bool quarter = a == 90 || a == 270;
  const uint64_t dw = quarter ? sh : sw, dh = quarter ? sw : sh;
  std::vector<uint8_t> out(sw * sh);
  for (uint64_t y = 0; y < dh; ++y)
    for (uint64_t x = 0; x < dw; ++x) {
      // Works backwards from the output: flip and mirror, applied last, are undone first. That
      // leaves (u, t) as the position in the picture that has only been turned.
      const uint64_t t = flip ? dh - 1 - y : y, u = mirror ? dw - 1 - x : x;
      uint64_t row, col;
      switch (a) {
        case 90:
          // The source's bottom-left corner lands at the top left: in the 4 x 2 example, u = t = 0
          // reads row 1, column 0, which is 5.
          row = sh - 1 - u, col = t;
          break;
        case 180:
          row = sh - 1 - t, col = sw - 1 - u;
          break;
        case 270:
          row = u, col = sw - 1 - t;
          break;
        // Angles that are no multiple of 90 turn nothing, but mirror and flip still apply, as in
        // the 45-degree mirror example.
        default:
          row = t, col = u;
      }
      out[y * dw + x] = src[row * sw + col];
    }
  return out;
}

I420Frame four_by_two() {
  I420Frame f = make_frame(4, 2);
  const uint8_t y[] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::copy(std::begin(y), std::end(y), f.data.begin());
  f.data[8] = 20, f.data[9] = 21, f.data[10] = 30, f.data[11] = 31;
  return f;
}

TEST(RotateFrame, SmallExamples) {
  struct Case {
    // Mirroring acts on the turned picture: 90 degrees gives rows 5 1, 6 2, 7 3, 8 4, and the
    // mirror makes them 1 5, 2 6, 3 7, 4 8.
    uint32_t angle;
    bool mirror, flip;
    uint64_t w, h;
    std::vector<uint8_t> luma;
  } cases[] = {
      {90, false, false, 2, 4, {5, 1, 6, 2, 7, 3, 8, 4}},  {270, false, false, 2, 4, {4, 8, 3, 7, 2, 6, 1, 5}},
      {180, false, false, 4, 2, {8, 7, 6, 5, 4, 3, 2, 1}}, {0, true, false, 4, 2, {4, 3, 2, 1, 8, 7, 6, 5}},
      {0, false, true, 4, 2, {5, 6, 7, 8, 1, 2, 3, 4}},    {90, true, false, 2, 4, {1, 5, 2, 6, 3, 7, 4, 8}},
      {450, false, false, 2, 4, {5, 1, 6, 2, 7, 3, 8, 4}}, {45, true, false, 4, 2, {4, 3, 2, 1, 8, 7, 6, 5}},
      {45, false, false, 4, 2, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    const I420Frame out = rotate_frame(four_by_two(), c.angle, c.mirror, c.flip);
    ASSERT_EQ(out.width, c.w) << c.angle;
    ASSERT_EQ(out.height, c.h) << c.angle;
    EXPECT_EQ(std::vector<uint8_t>(out.data.begin(), out.data.begin() + 8), c.luma)
        << c.angle << " mirror " << c.mirror << " flip " << c.flip;
  }
}

TEST(RotateFrame, NoChangeHandsBackTheSamePicture) {
  for (uint32_t angle : {0u, 360u, 720u}) {
    I420Frame in = four_by_two();
    // The address is noted before the move, because an unchanged picture must come back in the
    // very same buffer and not merely with equal content.
    const uint8_t* storage = in.data.data();
    const I420Frame out = rotate_frame(std::move(in), angle, false, false);
    EXPECT_EQ(out.data.data(), storage) << angle;
  }
  // An angle that turns nothing still copies.
  I420Frame in = four_by_two();
  const uint8_t* storage = in.data.data();
  EXPECT_NE(rotate_frame(std::move(in), 45, false, false).data.data(), storage);
}

TEST(RotatePlane, MatchesReferenceForOddSizesEveryAngleMirrorAndFlip) {
  // Sizes off the 16- and 32-pixel grid reach every partial tile and block.
  const std::pair<uint64_t, uint64_t> sizes[] = {{1, 1},   {1, 37},  {37, 1},   {15, 17},   {16, 16},   {31, 33},
                                                 {32, 32}, {47, 90}, {100, 61}, {300, 500}, {1000, 600}};
  std::mt19937 rng(7);
  std::vector<std::pair<uint64_t, uint64_t>> all(std::begin(sizes), std::end(sizes));
  for (int i = 0; i < 12; ++i) all.emplace_back(1 + rng() % 200, 1 + rng() % 200);
  for (auto [w, h] : all) {
    const auto src = test::random_plane(w, h, uint32_t(w * 1000 + h));
    for (uint32_t angle : {0u, 90u, 180u, 270u})
      for (int m = 0; m < 4; ++m) {
        // The two low bits of m run through the four combinations of mirror and flip.
        const bool mirror = m & 1, flip = m & 2;
        const auto want = naive_rotate(src, w, h, angle, mirror, flip);
        for (auto simd : frame_detail::available_simd()) {
          std::vector<uint8_t> dst(w * h, 0);
          frame_detail::rotate_plane_using(simd, src, w, h, dst, angle, mirror, flip);
          ASSERT_TRUE(dst == want) << frame_detail::simd_name(simd) << " " << w << "x" << h << " angle " << angle
                                   << " mirror " << mirror << " flip " << flip;
        }
      }
  }
}

TEST(RotateFrame, TurnsAllThreePlanes) {
  // Chroma is 35 x 19 here, so odd-sided planes pass through the frame path as well. Y takes 2660
  // bytes and U 665, which puts V at offset 3325.
  const I420Frame in = test::random_frame(70, 38, 9);
  for (uint32_t angle : {90u, 180u, 270u}) {
    const I420Frame out = rotate_frame(in, angle, true, false);
    const bool quarter = angle != 180;
    ASSERT_EQ(out.width, quarter ? 38u : 70u);
    const std::vector<uint8_t> y(in.data.begin(), in.data.begin() + 70 * 38);
    const std::vector<uint8_t> u(in.data.begin() + 70 * 38, in.data.begin() + 70 * 38 + 35 * 19);
    const std::vector<uint8_t> v(in.data.begin() + 70 * 38 + 35 * 19, in.data.end());
    // Each plane is turned with its own dimensions, and the results are joined in the frame's
    // order Y, U, V for one comparison.
    auto want = naive_rotate(y, 70, 38, angle, true, false);
    const auto wu = naive_rotate(u, 35, 19, angle, true, false);
    const auto wv = naive_rotate(v, 35, 19, angle, true, false);
    want.insert(want.end(), wu.begin(), wu.end());
    want.insert(want.end(), wv.begin(), wv.end());
    EXPECT_TRUE(std::equal(out.data.begin(), out.data.end(), want.begin(), want.end())) << angle;
  }
}

}  // namespace
}  // namespace tamsorin
