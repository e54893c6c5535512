/*
 * Encodes synthetic pictures as preview JPEGs and checks them from two sides. One test decodes the
 * result with TurboJPEG and compares it with the direct RGB conversion of the shrunk picture;
 * another walks the JPEG's own segments to pin its type and quantisation tables. The rest cover
 * refused input and the data URL.
 */
#include "frame/preview.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "frame/fit.h"
#include "frame/rgb.h"
#include "frame_testing.h"

namespace tamsorin {
namespace {

// The defaults stay in place when the header cannot be read, so a broken JPEG fails the size
// expectations.
struct Decoded {
  int width = 0, height = 0, subsampling = -1;
  std::vector<uint8_t> rgb;
};

Decoded decode(const std::vector<uint8_t>& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int colorspace = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &d.subsampling, &colorspace) == 0) {
    d.rgb.resize(size_t(d.width) * d.height * 3);
    tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0);
  }
  tjDestroy(h);
  return d;
}

// Smooth content, so that the lossy round trip stays close.
I420Frame gradient(uint64_t w, uint64_t h) {
  // Needs even, non-zero sizes, because the loops index with w itself. Luma stays within 16 + 199
  // + 18 = 233, and U climbs from 100 to at most 149 across each row while V is flat.
  I420Frame f = make_frame(w, h);
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t x = 0; x < w; ++x) f.data[y * w + x] = uint8_t(16 + (x * 200 / w + y * 19 / h));
  for (uint64_t i = 0; i < chroma_size(f); ++i) {
    f.data[luma_size(f) + i] = uint8_t(100 + i % (w / 2) * 50 / (w / 2));
    f.data[luma_size(f) + chroma_size(f) + i] = 150;
  }
  return f;
}

TEST(EncodePreviewJpeg, ShrinksToTheMaximumWidthAndNeverEnlarges) {
  // Heights follow the aspect and are rounded down to even: 1920 * 640 / 1080 = 1137 becomes 1136.
  struct Case {
    uint64_t w, h, max_width;
    int want_w, want_h;
  } cases[] = {{1920, 1080, 640, 640, 360},
               {2400, 1350, 1280, 1280, 720},
               {640, 360, 1280, 640, 360},
               {1080, 1920, 640, 640, 1136}};
  for (const Case& c : cases) {
    const I420Frame in = gradient(c.w, c.h);
    const auto jpeg = encode_preview_jpeg(in, c.max_width, kPreviewQuality);
    ASSERT_TRUE(jpeg.has_value());
    const Decoded d = decode(*jpeg);
    EXPECT_EQ(d.width, c.want_w);
    EXPECT_EQ(d.height, c.want_h);
    EXPECT_EQ(d.subsampling, TJSAMP_444);

    // Close to what the shrunk picture converts to.
    const I420Frame small = c.w > c.max_width ? fit_letterbox(in, c.max_width, c.want_h) : in;
    std::vector<uint8_t> want;
    to_rgb24(small, want, false);
    ASSERT_EQ(want.size(), d.rgb.size());
    double diff = 0;
    // The limit is a mean error per colour byte, since a lossy encoding cannot match exactly.
    for (size_t i = 0; i < want.size(); ++i) diff += std::abs(int(want[i]) - int(d.rgb[i]));
    EXPECT_LT(diff / double(want.size()), 2.0);
  }
}

// The first six quantisation entries in zigzag order of the luminance and the
// chrominance table: the standard's example tables scaled for quality 72
// ((entry * 56 + 50) / 100).
TEST(EncodePreviewJpeg, BaselineWithTheStandardTablesScaledForTheQuality) {
  const auto jpeg = encode_preview_jpeg(gradient(64, 32), 640, 72);
  ASSERT_TRUE(jpeg.has_value());
  const std::vector<uint8_t>& j = *jpeg;
  ASSERT_GE(j.size(), 4u);
  EXPECT_EQ(j[0], 0xFF);
  EXPECT_EQ(j[1], 0xD8);
  std::vector<std::vector<uint8_t>> tables;
  bool baseline = false, progressive = false;
  // A segment's length is big-endian and counts its own two bytes but not the marker, so the next
  // one starts 2 + len further on. The walk must stop at 0xDA, after which compressed data
  // follows.
  for (size_t i = 2; i + 4 <= j.size() && j[i] == 0xFF;) {
    const uint8_t marker = j[i + 1];
    const size_t len = size_t(j[i + 2]) << 8 | j[i + 3];
    if (marker == 0xC0) baseline = true;
    if (marker == 0xC2) progressive = true;
    // One segment may hold several tables, each an id byte followed by 64 one-byte entries. The
    // six bytes after the id are kept.
    if (marker == 0xDB)
      for (size_t p = i + 4; p + 65 <= i + 2 + len; p += 65) tables.emplace_back(j.begin() + p + 1, j.begin() + p + 7);
    if (marker == 0xDA) break;
    i += 2 + len;
  }
  EXPECT_TRUE(baseline);
  EXPECT_FALSE(progressive);
  ASSERT_EQ(tables.size(), 2u);
  // For example, the first entry 16 gives (16 * 56 + 50) / 100 = 9.
  EXPECT_EQ(tables[0], (std::vector<uint8_t>{9, 6, 7, 8, 7, 6}));
  EXPECT_EQ(tables[1], (std::vector<uint8_t>{10, 10, 10, 13, 12, 13}));
}

TEST(EncodePreviewJpeg, NothingWhenThereIsNothingToEncode) {
  EXPECT_FALSE(encode_preview_jpeg(I420Frame{}, 640, 72).has_value());
  EXPECT_FALSE(encode_preview_jpeg(gradient(64, 32), 640, 0).has_value());
  EXPECT_FALSE(encode_preview_jpeg(gradient(64, 32), 640, 101).has_value());
  // A 64 x 32 picture needs 3072 bytes; with 100 it must be refused, not read past its end.
  I420Frame short_data = gradient(64, 32);
  short_data.data.resize(100);
  EXPECT_FALSE(encode_preview_jpeg(short_data, 640, 72).has_value());
}

TEST(PreviewDataUrl, Base64AfterThePrefix) {
  const std::vector<uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0};
  EXPECT_EQ(preview_data_url(jpeg), "data:image/jpeg;base64,/9j/4A==");
}

}  // namespace
}  // namespace tamsorin
