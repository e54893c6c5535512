#pragma once
// Row functions of to_rgb24, open to the tests so that every variant is checked
// against the plain loop over all inputs. One call converts `width` pixels of
// one row; u and v point at the row's chroma samples.
#include <cstdint>

namespace tamsorin::frame_detail {

using Rgb24Row = void (*)(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, uint64_t width, bool bgr);

// The formula as written, one pixel at a time; the reference and the fallback.
void rgb24_row_plain(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, uint64_t width, bool bgr);

// The AVX2 form; null when the processor lacks AVX2 or the build is not x86-64.
Rgb24Row rgb24_row_avx2();

// The fastest row function this processor runs.
Rgb24Row rgb24_row_best();

}  // namespace tamsorin::frame_detail
