// The decoder over real H.264 from two encoders.
#include <gtest/gtest.h>

#include "support/process.h"
#include "unit/video/h264_clip.h"
#include "video/h264_decoder.h"

using namespace tamsorin;

namespace {

// The Y value at the centre of each quadrant: red, green, blue, white.
void expect_quadrants(const I420Frame& f) {
  auto y = [&](uint64_t x, uint64_t yy) { return int(f.data[yy * f.width + x]); };
  const uint64_t qx = f.width / 4, qy = f.height / 4;
  EXPECT_NEAR(y(qx, qy), test::kRed.y, 12);
  EXPECT_NEAR(y(3 * qx, qy), test::kGreen.y, 12);
  EXPECT_NEAR(y(qx, 3 * qy), test::kBlue.y, 12);
  EXPECT_NEAR(y(3 * qx, 3 * qy), test::kWhite.y, 12);
}

// Slices in an access unit: NALs of type 1 or 5.
int slices(const test::AccessUnit& au) {
  int n = 0;
  for (size_t i = 0; i + 3 < au.data.size(); ++i)
    if (au.data[i] == 0 && au.data[i + 1] == 0 && au.data[i + 2] == 1) {
      const int type = au.data[i + 3] & 0x1f;
      n += type == 1 || type == 5;
    }
  return n;
}

int decode_all(H264Decoder& d, const test::Clip& clip, bool check) {
  (void)d.decode(clip.config);
  int pictures = 0;
  for (const auto& au : clip.frames) {
    auto r = d.decode(au.data);
    EXPECT_TRUE(r) << r.error().message();
    if (r && *r) {
      ++pictures;
      EXPECT_EQ((*r)->width, clip.width);
      EXPECT_EQ((*r)->height, clip.height);
      EXPECT_EQ((*r)->data.size(), clip.width * clip.height * 3 / 2);
      if (check) expect_quadrants(**r);
    }
  }
  return pictures;
}

}  // namespace

TEST(H264DecoderTest, DecodesOpenH264Output) {
  auto clip = test::openh264_clip(640, 480, 10);
  ASSERT_EQ(clip.frames.size(), 10u);
  ASSERT_TRUE(clip.frames[0].key);
  ASSERT_FALSE(clip.frames[1].key);
  auto d = H264Decoder::create();
  ASSERT_TRUE(d) << d.error().message();
  // Every frame gives its picture at once: nothing is held back.
  EXPECT_EQ(decode_all(**d, clip, true), 10);
}

TEST(H264DecoderTest, DecodesX264OutputWithPaddedStrides) {
  test::TempDir dir;
  // 360 lines are not a multiple of 16: the decoder crops and pads.
  auto clip = test::x264_clip(dir.path(), 640, 360, 12);
  ASSERT_TRUE(clip) << "ffmpeg with x264 is needed";
  ASSERT_FALSE(clip->config.empty());
  // Each picture travels as one access unit, with all of its slices.
  ASSERT_EQ(clip->frames.size(), 12u);
  for (const auto& au : clip->frames) EXPECT_GE(slices(au), 4);
  ASSERT_TRUE(clip->frames[0].key);
  auto d = H264Decoder::create();
  ASSERT_TRUE(d);
  EXPECT_EQ(decode_all(**d, *clip, true), 12);
}

TEST(H264DecoderTest, BadInputIsAnErrorNotACrash) {
  auto clip = test::openh264_clip(320, 240, 3);
  ASSERT_EQ(clip.frames.size(), 3u);
  struct Case {
    const char* what;
    std::vector<uint8_t> config, frame;
  };
  std::vector<uint8_t> junk(200);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 37 + 11);
  std::vector<uint8_t> cut(clip.frames[0].data.begin(), clip.frames[0].data.begin() + 40);
  const Case cases[] = {
      {"P frame without parameter sets", {}, clip.frames[1].data},
      {"key frame without parameter sets", {}, clip.frames[0].data},
  };
  for (const auto& c : cases) {
    auto d = H264Decoder::create();
    ASSERT_TRUE(d);
    if (!c.config.empty()) (void)(*d)->decode(c.config);
    auto r = (*d)->decode(c.frame);
    EXPECT_FALSE(r) << c.what;
  }
  // Junk and cut frames must come back, whatever they give.
  auto d = H264Decoder::create();
  ASSERT_TRUE(d);
  (void)(*d)->decode(clip.config);
  (void)(*d)->decode(junk);
  (void)(*d)->decode(cut);
  (void)(*d)->decode({});
}
