#pragma once
// Bilinear enlargement in single precision, the smooth background of a fit.
#include <cstdint>
#include <span>

namespace tamsorin {

// One destination row `y` of the enlargement of a source plane sw x sh onto a
// destination plane dw x dh, straight from the formula; `destination_row`
// holds dw bytes. The reference for bilinear_scale_plane.
void bilinear_rows(std::span<const uint8_t> source_plane, uint64_t source_width, uint64_t source_height,
                   std::span<uint8_t> destination_row, uint64_t destination_width, uint64_t destination_height,
                   uint64_t y);

// The whole destination plane, row-parallel, bit-identical to bilinear_rows:
// the column weights are found once per plane and the horizontal blend once
// per source row. Planes shorter than their sizes write nothing.
void bilinear_scale_plane(std::span<const uint8_t> source_plane, uint64_t source_width, uint64_t source_height,
                          std::span<uint8_t> destination_plane, uint64_t destination_width,
                          uint64_t destination_height);

}  // namespace tamsorin
