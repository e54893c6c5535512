/*
 * Checks how a picture is fitted into another size, between black bars or over a blurred, darkened
 * copy of itself. Each fit is compared sample by sample with a slow reference: fit_rectangle gives
 * the place, a nearest-neighbour stretch the inside and a separately built background the outside.
 * The later tests pin the blur, darkening and bilinear steps behind that background with worked
 * numbers.
 */
#include "frame/fit.h"

#include <gtest/gtest.h>

#include "frame/bilinear.h"
#include "frame/blur.h"
#include "frame/scale.h"
#include "frame/simd.h"
#include "frame_testing.h"

namespace tamsorin {
namespace {

// A borrowed view of one plane: the frame behind it must outlive it and keep its data vector
// unresized.
struct Plane {
  const uint8_t* p;
  uint64_t w, h;
};

// Index 0 is Y, 1 is U, 2 is V. The planes lie back to back, so V starts one chroma plane after U.
Plane plane(const I420Frame& f, int i) {
  const uint64_t cw = f.width / 2, ch = f.height / 2;
  if (i == 0) return {f.data.data(), f.width, f.height};
  return {f.data.data() + luma_size(f) + (i == 2 ? chroma_size(f) : 0), cw, ch};
}

// Checks that `out` holds `in` stretched into `r` (halved for chroma) and that
// everything outside equals `background`'s plane.
void expect_pasted(const I420Frame& in, const I420Frame& out, const FitRect& r, const I420Frame& background) {
  for (int i = 0; i < 3; ++i) {
    // Halving is exact because the rectangles are even: {438, 0, 404, 720} becomes {219, 0, 202,
    // 360} for chroma.
    const uint64_t k = i == 0 ? 1 : 2;
    const Plane s = plane(in, i), d = plane(out, i), b = plane(background, i);
    const uint64_t rx = r.x / k, ry = r.y / k, rw = r.width / k, rh = r.height / k;
    const auto want = test::naive_stretch(s.p, s.w, s.h, rw, rh);
    for (uint64_t y = 0; y < d.h; ++y)
      for (uint64_t x = 0; x < d.w; ++x) {
        const bool inside = x >= rx && x < rx + rw && y >= ry && y < ry + rh;
        const uint8_t expected = inside ? want[(y - ry) * rw + x - rx] : b.p[y * d.w + x];
        ASSERT_EQ(d.p[y * d.w + x], expected) << "plane " << i << " at " << x << "," << y;
      }
  }
}

TEST(FitRectangle, CentresOnEvenOffsets) {
  // Sizes and offsets are rounded down to even. For 1080 x 1920 in 1280 x 720 the scale is 0.375,
  // the width 405 becomes 404, and x is (1280 - 404) / 2 = 438. For the sliver, 2 * 0.025 would
  // round to 0 and is held at 2; its offset 49 becomes 48.
  struct Case {
    uint64_t sw, sh, w, h;
    FitKind kind;
    FitRect want;
  } cases[] = {
      {1920, 1080, 640, 480, FitKind::Letterbox, {0, 60, 640, 360}},
      {1080, 1920, 1280, 720, FitKind::Letterbox, {438, 0, 404, 720}},
      // 352 * (480 / 352) is just below 480 in double precision: 479, then 478.
      {352, 352, 640, 480, FitKind::Letterbox, {80, 0, 478, 478}},
      {1080, 1920, 1920, 1080, FitKind::Blurred, {656, 0, 606, 1080}},
      // A sliver: letterbox keeps 2, the blurred fit holds it between 2 and the target.
      {4000, 2, 100, 100, FitKind::Letterbox, {0, 48, 100, 2}},
      {4000, 2, 100, 100, FitKind::Blurred, {0, 48, 100, 2}},
  };
  for (const Case& c : cases) {
    const FitRect r = fit_rectangle(c.sw, c.sh, c.w, c.h, c.kind);
    EXPECT_EQ(r.x, c.want.x) << c.sw << "x" << c.sh << " in " << c.w << "x" << c.h;
    EXPECT_EQ(r.y, c.want.y) << c.sw << "x" << c.sh << " in " << c.w << "x" << c.h;
    EXPECT_EQ(r.width, c.want.width) << c.sw << "x" << c.sh << " in " << c.w << "x" << c.h;
    EXPECT_EQ(r.height, c.want.height) << c.sw << "x" << c.sh << " in " << c.w << "x" << c.h;
  }
}

TEST(FitLetterbox, PictureBetweenBlackBars) {
  struct Case {
    uint64_t sw, sh, w, h;
  } cases[] = {{1920, 1080, 640, 480}, {1080, 1920, 1280, 720}, {352, 352, 640, 480}, {64, 36, 31, 101}};
  for (const Case& c : cases) {
    const I420Frame in = test::random_frame(c.sw, c.sh, uint32_t(c.sw + c.w));
    const I420Frame out = fit_letterbox(in, c.w, c.h);
    ASSERT_EQ(out.width, even_down(c.w));
    ASSERT_EQ(out.height, even_down(c.h));
    const FitRect r = fit_rectangle(c.sw, c.sh, out.width, out.height, FitKind::Letterbox);
    expect_pasted(in, out, r, black_frame(c.w, c.h));
  }
  // 352 x 352 in 640 x 480 leaves the two bottom rows black.
  const I420Frame out = fit_letterbox(test::random_frame(352, 352, 5), 640, 480);
  // The offset (480 - 478) / 2 = 1 rounds down to 0, so both spare rows fall below the picture.
  for (uint64_t x = 0; x < 640; ++x) ASSERT_EQ(test::luma_at(out, x, 479), kBlackY);
}

TEST(FitLetterbox, OwnSizeIsACopy) {
  const I420Frame in = test::random_frame(64, 36, 6);
  EXPECT_EQ(fit_letterbox(in, 64, 36).data, in.data);
}

// The background as the blurred fit builds it, from the reference pieces.
I420Frame expected_background(const I420Frame& in, uint64_t w, uint64_t h, uint64_t bw, uint64_t bh) {
  // The order decides the exact bytes: cover the small size, blur, darken, then enlarge. Integer
  // rounding on the way means that swapping steps could change samples.
  I420Frame bg = scale_cover(in, bw, bh);
  blur_plane(y_plane(bg), bw, bh, 3);
  blur_plane(u_plane(bg), bw / 2, bh / 2, 2);
  blur_plane(v_plane(bg), bw / 2, bh / 2, 2);
  for (uint8_t& v : y_plane(bg)) v = uint8_t((std::max(int(v) - 16, 0) * 11) / 20 + 16);
  I420Frame out = make_frame(w, h);
  for (int i = 0; i < 3; ++i) {
    // bilinear_rows fills one row per call, hence the one-row span. The const_cast is allowed
    // because `out` is a mutable local.
    const Plane s = plane(bg, i), d = plane(out, i);
    for (uint64_t y = 0; y < d.h; ++y)
      bilinear_rows({s.p, s.w * s.h}, s.w, s.h, {const_cast<uint8_t*>(d.p) + y * d.w, d.w}, d.w, d.h, y);
  }
  return out;
}

TEST(FitBlurred, PictureOverItsOwnBlurredDarkenedBackground) {
  struct Case {
    // bw x bh is the small background, a fortieth of the target rounded down to even: 1080 / 40 =
    // 27 gives 26.
    uint64_t sw, sh, w, h, bw, bh;
  } cases[] = {
      {1080, 1920, 1920, 1080, 48, 26},
      {360, 640, 640, 360, 16, 8},  // 360 / 40 = 9, rounded down to even
      {1920, 1080, 640, 480, 16, 12},
      {100, 20, 330, 330, 8, 8},
  };
  for (const Case& c : cases) {
    const I420Frame in = test::random_frame(c.sw, c.sh, uint32_t(c.sw * 3 + c.h));
    const I420Frame out = fit_blurred(in, c.w, c.h);
    ASSERT_EQ(out.width, c.w);
    ASSERT_EQ(out.height, c.h);
    const FitRect r = fit_rectangle(c.sw, c.sh, c.w, c.h, FitKind::Blurred);
    expect_pasted(in, out, r, expected_background(in, c.w, c.h, c.bw, c.bh));
  }
}

TEST(FitBlurred, SameAspectIsAPlainStretch) {
  const I420Frame in = test::random_frame(1280, 720, 8);
  EXPECT_TRUE(fit_blurred(in, 1920, 1080).data == test::naive_scale(in, 1920, 1080).data);
}

TEST(BlurPlane, ThreeTapBoxWithShorterEdges) {
  // Each sample becomes the average of itself and the neighbours that exist, rounded down: {0, 90,
  // 0} gives 90 / 2 = 45 at the ends and 90 / 3 = 30 in the middle. A second pass gives 75 / 2 =
  // 37 and 120 / 3 = 40. In the 3 x 3 case both directions apply, so the corner 9 becomes 4, then
  // 2.
  struct Case {
    std::vector<uint8_t> in;
    uint64_t w, h;
    uint32_t passes;
    std::vector<uint8_t> want;
  } cases[] = {
      {{0, 90, 0}, 3, 1, 1, {45, 30, 45}},
      {{0, 90, 0}, 1, 3, 1, {45, 30, 45}},
      {{77}, 1, 1, 5, {77}},
      {{0, 90, 0}, 3, 1, 2, {37, 40, 37}},
      {{9, 0, 0, 0, 0, 0, 0, 0, 0}, 3, 3, 1, {2, 1, 0, 1, 1, 0, 0, 0, 0}},
  };
  for (auto& c : cases) {
    blur_plane(c.in, c.w, c.h, c.passes);
    EXPECT_EQ(c.in, c.want) << c.w << "x" << c.h << " passes " << c.passes;
  }
  // Zero passes change nothing, and a 4 x 1 plane is refused because the vector holds 3 samples.
  std::vector<uint8_t> untouched{1, 2, 3};
  blur_plane(untouched, 3, 1, 0);
  blur_plane(untouched, 4, 1, 1);
  EXPECT_EQ(untouched, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(DarkenLuma, TowardsVideoBlack) {
  // 11/20 of the distance above 16 is kept: 100 gives 84 * 11 / 20 = 46, plus 16 is 62.
  const std::pair<uint8_t, uint8_t> cases[] = {{0, 16}, {16, 16}, {17, 16}, {100, 62}, {235, 136}, {255, 147}};
  for (auto [in, want] : cases) EXPECT_EQ(darken_luma(in), want) << int(in);
}

TEST(Bilinear, TwoSamplesToFour) {
  // Samples align by their centres: the four outputs sit at -0.25, 0.25, 0.75 and 1.25 in source
  // steps, and the outer two are clamped to the ends.
  const std::vector<uint8_t> src{0, 100};
  std::vector<uint8_t> row(4), plane(4);
  bilinear_rows(src, 2, 1, row, 4, 1, 0);
  bilinear_scale_plane(src, 2, 1, plane, 4, 1);
  EXPECT_EQ(row, (std::vector<uint8_t>{0, 25, 75, 100}));
  EXPECT_EQ(plane, row);
}

TEST(Bilinear, WholePlaneIsBitIdenticalToTheRowFormula) {
  const std::pair<uint64_t, uint64_t> sizes[][2] = {
      {{48, 26}, {1920, 1080}}, {{24, 13}, {960, 540}}, {{8, 8}, {33, 7}}, {{1, 1}, {17, 3}},
      {{5, 9}, {2, 2}},         {{300, 200}, {47, 31}}, {{3, 2}, {100, 1}}};
  for (const auto& s : sizes) {
    const auto [sw, sh] = s[0];
    const auto [dw, dh] = s[1];
    const auto src = test::random_plane(sw, sh, uint32_t(sw * dw));
    std::vector<uint8_t> want(dw * dh);
    for (uint64_t y = 0; y < dh; ++y) bilinear_rows(src, sw, sh, std::span(want).subspan(y * dw, dw), dw, dh, y);
    for (auto simd : frame_detail::available_simd()) {
      std::vector<uint8_t> fast(dw * dh);
      frame_detail::bilinear_scale_plane_using(simd, src, sw, sh, fast, dw, dh);
      EXPECT_TRUE(fast == want) << frame_detail::simd_name(simd) << " " << sw << "x" << sh << " -> " << dw << "x" << dh;
    }
  }
}

}  // namespace
}  // namespace tamsorin
