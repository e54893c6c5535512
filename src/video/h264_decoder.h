#pragma once
// The phone's H.264 decoder: OpenH264's ISVCDecoder, decoding on the calling
// thread, without error concealment.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "frame/frame.h"
#include "util/result.h"

class ISVCDecoder;

namespace tamsorin {

class H264Decoder {
 public:
  static Result<std::unique_ptr<H264Decoder>> create();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // One access unit (or parameter sets): the picture it completes, nothing, or
  // an error. The picture is copied out of the decoder's buffers at once.
  Result<std::optional<I420Frame>> decode(std::span<const uint8_t> bytes);

 private:
  explicit H264Decoder(ISVCDecoder* d) : dec_(d) {}
  ISVCDecoder* dec_;
};

}  // namespace tamsorin
