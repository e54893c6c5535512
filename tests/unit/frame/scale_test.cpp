/*
 * Checks how frames are built from separate planes, stretched, cropped and cut to cover a target.
 * Stretches must equal the per-pixel nearest-neighbour reference to the byte, in the public calls
 * and in each available SIMD variant. Filler bytes around sources and destinations reveal reads or
 * writes outside the intended area. The cover test builds its reference from crop_frame, so it
 * relies on the crop tests before it.
 */
#include "frame/scale.h"

#include <gtest/gtest.h>

#include "frame/simd.h"
#include "frame_testing.h"

namespace tamsorin {
namespace {

using test::pattern_frame;
using test::random_frame;

TEST(FromPlanes, SkipsOddEdgesAndStridePadding) {
  // The size is odd on purpose: 1281 x 721 must come out as 1280 x 720, while the chroma planes
  // hold (721 + 1) / 2 = 361 rows. Picture samples stay below 200 and all the rest is 255, so a
  // stray byte is recognisable.
  const uint64_t w = 1281, h = 721, ys = 1344, cs = 672;
  std::vector<uint8_t> y(ys * h), u(cs * 361), v(cs * 361);
  for (uint64_t r = 0; r < h; ++r)
    for (uint64_t c = 0; c < ys; ++c) y[r * ys + c] = c < 1280 && r < 720 ? uint8_t((r * 7 + c) % 200) : 255;
  for (uint64_t r = 0; r < 361; ++r)
    for (uint64_t c = 0; c < cs; ++c) {
      const bool inside = c < 640 && r < 360;
      u[r * cs + c] = inside ? uint8_t((r + c) % 200) : 255;
      v[r * cs + c] = inside ? uint8_t((r * 3 + c) % 200) : 255;
    }
  const I420Frame f = from_planes(w, h, y, u, v, ys, cs, cs);
  ASSERT_EQ(f.width, 1280u);
  ASSERT_EQ(f.height, 720u);
  ASSERT_EQ(f.data.size(), 1280u * 720 * 3 / 2);
  for (uint64_t r = 0; r < 720; r += 37)
    for (uint64_t c = 0; c < 1280; c += 13) ASSERT_EQ(test::luma_at(f, c, r), (r * 7 + c) % 200);
  for (uint64_t r = 0; r < 360; r += 11)
    for (uint64_t c = 0; c < 640; c += 7) {
      ASSERT_EQ(test::u_at(f, c, r), (r + c) % 200);
      ASSERT_EQ(test::v_at(f, c, r), (r * 3 + c) % 200);
    }
  // No padding byte (255) got in.
  EXPECT_EQ(std::count(f.data.begin(), f.data.end(), 255), 0);
}

TEST(FromPlanes, PlanesShorterThanTheirStridesGiveNoPixels) {
  std::vector<uint8_t> y(64 * 4), u(32 * 2), v(32 * 2);
  // In order: Y is one byte short of 4 * 64 = 256; U would need 2 * 33 = 66 bytes but has 64; the
  // V stride 16 is below the chroma width 32; the Y stride 8 is below the width 64.
  struct Case {
    uint64_t ys, us, vs, y_len;
  } cases[] = {{64, 32, 32, 64 * 3 + 63}, {64, 33, 32, 64 * 4}, {64, 32, 16, 64 * 4}, {8, 32, 32, 64 * 4}};
  for (const Case& c : cases) {
    const I420Frame f = from_planes(64, 4, std::span(y).first(c.y_len), u, v, c.ys, c.us, c.vs);
    EXPECT_FALSE(has_pixels(f)) << c.ys << " " << c.us << " " << c.vs;
  }
  // The same planes with fitting strides are accepted, so the refusals above come from the changed
  // values.
  EXPECT_TRUE(has_pixels(from_planes(64, 4, y, u, v, 64, 32, 32)));
}

TEST(ScaleIndexTable, NearestSourceIndexPerDestination) {
  // Entry i is i * source / destination, rounded down. From 4 to 6, index 4 gives 16 / 6 = 2 and
  // index 5 gives 20 / 6 = 3.
  EXPECT_EQ(scale_index_table(4, 6), (std::vector<uint64_t>{0, 0, 1, 2, 2, 3}));
  EXPECT_EQ(scale_index_table(6, 3), (std::vector<uint64_t>{0, 2, 4}));
  EXPECT_EQ(scale_index_table(5, 5), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(scale_index_table(5, 0).empty());
}

TEST(ScalePlaneInto, WritesOnlyTheRectangle) {
  const auto src = test::random_plane(7, 5, 1);
  // The 11 x 8 rectangle covers columns 3 to 13 and rows 2 to 9 of a 20 x 12 plane; the 9s around
  // it must survive.
  std::vector<uint8_t> dst(20 * 12, 9);
  scale_plane_into(src, 7, 5, dst, 20, 3, 2, 11, 8);
  const auto expected = test::naive_stretch(src.data(), 7, 5, 11, 8);
  for (uint64_t y = 0; y < 12; ++y)
    for (uint64_t x = 0; x < 20; ++x) {
      const bool inside = x >= 3 && x < 14 && y >= 2 && y < 10;
      ASSERT_EQ(dst[y * 20 + x], inside ? expected[(y - 2) * 11 + x - 3] : 9) << x << "," << y;
    }
}

TEST(ScalePlaneInto, EveryVariantMatchesTheReference) {
  struct Case {
    uint64_t sw, sh, rw, rh;
  } cases[] = {{1920, 1080, 1280, 720}, {640, 360, 1280, 720}, {1920, 1080, 100, 40}, {194, 50, 66, 50},
               {50, 10, 1000, 10},      {66, 4, 62, 4},        {33, 7, 17, 9},        {3, 3, 48, 5}};
  for (const Case& c : cases) {
    const auto src = test::random_plane(c.sw, c.sh, uint32_t(c.sw + c.rw));
    // The five extra columns leave a margin of 3 on the left and 2 on the right, and the two extra
    // rows one above and one below, so a variant that writes too far is caught on each side.
    const uint64_t stride = c.rw + 5;
    const auto stretched = test::naive_stretch(src.data(), c.sw, c.sh, c.rw, c.rh);
    std::vector<uint8_t> want(stride * (c.rh + 2), 9);
    for (uint64_t y = 0; y < c.rh; ++y) std::copy_n(&stretched[y * c.rw], c.rw, &want[(y + 1) * stride + 3]);
    for (auto simd : frame_detail::available_simd()) {
      std::vector<uint8_t> dst(want.size(), 9);
      frame_detail::scale_plane_into_using(simd, src, c.sw, c.sh, dst, stride, 3, 1, c.rw, c.rh);
      EXPECT_TRUE(dst == want) << frame_detail::simd_name(simd) << " " << c.sw << "x" << c.sh << " -> " << c.rw << "x"
                               << c.rh;
    }
  }
}

TEST(ScalePlaneInto, RefusedCallsLeaveTheDestinationUntouched) {
  const auto src = test::random_plane(8, 8, 2);
  // The destination is 10 x 10, so x = 6 with width 5 ends at 11. In the overflow cases, 2^64 - 3
  // plus 5 wraps to 2, which a bounds check on the plain sum would let through.
  struct Case {
    const char* what;
    uint64_t stride, x, y, rw, rh, sw, sh;
  } cases[] = {
      {"zero width", 10, 0, 0, 0, 5, 8, 8},
      {"zero height", 10, 0, 0, 5, 0, 8, 8},
      {"zero stride", 0, 0, 0, 5, 5, 8, 8},
      {"past the right edge", 10, 6, 0, 5, 5, 8, 8},
      {"past the bottom", 10, 0, 6, 5, 5, 8, 8},
      {"source larger than its plane", 10, 0, 0, 5, 5, 9, 8},
      {"zero source", 10, 0, 0, 5, 5, 0, 8},
      {"offset overflowing", 10, ~uint64_t(0) - 2, 0, 5, 5, 8, 8},
      {"rows overflowing", 10, 0, ~uint64_t(0) - 2, 5, 5, 8, 8},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> dst(100, 9);
    scale_plane_into(src, c.sw, c.sh, dst, c.stride, c.x, c.y, c.rw, c.rh);
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 9), 100) << c.what;
  }
}

TEST(ScaleExact, MatchesPerPixelReference) {
  struct Case {
    uint64_t sw, sh, w, h;
  } cases[] = {{640, 360, 1281, 721},
               {1920, 1080, 1280, 720},
               {1280, 720, 1920, 1080},
               {10, 6, 4, 30},
               {2, 2, 18, 2},
               {34, 18, 34, 2},
               // runs of 16 whose sources spread wider than 32 bytes, odd ratios, runs near the row end
               {1920, 1080, 100, 40},
               {194, 50, 66, 50},
               {50, 10, 1000, 10},
               {66, 4, 62, 4}};
  for (const Case& c : cases) {
    const I420Frame in = random_frame(c.sw, c.sh, uint32_t(c.sw + c.h));
    const I420Frame out = scale_exact(in, c.w, c.h);
    const I420Frame want = test::naive_scale(in, c.w, c.h);
    ASSERT_EQ(out.width, want.width);
    ASSERT_EQ(out.height, want.height);
    EXPECT_TRUE(out.data == want.data) << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h;
  }
  // Odd requests are rounded down to even, here in the width.
  EXPECT_EQ(scale_exact(random_frame(640, 360, 3), 1281, 721).width, 1280u);
}

TEST(ScaleExact, OwnSizeIsAnEqualCopy) {
  const I420Frame in = random_frame(64, 32, 4);
  const I420Frame out = scale_exact(in, 64, 32);
  EXPECT_EQ(out.data, in.data);
  // Even when nothing is scaled, the result must have storage of its own.
  EXPECT_NE(out.data.data(), in.data.data());
}

TEST(CropFrame, EvenAlignedRectangle) {
  const I420Frame in = pattern_frame(1920, 1080);
  // Offsets and sizes are rounded down to even, so the crop starts at 656, 2 and measures 100 x
  // 50. Chroma then starts at exactly half, 328, 1.
  const I420Frame out = crop_frame(in, 657, 3, 101, 51);
  ASSERT_EQ(out.width, 100u);
  ASSERT_EQ(out.height, 50u);
  for (uint64_t y = 0; y < 50; ++y)
    for (uint64_t x = 0; x < 100; ++x) ASSERT_EQ(test::luma_at(out, x, y), test::luma_at(in, 656 + x, 2 + y));
  for (uint64_t y = 0; y < 25; ++y)
    for (uint64_t x = 0; x < 50; ++x) {
      ASSERT_EQ(test::u_at(out, x, y), test::u_at(in, 328 + x, 1 + y));
      ASSERT_EQ(test::v_at(out, x, y), test::v_at(in, 328 + x, 1 + y));
    }
}

TEST(CropFrame, SizesAndEdges) {
  const I420Frame in = pattern_frame(40, 20);
  // An offset past the edge is pulled back until 2 samples fit: 500 becomes 40 - 2 = 38 across and
  // 20 - 2 = 18 down. Sizes are then cut to what remains, so width 100 at x = 10 becomes 30.
  struct Case {
    uint64_t x, y, w, h, want_w, want_h, want_x, want_y;
  } cases[] = {
      {4, 4, 0, 1, 2, 2, 4, 4},        // sizes below 2 become 2
      {10, 2, 100, 6, 30, 6, 10, 2},   // cut to the right edge
      {1, 1, 40, 20, 40, 20, 0, 0},    // the whole picture: a copy
      {38, 18, 9, 9, 2, 2, 38, 18},    // the last 2 x 2
      {500, 500, 4, 4, 2, 2, 38, 18},  // an offset past the edge is pulled back inside
  };
  for (const Case& c : cases) {
    const I420Frame out = crop_frame(in, c.x, c.y, c.w, c.h);
    ASSERT_EQ(out.width, c.want_w) << c.x << "," << c.y;
    ASSERT_EQ(out.height, c.want_h) << c.x << "," << c.y;
    for (uint64_t y = 0; y < out.height; ++y)
      for (uint64_t x = 0; x < out.width; ++x)
        ASSERT_EQ(test::luma_at(out, x, y), test::luma_at(in, c.want_x + x, c.want_y + y));
    for (uint64_t y = 0; y < out.height / 2; ++y)
      for (uint64_t x = 0; x < out.width / 2; ++x)
        ASSERT_EQ(test::v_at(out, x, y), test::v_at(in, c.want_x / 2 + x, c.want_y / 2 + y));
  }
}

TEST(ScaleCover, CropsTheCentreAtTheTargetAspect) {
  // cx, cy, cw and ch are the expected crop. For 1080 x 1920 to 48 x 26 the height is 1080 * 26 /
  // 48 = 585, rounded to 584. The offset matches centring the unrounded height: (1920 - 585) / 2 =
  // 667, rounded to 666; using 584 would give 668.
  struct Case {
    uint64_t sw, sh, w, h, cx, cy, cw, ch;
  } cases[] = {
      {1920, 1080, 1280, 720, 0, 0, 1920, 1080},  // same aspect: a plain stretch
      {1080, 1920, 1920, 1080, 0, 656, 1080, 606},  {1440, 1080, 1920, 1080, 0, 134, 1440, 810},
      {1920, 1080, 1080, 1080, 420, 0, 1080, 1080}, {1080, 1920, 48, 26, 0, 666, 1080, 584},
  };
  for (const Case& c : cases) {
    const I420Frame in = random_frame(c.sw, c.sh, uint32_t(c.sw ^ c.w));
    const I420Frame out = scale_cover(in, c.w, c.h);
    const I420Frame want = test::naive_scale(crop_frame(in, c.cx, c.cy, c.cw, c.ch), c.w, c.h);
    ASSERT_EQ(out.width, c.w);
    ASSERT_EQ(out.height, c.h);
    EXPECT_TRUE(out.data == want.data) << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace tamsorin
