#include "video/h264_decoder.h"

#include <wels/codec_api.h>

#include <cstring>
#include <string>

namespace tamsorin {

namespace {

std::string hex(long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", v);
  return buf;
}

// The planes stay the decoder's own until its next call, so they are packed
// into a picture of ours here.
std::optional<I420Frame> pack(unsigned char* planes[3], const SBufferInfo& info) {
  if (!planes[0] || !planes[1] || !planes[2]) return std::nullopt;
  const auto& b = info.UsrData.sSystemBuffer;
  if (b.iWidth <= 0 || b.iHeight <= 0 || b.iStride[0] <= 0 || b.iStride[1] <= 0) return std::nullopt;
  const uint64_t w = uint64_t(b.iWidth), h = uint64_t(b.iHeight);
  const uint64_t ys = uint64_t(b.iStride[0]), cs = uint64_t(b.iStride[1]);
  return from_planes(w, h, {planes[0], h * ys}, {planes[1], h * cs / 2}, {planes[2], h * cs / 2}, ys, cs, cs);
}

}  // namespace

Result<std::unique_ptr<H264Decoder>> H264Decoder::create() {
  ISVCDecoder* d = nullptr;
  if (WelsCreateDecoder(&d) != 0 || !d) return Error("WelsCreateDecoder failed");
  SDecodingParam param;
  std::memset(&param, 0, sizeof param);
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  long rc = d->Initialize(&param);
  const char* step = "Initialize";
  int trace = 0, threads = 0, concealment = 0;
  if (rc == 0) {
    step = "trace level";
    rc = d->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace);
  }
  if (rc == 0) {
    // The library's own decoding threads are unusable in Debian's 2.3.1: set
    // here, after Initialize, the first decode waits on a semaphore that was
    // never made (a crash); set before Initialize, DecodeFrameNoDelay
    // deadlocks by the third access unit or crashes on the first key frame,
    // and DecodeFrame2 gives no pictures at all. The calling thread does the
    // work.
    step = "thread count";
    rc = d->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads);
  }
  if (rc == 0) {
    step = "error concealment";
    rc = d->SetOption(DECODER_OPTION_ERROR_CON_IDC, &concealment);
  }
  if (rc != 0) {
    WelsDestroyDecoder(d);
    return Error(std::string("decoder ") + step + " failed: " + hex(rc));
  }
  return std::unique_ptr<H264Decoder>(new H264Decoder(d));
}

H264Decoder::~H264Decoder() {
  dec_->Uninitialize();
  WelsDestroyDecoder(dec_);
}

Result<std::optional<I420Frame>> H264Decoder::decode(std::span<const uint8_t> bytes) {
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof info);
  DECODING_STATE st = dec_->DecodeFrameNoDelay(bytes.data(), int(bytes.size()), planes, &info);
  if (st != dsErrorFree) return Error("DecodeFrameNoDelay: state " + hex(long(st)));
  if (info.iBufferStatus != 0) return pack(planes, info);

  int remaining = 0;
  long rc = dec_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
  if (rc != 0) return Error("frames remaining: " + hex(rc));
  if (remaining <= 0) return std::optional<I420Frame>();

  planes[0] = planes[1] = planes[2] = nullptr;
  std::memset(&info, 0, sizeof info);
  st = dec_->FlushFrame(planes, &info);
  if (st != dsErrorFree) return Error("FlushFrame: state " + hex(long(st)));
  if (info.iBufferStatus == 0)
    return Error("FlushFrame gave no picture with " + std::to_string(remaining) + " buffered");
  return pack(planes, info);
}

}  // namespace tamsorin
