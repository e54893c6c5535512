#pragma once
// H.264 clips for the tests, made here: with OpenH264's own encoder, and with
// x264 through ffmpeg, split the way the phone sends them (parameter sets as
// the configuration, one access unit per frame, Annex B with start codes).
#include <wels/codec_api.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "phone/annexb.h"

namespace tamsorin::test {

struct Clip {
  std::vector<uint8_t> config;
  std::vector<AccessUnit> frames;
  uint64_t width = 0, height = 0;
};

struct Yuv {
  uint8_t y, u, v;
};
// Video-range colours the tests look for after decoding and conversion.
inline constexpr Yuv kRed{81, 90, 240}, kGreen{144, 54, 34}, kBlue{41, 240, 110}, kWhite{235, 128, 128};

// A picture in four quadrants: red top left, green top right, blue bottom
// left, white bottom right; turning and fitting can be read back from it.
inline I420Frame quadrants(uint64_t w, uint64_t h) {
  I420Frame f{PictureBytes(w * h * 3 / 2), w, h};
  auto colour = [&](uint64_t x, uint64_t y) {
    const bool right = x >= w / 2, bottom = y >= h / 2;
    return bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
  };
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t x = 0; x < w; ++x) f.data[y * w + x] = colour(x, y).y;
  uint8_t* u = f.data.data() + w * h;
  uint8_t* v = u + (w / 2) * (h / 2);
  for (uint64_t y = 0; y < h / 2; ++y)
    for (uint64_t x = 0; x < w / 2; ++x) {
      const Yuv c = colour(x * 2, y * 2);
      u[y * (w / 2) + x] = c.u;
      v[y * (w / 2) + x] = c.v;
    }
  return f;
}

// `count` frames of the quadrant picture; a key frame every `key_every`
// frames (0: only the first).
inline Clip openh264_clip(uint64_t w, uint64_t h, int count, int key_every = 0) {
  Clip clip;
  clip.width = w;
  clip.height = h;
  ISVCEncoder* enc = nullptr;
  if (WelsCreateSVCEncoder(&enc) != 0 || !enc) return clip;
  int quiet = WELS_LOG_QUIET;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  enc->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = int(w);
  p.iPicHeight = int(h);
  p.fMaxFrameRate = 30;
  p.iTargetBitrate = 4'000'000;
  p.iRCMode = RC_BITRATE_MODE;
  p.bEnableFrameSkip = false;
  p.uiIntraPeriod = 0;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  p.iMultipleThreadIdc = 1;
  p.sSpatialLayers[0].iVideoWidth = int(w);
  p.sSpatialLayers[0].iVideoHeight = int(h);
  p.sSpatialLayers[0].fFrameRate = 30;
  p.sSpatialLayers[0].iSpatialBitrate = 4'000'000;
  p.sSpatialLayers[0].uiProfileIdc = PRO_BASELINE;
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  if (enc->InitializeExt(&p) != 0) {
    WelsDestroySVCEncoder(enc);
    return clip;
  }
  I420Frame pic = quadrants(w, h);
  for (int i = 0; i < count; ++i) {
    // A moving bar keeps the frames from being all skipped blocks.
    for (uint64_t y = 0; y < 16 && y < h; ++y) std::memset(pic.data.data() + y * w, 16 + (i * 7) % 200, w / 4);
    if (i > 0 && key_every > 0 && i % key_every == 0) enc->ForceIntraFrame(true);
    SSourcePicture src;
    std::memset(&src, 0, sizeof src);
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = int(w);
    src.iPicHeight = int(h);
    src.iStride[0] = int(w);
    src.iStride[1] = src.iStride[2] = int(w / 2);
    src.pData[0] = pic.data.data();
    src.pData[1] = pic.data.data() + w * h;
    src.pData[2] = src.pData[1] + (w / 2) * (h / 2);
    src.uiTimeStamp = int64_t(i) * 33;
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    if (enc->EncodeFrame(&src, &info) != cmResultSuccess) break;
    AccessUnit au;
    au.key = info.eFrameType == videoFrameTypeIDR;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      size_t bytes = 0;
      for (int n = 0; n < layer.iNalCount; ++n) bytes += size_t(layer.pNalLengthInByte[n]);
      auto& out = layer.uiLayerType == NON_VIDEO_CODING_LAYER ? clip.config : au.data;
      if (layer.uiLayerType == NON_VIDEO_CODING_LAYER) out.clear();
      out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + bytes);
    }
    if (!au.data.empty()) clip.frames.push_back(std::move(au));
  }
  enc->Uninitialize();
  WelsDestroySVCEncoder(enc);
  return clip;
}

// Splits an Annex B stream into parameter sets and access units, one per
// picture (x264 may cut a picture into several slices).
inline Clip split_annexb(const std::vector<uint8_t>& s, uint64_t w, uint64_t h) {
  AnnexBStream stream = split_annexb(s);
  Clip clip;
  clip.width = w;
  clip.height = h;
  clip.config = std::move(stream.config);
  clip.frames = std::move(stream.units);
  return clip;
}

// The quadrant picture encoded by x264 (baseline, low latency, at least four
// slices a picture, as a phone's encoder cuts them) through ffmpeg; none when ffmpeg is missing or fails.
inline std::optional<Clip> x264_clip(const std::string& dir, uint64_t w, uint64_t h, int count) {
  const std::string raw = dir + "/in.yuv", out = dir + "/clip.h264";
  {
    std::ofstream f(raw, std::ios::binary);
    I420Frame pic = quadrants(w, h);
    for (int i = 0; i < count; ++i) {
      for (uint64_t y = 0; y < 16 && y < h; ++y) std::memset(pic.data.data() + y * w, 16 + (i * 7) % 200, w / 4);
      f.write(reinterpret_cast<const char*>(pic.data.data()), std::streamsize(pic.data.size()));
    }
  }
  const std::string cmd = "ffmpeg -loglevel error -y -f rawvideo -pix_fmt yuv420p -s " + std::to_string(w) + "x" +
                          std::to_string(h) + " -r 30 -i '" + raw +
                          "' -c:v libx264 -profile:v baseline -tune zerolatency -slices 4 -f h264 '" + out + "'";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return std::nullopt;
  return split_annexb(bytes, w, h);
}

}  // namespace tamsorin::test
