// The pieces between the wire and the device streams that need no server: the
// microphone ring, the speaker's chunking, the cable's name and the
// microphone formats the phone may ask for.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/cable.h"
#include "audio/pcm.h"
#include "audio/speaker_capture.h"
#include "audio/virtual_mic.h"

using namespace tamsorin;

namespace {

// Pushes hand-made samples through both directions of sound and checks exact values. Towards the
// PC, VirtualMic converts the phone's 16-bit bytes and appends floats to a SampleRing, which the
// device side drains with fill. Towards the phone, CaptureState turns device samples into 48 kHz
// stereo 16-bit bytes and hands full chunks to a sink. The ramp built here rises by 0.0001 a
// sample, so a value tells which sample survived when the ring drops old ones.
std::vector<float> ramp(size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i) * 1e-4f;
  return v;
}

TEST(SampleRing, CapIsEightyMillisecondsAtWholeKilohertz) {
  EXPECT_EQ(SampleRing(48000, 2).cap(), 7680u);
  // The rate is cut to whole kilohertz first: 44 * 80 * 2 = 7040, where 44.1 would give 7056.
  EXPECT_EQ(SampleRing(44100, 2).cap(), 7040u);
  EXPECT_EQ(SampleRing(16000, 1).cap(), 1280u);
}

TEST(SampleRing, KeepsOnlyTheNewestSamples) {
  SampleRing ring(48000, 2);
  const auto first = ramp(19200);  // 200 ms of stereo at once
  ring.append(first);
  EXPECT_EQ(ring.size(), 7680u);
  std::vector<float> out(7680);
  ring.fill(std::span<float>(out));
  // Of 19200 samples the oldest 11520 are dropped, so the first one read is number 11520.
  EXPECT_EQ(out.front(), first[19200 - 7680]);
  EXPECT_EQ(out.back(), first.back());

  // Small pushes trim from the front as well.
  for (int i = 0; i < 100; ++i) ring.append(ramp(960, static_cast<float>(i)));
  // The fill above emptied the ring, so eight pushes of 960 fill it again and the other 92 each
  // drop the oldest 960. What stays is the ramps from 92 to 99.
  EXPECT_EQ(ring.size(), 7680u);
  ring.fill(std::span<float>(out));
  EXPECT_EQ(out.back(), ramp(960, 99.0f).back());
}

TEST(SampleRing, DryRingGivesSilenceAfterWhatItHeld) {
  SampleRing ring(48000, 2);
  // Filled with sevens so that samples left unwritten would show.
  std::vector<float> f(8, 7.0f);
  ring.fill(std::span<float>(f));
  EXPECT_EQ(f, std::vector<float>(8, 0.0f));

  ring.append(std::vector<float>{0.5f, -0.5f, 1.0f});
  std::vector<int16_t> s(6, 7);
  ring.fill(std::span<int16_t>(s));
  // 0.5 * 32767 is 16383.5, cut towards zero to 16383. The three samples asked for beyond the held
  // ones become zeros.
  EXPECT_EQ(s, (std::vector<int16_t>{16383, -16383, 32767, 0, 0, 0}));
  EXPECT_EQ(ring.size(), 0u);
}

TEST(SampleRing, SixteenBitFillLimitsAndZeroesNaN) {
  SampleRing ring(48000, 2);
  ring.append(std::vector<float>{1.0f, -1.0f, -1.5f, 2.0f, 0.5f, NAN});
  std::vector<int16_t> s(6);
  ring.fill(std::span<int16_t>(s));
  // Limiting comes after scaling here: -1.0 gives -32767, while -1.5 runs past the range and stops
  // at -32768.
  EXPECT_EQ(s, (std::vector<int16_t>{32767, -32767, -32768, 32767, 16383, 0}));
}

TEST(MicFormat, RatesAndChannelsThePhoneMayAskFor) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    const char* error;  // nullptr: accepted
  };
  // Includes both limits of the rate and the values just outside them, and 8 channels against 9.
  const Case cases[] = {
      {48000, 1, nullptr},
      {8000, 2, nullptr},
      {192000, 8, nullptr},
      {0, 1, "the microphone's sample rate of 0 Hz is not supported (8000 to 192000 Hz)"},
      {1, 1, "the microphone's sample rate of 1 Hz is not supported (8000 to 192000 Hz)"},
      {7999, 1, "the microphone's sample rate of 7999 Hz is not supported (8000 to 192000 Hz)"},
      {192001, 1, "the microphone's sample rate of 192001 Hz is not supported (8000 to 192000 Hz)"},
      {48000, 9, "the microphone's 9 channels are not supported (at most 8)"},
      {48000, 65535, "the microphone's 65535 channels are not supported (at most 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch");
    auto s = check_mic_format(c.rate, c.channels);
    if (c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
      // The check comes before any server is asked.
      auto m = start_virtual_mic(c.rate, c.channels);
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), c.error);
    } else {
      EXPECT_TRUE(s);
    }
  }
}

// Little-endian bytes of the samples. The cast to unsigned comes before the shift so that negative
// values split plainly: -16383 is 0xC001 and gives 01 C0.
std::vector<uint8_t> le16(std::initializer_list<int16_t> v) {
  std::vector<uint8_t> out;
  for (int16_t s : v) {
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xFF));
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  return out;
}

// Keeps the chunks a sink receives. The sink points back at this object, so it has to outlive the
// CaptureState that calls it.
struct Collect {
  std::vector<std::vector<uint8_t>> chunks;
  SpeakerSink sink() {
    return [this](std::vector<uint8_t> c) { chunks.push_back(std::move(c)); };
  }
};

TEST(CaptureState, CutsExactChunksAndKeepsTheRest) {
  Collect got;
  CaptureState st(2, 48000, got.sink());
  st.push(std::span<const float>(std::vector<float>(500, 0.25f)));  // 1,000 bytes
  EXPECT_TRUE(got.chunks.empty());
  EXPECT_EQ(st.pending_bytes(), 1000u);
  // 1000 + 920 bytes make exactly one chunk of 1920, which is 480 stereo frames or 10 ms at 48
  // kHz.
  st.push(std::span<const float>(std::vector<float>(460, 0.25f)));  // 920 more
  ASSERT_EQ(got.chunks.size(), 1u);
  EXPECT_EQ(st.pending_bytes(), 0u);

  Collect more;
  CaptureState big(2, 48000, more.sink());
  big.push(std::span<const float>(std::vector<float>(2500, 0.5f)));  // 5,000 bytes
  ASSERT_EQ(more.chunks.size(), 2u);
  // 5000 bytes are two chunks of 1920 with 1160 left waiting.
  EXPECT_EQ(big.pending_bytes(), 1160u);
  for (const auto& c : more.chunks) {
    ASSERT_EQ(c.size(), kSpeakerChunkBytes);
    EXPECT_EQ(c[0], 0xFF);
    EXPECT_EQ(c[1], 0x3F);  // 0.5 gives 16383
  }
}

TEST(CaptureState, SampleValuesOnTheWire) {
  Collect got;
  CaptureState st(2, 48000, got.sink());
  // 960 samples fill one chunk; the six test values alone would stay pending and never reach the
  // sink.
  std::vector<float> in(960, 0.0f);
  const float values[] = {1.0f, -1.0f, 1.5f, -1.5f, 0.5f, NAN};
  for (size_t i = 0; i < 6; ++i) in[i] = values[i];
  st.push(std::span<const float>(in));
  ASSERT_EQ(got.chunks.size(), 1u);
  const std::vector<uint8_t> head(got.chunks[0].begin(), got.chunks[0].begin() + 12);
  // Unlike the ring's 16-bit fill, the limit is applied before scaling, so -1.5 gives -32767 and
  // not -32768.
  EXPECT_EQ(head, le16({32767, -32767, 32767, -32767, 16383, 0}));
}

TEST(CaptureState, DeviceLayoutsBecomeStereo) {
  {
    Collect got;  // six channels: channels 0 and 1 are sent
    CaptureState st(6, 48000, got.sink());
    std::vector<float> in;
    for (int f = 0; f < 480; ++f)
      for (float v : {0.5f, -0.5f, 0.9f, 0.9f, 0.9f, 0.9f}) in.push_back(v);
    st.push(std::span<const float>(in));
    ASSERT_EQ(got.chunks.size(), 1u);
    // The 0.9 in the other four channels would change these values if they were mixed in.
    EXPECT_EQ(std::vector<uint8_t>(got.chunks[0].begin(), got.chunks[0].begin() + 4), le16({16383, -16383}));
  }
  {
    Collect got;  // mono: the one channel on both sides, from 16-bit samples
    CaptureState st(1, 48000, got.sink());
    st.push(std::span<const int16_t>(std::vector<int16_t>(480, 16384)));
    ASSERT_EQ(got.chunks.size(), 1u);
    // 16384 becomes 0.5 as a float and is scaled by 32767, so it comes out as 16383, one less than
    // it went in.
    EXPECT_EQ(std::vector<uint8_t>(got.chunks[0].begin(), got.chunks[0].begin() + 4), le16({16383, 16383}));
  }
  {
    Collect got;  // 44.1 kHz: 441 frames become 480 (the first from the silent start)
    CaptureState st(2, 44100, got.sink());
    st.push(std::span<const float>(std::vector<float>(882, 0.5f)));
    ASSERT_EQ(got.chunks.size(), 1u);
    EXPECT_EQ(st.pending_bytes(), 0u);
    EXPECT_EQ(std::vector<uint8_t>(got.chunks[0].begin(), got.chunks[0].begin() + 4), le16({0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(got.chunks[0].end() - 4, got.chunks[0].end()), le16({16383, 16383}));
  }
}

TEST(Cable, NamesThatMatch) {
  // The accented literals are split because a hex escape takes in every hex digit after it, and
  // the "C" that follows is one.
  const std::pair<const char*, bool> cases[] = {
      {"CABLE Input", true},
      {"CABLE Input (VB-Audio Virtual Cable)", true},
      {"Speakers (VB-Audio Virtual Cable)", true},
      {"Tamsorin Mic", true},
      {"TAMSORIN", true},
      {"Cable In put", false},
      {"Speakers", false},
      {"", false},
      {"\xC3\x89"
       "COUTEURS TAMSORIN",
       true},
  };
  for (auto [name, match] : cases) EXPECT_EQ(is_cable_name(name), match) << name;
  // Lowering reaches beyond ASCII: the accented E and the Greek sigma change as well.
  EXPECT_EQ(lower_utf8("\xC3\x89"
                       "CRAN \xCE\xA3"),
            "\xC3\xA9"
            "cran \xCF\x83");
  // 0xFF cannot occur in UTF-8; it passes through unchanged and the letters around it are still
  // lowered.
  EXPECT_EQ(lower_utf8("A\xFF"
                       "B"),
            "a\xFF"
            "b");
}

TEST(Cable, FirstMatchInOrderAndNamelessSkipped) {
  auto dev = [](const char* id, std::optional<std::string> name) {
    AudioDevice d;
    d.id = id;
    d.name = std::move(name);
    return d;
  };
  auto picked = pick_cable_device({dev("a", "Speakers"), dev("b", std::nullopt),
                                   dev("c", "Line (VB-Audio Virtual Cable)"), dev("d", "CABLE Input")});
  ASSERT_TRUE(picked);
  // "CABLE Input" further down matches too, but list order decides and not the closer name.
  EXPECT_EQ(picked->id, "c");
  EXPECT_FALSE(pick_cable_device({dev("a", "Speakers"), dev("b", std::nullopt)}));
}

}  // namespace

namespace {

// A huge packet converts piece by piece into the same newest 80 ms as a small
// one ending the same way, without holding it all as floats at once.
TEST(VirtualMic, HugePacketKeepsTheNewestEightyMilliseconds) {
  auto ring = std::make_shared<SampleRing>(48000, 2);
  // The ring is shared with the microphone, so the test can read what push leaves in it without a
  // playback stream.
  VirtualMic mic(1, 8000, "CABLE Input", ring, std::make_shared<std::atomic<bool>>(false), 2, 48000,
                 std::make_shared<std::atomic<bool>>(false));
  std::vector<uint8_t> payload(1024 * 1024 + 1);  // 65 s at 8 kHz, and an odd byte
  // Sets the low bytes only, so the samples count from 0 to 255 over and over.
  for (size_t i = 0; i + 1 < payload.size(); i += 2) payload[i] = static_cast<uint8_t>(i / 2);
  mic.push(payload);
  ASSERT_EQ(ring->size(), ring->cap());
  std::vector<float> got(ring->cap());
  ring->fill(std::span<float>(got));

  // The same signal's last frames alone, through a converter at the same phase.
  Resampler r(1, 8000, 2, 48000);
  std::vector<float> all;
  // The odd last byte is taken off here, as half a sample cannot be converted; push has to ignore
  // it by itself.
  const auto samples = pcm16le_to_f32(std::span<const uint8_t>(payload).first(payload.size() - 1));
  r.process(samples, all);
  const std::vector<float> expect(all.end() - static_cast<ptrdiff_t>(got.size()), all.end());
  // Exact equality: converting in pieces must carry the resampler's state across each cut, or the
  // samples would differ from this conversion in one call.
  EXPECT_EQ(got, expect);
}

}  // namespace
