// Pictures without pixels (a decoder can hand over one narrower than 2) and
// targets below 2 x 2: no operation may read or write outside a plane. Run under
// AddressSanitizer this is the real check; the results must be empty or black.
#include <gtest/gtest.h>

#include "frame/fit.h"
#include "frame/placeholder.h"
#include "frame/preview.h"
#include "frame/rgb.h"
#include "frame/rotate.h"
#include "frame/scale.h"
#include "frame_testing.h"

namespace tamsorin {
namespace {

// Luma is checked by counting black bytes, chroma by scanning from luma_size to the end of the
// data. A frame without data passes as well, since zero equals zero and all_of is true for an
// empty range, so a caller that needs a full black picture must check the size too.
bool all_black(const I420Frame& f) {
  const auto y = y_plane(f);
  if (std::count(y.begin(), y.end(), kBlackY) != int64_t(y.size())) return false;
  return std::all_of(f.data.begin() + luma_size(f), f.data.end(), [](uint8_t b) { return b == kBlackUV; });
}

// A 2 x 2 picture needs 4 + 1 + 1 = 6 bytes and gets 3 here; 64 x 64 needs 6144 and gets 100. The
// 3 x 2 entry has the 9 bytes that 3 * 2 * 3 / 2 asks for, so only its odd width can rule it out.
std::vector<I420Frame> frames_without_pixels() {
  std::vector<I420Frame> v;
  v.push_back(I420Frame{});
  v.push_back(I420Frame{PictureBytes(1, 50), 1, 1});
  v.push_back(I420Frame{PictureBytes(3, 50), 2, 2});      // data too short
  v.push_back(I420Frame{PictureBytes(9, 50), 3, 2});      // odd width
  v.push_back(I420Frame{PictureBytes(0), 0, 720});        // from_planes of a 1-pixel-wide picture
  v.push_back(I420Frame{PictureBytes(100, 50), 64, 64});  // data far too short
  return v;
}

TEST(FramesWithoutPixels, EveryOperationGivesAnEmptyOrBlackResult) {
  for (const I420Frame& f : frames_without_pixels()) {
    SCOPED_TRACE(testing::Message() << f.width << "x" << f.height << " with " << f.data.size() << " bytes");
    EXPECT_FALSE(has_pixels(f));
    EXPECT_TRUE(all_black(scale_exact(f, 64, 36)));
    EXPECT_TRUE(all_black(scale_cover(f, 64, 36)));
    EXPECT_TRUE(all_black(fit_letterbox(f, 64, 36)));
    EXPECT_TRUE(all_black(fit_blurred(f, 64, 36)));
    // all_black would accept an empty frame, so the size shows that a whole picture came back: 64
    // * 36 * 3 / 2 = 3456 bytes.
    EXPECT_EQ(fit_letterbox(f, 64, 36).data.size(), 64u * 36 * 3 / 2);
    EXPECT_TRUE(crop_frame(f, 0, 0, 10, 10).data.empty());
    for (uint32_t angle : {90u, 180u, 270u}) EXPECT_TRUE(rotate_frame(f, angle, true, true).data.empty());
    // Ten bytes are put in beforehand, so an empty vector afterwards proves that the old contents
    // were cleared.
    std::vector<uint8_t> rgb(10, 1);
    to_rgb24(f, rgb, false);
    EXPECT_TRUE(rgb.empty());
    EXPECT_FALSE(encode_preview_jpeg(f, 640, 72).has_value());
  }
}

TEST(TargetsBelowTwoByTwo, GivePicturesWithoutPixels) {
  const I420Frame f = test::random_frame(64, 36, 1);
  // One side below 2 is enough to leave no data, even with 100 on the other side.
  const std::pair<uint64_t, uint64_t> targets[] = {{0, 0}, {1, 1}, {1, 100}, {100, 1}, {0, 36}};
  for (auto [w, h] : targets) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    for (const I420Frame& out : {scale_exact(f, w, h), scale_cover(f, w, h), fit_letterbox(f, w, h),
                                 fit_blurred(f, w, h), placeholder_frame(w, h)}) {
      EXPECT_EQ(out.width, even_down(w));
      EXPECT_EQ(out.height, even_down(h));
      EXPECT_TRUE(out.data.empty());
    }
  }
  EXPECT_FALSE(encode_preview_jpeg(f, 0, 72).has_value());
  EXPECT_FALSE(encode_preview_jpeg(f, 1, 72).has_value());
}

TEST(TwoByTwo, IsTheSmallestPictureAndWorksEverywhere) {
  const I420Frame f = test::random_frame(2, 2, 3);
  EXPECT_TRUE(has_pixels(f));
  EXPECT_EQ(scale_exact(f, 6, 4).width, 6u);
  EXPECT_EQ(fit_blurred(f, 2, 4).height, 4u);
  EXPECT_EQ(fit_blurred(f, 1920, 1080).width, 1920u);
  // Four luma bytes and one byte for each chroma plane make 6, and a quarter turn of a square
  // keeps that size.
  EXPECT_EQ(rotate_frame(f, 90, true, true).data.size(), 6u);
  EXPECT_TRUE(encode_preview_jpeg(f, 640, 72).has_value());
}

}  // namespace
}  // namespace tamsorin
