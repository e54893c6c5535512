// The converter between stream formats and the 16-bit conversions of the wire.
#include "audio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "audio/pcm.h"

using namespace tamsorin;

namespace {

// One call of process(): the input, the samples it must append and the state it must leave.
// position counts input frames, with 0 standing for the last frame of the block before. last_frame
// has one value for each output channel.
struct Block {
  std::vector<float> in;
  std::vector<float> out;
  double position;
  std::vector<float> last_frame;
};

// The blocks go through one converter in order, so each starts from the state the previous one
// left.
struct Sequence {
  const char* name;
  uint16_t in_channels;
  uint32_t in_rate;
  uint16_t out_channels;
  uint32_t out_rate;
  std::vector<Block> blocks;
};

const float x0 = 0.1f, x1 = 0.2f, x2 = 0.3f, x3 = 0.4f, x4 = 0.5f, x5 = 0.6f;
const float z0 = -0.1f, z1 = -0.2f, z2 = -0.3f, z3 = -0.4f;

// With unequal rates the first output comes from a silent frame before the input. From 48000 to
// 4800 Hz the step is 10: the first block gives one sample at 0 and leaves 10 - 4 = 6, the second
// gives none and leaves 6 - 4 = 2, and the third reads z1 at 2 and leaves 12 - 4 = 8. Equal rates
// leave position and last_frame at zero.
const std::vector<Sequence> kSequences = {
    {"short input does nothing", 2, 48000, 2, 44100, {{{0.5f}, {}, 0.0, {0.0f, 0.0f}}}},
    {"trailing partial frame dropped", 2, 48000, 2, 48000, {{{1, 2, 3, 4, 5}, {1, 2, 3, 4}, 0.0, {0, 0}}}},
    {"equal formats pass through",
     2,
     44100,
     2,
     44100,
     {{{0.1f, -0.2f, 0.3f, -0.4f}, {0.1f, -0.2f, 0.3f, -0.4f}, 0.0, {0, 0}}}},
    {"mono to stereo copies",
     1,
     48000,
     2,
     48000,
     {{{0.1f, 0.2f, 0.3f}, {0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f}, 0.0, {0, 0}}}},
    {"stereo to mono averages", 2, 48000, 1, 48000, {{{0.25f, 0.75f, -1.0f, 0.5f}, {0.5f, -0.25f}, 0.0, {0}}}},
    {"six channels to two keep the first two", 6, 48000, 2, 48000, {{{1, 2, 3, 4, 5, 6}, {1, 2}, 0.0, {0, 0}}}},
    {"two channels to four repeat the last", 2, 48000, 4, 48000, {{{1, 2}, {1, 2, 2, 2}, 0.0, {0, 0, 0, 0}}}},
    {"24 kHz to 48 kHz",
     1,
     24000,
     1,
     48000,
     {{{0.0f, 1.0f}, {0.0f, 0.0f, 0.0f, 0.5f}, 0.0, {1.0f}}, {{1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}, 0.0, {1.0f}}}},
    {"96 kHz to 48 kHz picks every second frame",
     1,
     96000,
     1,
     48000,
     {{{x0, x1, x2, x3, x4, x5}, {0.0f, x1, x3}, 0.0, {x5}}}},
    {"a block smaller than the step still moves on",
     1,
     48000,
     1,
     4800,
     {{{x0, x1, x2, x3}, {0.0f}, 6.0, {x3}}, {{x4, x5, x0, x1}, {}, 2.0, {x1}}, {{z0, z1, z2, z3}, {z1}, 8.0, {z3}}}},
};

TEST(Resampler, Sequences) {
  for (const auto& seq : kSequences) {
    SCOPED_TRACE(seq.name);
    Resampler r(seq.in_channels, seq.in_rate, seq.out_channels, seq.out_rate);
    for (size_t b = 0; b < seq.blocks.size(); ++b) {
      SCOPED_TRACE("block " + std::to_string(b));
      const auto& blk = seq.blocks[b];
      std::vector<float> out = {9.0f};  // output is appended, never cleared
      r.process(blk.in, out);
      // A wrong size has to end the test here, because the loop below indexes out by the expected
      // length. The extra one is the 9.0 put in beforehand.
      ASSERT_EQ(out.size(), blk.out.size() + 1);
      EXPECT_EQ(out[0], 9.0f);
      for (size_t i = 0; i < blk.out.size(); ++i) EXPECT_FLOAT_EQ(out[i + 1], blk.out[i]) << "sample " << i;
      EXPECT_DOUBLE_EQ(r.position(), blk.position);
      EXPECT_EQ(r.last_frame(), blk.last_frame);
    }
  }
}

TEST(Resampler, ChannelCountsBelowOneCountAsOne) {
  // Both zeros become mono, so two samples are two frames and pass through unchanged at the equal
  // rates.
  Resampler r(0, 48000, 0, 48000);
  EXPECT_EQ(r.in_channels(), 1u);
  EXPECT_EQ(r.out_channels(), 1u);
  std::vector<float> out;
  r.process(std::vector<float>{0.5f, 0.25f}, out);
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.25f}));
}

TEST(Resampler, ZeroRateConvertsNothingAndEnds) {
  // A step of input rate over output rate would be 0 for the first pair, which never moves on, and
  // infinite for the second. Returning at all is part of what is tested.
  for (auto [in, out_rate] : {std::pair<uint32_t, uint32_t>{0, 48000}, {48000, 0}}) {
    Resampler r(1, in, 1, out_rate);
    std::vector<float> out;
    r.process(std::vector<float>(480, 0.5f), out);
    EXPECT_TRUE(out.empty());
  }
}

// The same signal in one block or cut anywhere gives exactly the same samples.
TEST(Resampler, SplitsDoNotChangeTheOutput) {
  struct Case {
    uint16_t ic;
    uint32_t ir;
    uint16_t oc;
    uint32_t orate;
  };
  const Case cases[] = {{1, 16000, 2, 48000}, {2, 44100, 2, 48000}, {2, 48000, 1, 44100}, {6, 96000, 2, 48000},
                        {1, 8000, 1, 48000},  {2, 48000, 2, 11025}, {1, 22050, 4, 48000}, {2, 48000, 2, 48000}};
  // The fixed seed lets a failing trial come up again on the next run.
  std::mt19937 rng(1234);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ic) + "ch " + std::to_string(c.ir) + " -> " + std::to_string(c.oc) + "ch " +
                 std::to_string(c.orate));
    std::vector<float> signal(c.ic * 4801);
    for (size_t i = 0; i < signal.size(); ++i) signal[i] = std::sin(0.01f * static_cast<float>(i)) * 0.8f;
    Resampler whole(c.ic, c.ir, c.oc, c.orate);
    std::vector<float> expect;
    whole.process(signal, expect);
    for (int trial = 0; trial < 20; ++trial) {
      Resampler parts(c.ic, c.ir, c.oc, c.orate);
      std::vector<float> got;
      size_t at = 0;
      while (at < signal.size()) {
        // Whole frames only: a partial frame is dropped, not carried.
        const size_t frames = std::uniform_int_distribution<size_t>(0, 700)(rng);
        // A draw of 0 frames gives an empty block, which must change nothing. The signal is a
        // whole number of frames, so the shortened last block ends on a frame boundary too.
        const size_t n = std::min(frames * c.ic, signal.size() - at);
        parts.process(std::span<const float>(signal.data() + at, n), got);
        at += n;
      }
      // The floats must be equal to the bit, not just close, so the position carried between
      // blocks may not round differently from that of one long run.
      ASSERT_EQ(got, expect) << "trial " << trial;
    }
  }
}

TEST(Pcm, SixteenBitBytesToFloat) {
  // The low byte comes first: 00 80 is -32768 and gives -1.0, FF 7F is 32767 and gives 32767 /
  // 32768. The fifth byte is half a sample and is dropped.
  const std::vector<uint8_t> bytes = {0x00, 0x80, 0xFF, 0x7F, 0x01};
  EXPECT_EQ(pcm16le_to_f32(bytes), (std::vector<float>{-1.0f, 0.999969482421875f}));
  EXPECT_TRUE(pcm16le_to_f32(std::vector<uint8_t>{0x01}).empty());
  EXPECT_EQ(pcm16le_to_f32(std::vector<uint8_t>{0x01, 0x00}), (std::vector<float>{1.0f / 32768.0f}));
}

TEST(Pcm, FloatToSixteenBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x;
    int16_t playback;
    int16_t capture;
  };
  // The scale is 32767 and the fraction is cut off towards zero: 0.5 gives 16383.5 and so 16383.
  // The two functions differ only below -1.0, where playback reaches -32768 and capture stops at
  // -32767.
  const Case cases[] = {
      {1.0f, 32767, 32767}, {-1.0f, -32767, -32767}, {-1.5f, -32768, -32767}, {1.5f, 32767, 32767},
      {2.0f, 32767, 32767}, {0.5f, 16383, 16383},    {-0.5f, -16383, -16383}, {0.0f, 0, 0},
      {nan, 0, 0},          {inf, 32767, 32767},     {-inf, -32768, -32767},  {1e30f, 32767, 32767},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(playback_sample_i16(c.x), c.playback);
    EXPECT_EQ(capture_sample_i16(c.x), c.capture);
  }
}

}  // namespace
