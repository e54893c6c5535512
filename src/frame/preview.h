#pragma once
// The window's live preview: a small JPEG of the current picture, sent to the
// page as a data URL.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame/frame.h"

namespace tamsorin {

inline constexpr uint64_t kPreviewMaxWidth = 640;
inline constexpr uint64_t kPreviewScreenMaxWidth = 1280;  // while the phone shares its screen
inline constexpr uint8_t kPreviewQuality = 72;
inline constexpr std::string_view kPreviewUrlPrefix = "data:image/jpeg;base64,";

// Shrinks the picture to at most `max_width` (never enlarges it), converts it
// to RGB and encodes it; nothing when the encoder fails or the picture has no
// pixels.
std::optional<std::vector<uint8_t>> encode_preview_jpeg(const I420Frame& frame, uint64_t max_width, uint8_t quality);

// "data:image/jpeg;base64,..." for the page.
std::string preview_data_url(std::span<const uint8_t> jpeg);

}  // namespace tamsorin
