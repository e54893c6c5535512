#pragma once
// Channel mapping and linear-interpolation rate change of interleaved float
// samples, carried across calls so that consecutive blocks join without a seam.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tamsorin {

class Resampler {
 public:
  // Channel counts below 1 count as 1.
  Resampler(uint16_t in_channels, uint32_t in_rate, uint16_t out_channels, uint32_t out_rate);

  // Appends the converted samples of every whole input frame to `out` (never
  // cleared). Allocates nothing beyond what `out` needs to grow. A rate of 0 on
  // either side converts nothing, so that an unusable rate cannot loop forever.
  void process(std::span<const float> in, std::vector<float>& out);

  size_t in_channels() const { return in_channels_; }
  size_t out_channels() const { return out_channels_; }
  uint32_t in_rate() const { return in_rate_; }
  uint32_t out_rate() const { return out_rate_; }
  // In input frames from the first frame of the next block.
  double position() const { return static_cast<double>(pos_) / static_cast<double>(out_rate_ ? out_rate_ : 1); }
  const std::vector<float>& last_frame() const { return last_frame_; }

 private:
  float mapped(const float* frame, size_t k) const;
  template <class Map>
  void interpolate(const float* data, size_t n, std::vector<float>& out, Map map);

  std::vector<float> last_frame_;
  size_t in_channels_;
  size_t out_channels_;
  uint64_t pos_ = 0;  // position × out_rate
  uint32_t in_rate_;
  uint32_t out_rate_;
};

}  // namespace tamsorin
