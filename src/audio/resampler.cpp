#include "audio/resampler.h"

#include <cmath>

namespace tamsorin {

Resampler::Resampler(uint16_t in_channels, uint32_t in_rate, uint16_t out_channels, uint32_t out_rate)
    : last_frame_(out_channels < 1 ? 1 : out_channels, 0.0f),
      in_channels_(in_channels < 1 ? 1 : in_channels),
      out_channels_(out_channels < 1 ? 1 : out_channels),
      in_rate_(in_rate),
      out_rate_(out_rate) {}

float Resampler::mapped(const float* frame, size_t k) const {
  if (in_channels_ == out_channels_) return frame[k];
  if (in_channels_ == 1) return frame[0];
  if (out_channels_ == 1) {
    float sum = -0.0f;
    for (size_t c = 0; c < in_channels_; ++c) sum += frame[c];
    return sum / static_cast<float>(in_channels_);
  }
  return frame[k < in_channels_ - 1 ? k : in_channels_ - 1];
}

template <class Map>
void Resampler::interpolate(const float* data, size_t n, std::vector<float>& out, Map map) {
  const uint64_t out_rate = out_rate_;
  const uint64_t whole = in_rate_ / out_rate, part = in_rate_ % out_rate;
  const double inv = 1.0 / static_cast<double>(out_rate);
  uint64_t i = pos_ / out_rate, rem = pos_ % out_rate;
  const size_t ic = in_channels_, oc = out_channels_;
  // The first output frames may lie between the last frame of the previous
  // block and the first of this one.
  while (i == 0 && i < n) {
    const float t = static_cast<float>(static_cast<double>(rem) * inv);
    for (size_t k = 0; k < oc; ++k) {
      const float a = last_frame_[k];
      const float b = map(data, k);
      out.push_back((b - a) * t + a);
    }
    i += whole;
    rem += part;
    if (rem >= out_rate) rem -= out_rate, ++i;
  }
  if (i < n) {
    // Room for every remaining frame, written through a pointer: the loop
    // below is the hot one and push_back would check capacity per sample.
    const size_t before = out.size();
    const uint64_t left = ((n - i) * out_rate - rem + in_rate_ - 1) / in_rate_;
    out.resize(before + left * oc);
    float* w = out.data() + before;
    while (i < n) {
      const float t = static_cast<float>(static_cast<double>(rem) * inv);
      const float* cur = data + i * ic;
      const float* prev = cur - ic;
      for (size_t k = 0; k < oc; ++k) {
        const float a = map(prev, k);
        *w++ = (map(cur, k) - a) * t + a;
      }
      i += whole;
      rem += part;
      if (rem >= out_rate) rem -= out_rate, ++i;
    }
    out.resize(static_cast<size_t>(w - out.data()));
  }
  pos_ = i * out_rate + rem;
}

void Resampler::process(std::span<const float> in, std::vector<float>& out) {
  const size_t n = in.size() / in_channels_;
  if (n == 0) return;
  const float* data = in.data();

  if (in_rate_ == out_rate_) {
    out.reserve(out.size() + n * out_channels_);
    if (in_channels_ == out_channels_) {
      out.insert(out.end(), data, data + n * in_channels_);
      return;
    }
    for (size_t f = 0; f < n; ++f) {
      const float* frame = data + f * in_channels_;
      for (size_t k = 0; k < out_channels_; ++k) out.push_back(mapped(frame, k));
    }
    return;
  }
  if (in_rate_ == 0 || out_rate_ == 0) return;

  // The read position is counted exactly, in steps of 1/out_rate input frames,
  // so that a signal cut into blocks anywhere converts to the very same
  // samples as in one piece; a floating-point position drifts with each cut.
  const uint64_t out_rate = out_rate_;
  const uint64_t end = static_cast<uint64_t>(n) * out_rate;
  if (pos_ < end) out.reserve(out.size() + ((end - pos_) / in_rate_ + 1) * out_channels_);
  if (in_channels_ == out_channels_) {
    interpolate(data, n, out, [](const float* f, size_t k) { return f[k]; });
  } else if (in_channels_ == 1) {
    interpolate(data, n, out, [](const float* f, size_t) { return f[0]; });
  } else {
    interpolate(data, n, out, [this](const float* f, size_t k) { return mapped(f, k); });
  }
  pos_ -= end;
  const float* last = data + (n - 1) * in_channels_;
  for (size_t k = 0; k < out_channels_; ++k) last_frame_[k] = mapped(last, k);
}

}  // namespace tamsorin
