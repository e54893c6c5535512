#pragma once
// Fitting a whole picture into a target of another aspect ratio without
// cutting anything off: over black bars, or over a blurred, darkened,
// enlarged copy of itself.
#include <cstdint>

#include "frame/frame.h"

namespace tamsorin {

// The luma rectangle that a sw x sh picture takes in a W x H target (both
// already even); the chroma rectangle is exactly half of it.
struct FitRect {
  uint64_t x = 0, y = 0, width = 0, height = 0;
};

enum class FitKind { Letterbox, Blurred };

FitRect fit_rectangle(uint64_t source_width, uint64_t source_height, uint64_t target_width, uint64_t target_height,
                      FitKind kind);

// The picture scaled into width x height (rounded down to even), centred on
// video-range black bars. A picture without pixels gives a black picture.
I420Frame fit_letterbox(const I420Frame& frame, uint64_t width, uint64_t height);

// The picture scaled into width x height (rounded down to even), centred on a
// blurred, darkened enlargement of its own centre. A target below 2 x 2 gives
// a picture without pixels; a picture without pixels gives a black picture.
I420Frame fit_blurred(const I420Frame& frame, uint64_t width, uint64_t height);

}  // namespace tamsorin
