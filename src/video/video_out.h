#pragma once
// The "video-out" thread: turns decoded pictures into what the camera and the
// page get, and keeps the camera fed with the idle picture between streams.
#include <cstdint>
#include <memory>
#include <utility>

#include "frame/frame.h"
#include "frame/preview.h"
#include "util/channel.h"
#include "video/camera_backend.h"
#include "video/video_types.h"

namespace tamsorin {

inline constexpr auto kPreviewInterval = std::chrono::milliseconds(66);
inline constexpr auto kIdleInterval = std::chrono::milliseconds(100);
inline constexpr auto kLiveGrace = std::chrono::milliseconds(1500);

// The 16:9 size of the output for a turned picture of w x h: the longer side,
// kept between 640 and 3840 and cut to a multiple of 32, is the width.
std::pair<uint64_t, uint64_t> output_size(uint64_t w, uint64_t h);

// What video-out makes of a decoded picture for the camera: turned by
// `angle`, mirrored and flipped, then brought to output_size(), covering the
// output or, while the phone shares its screen, fitted over its own blurred
// copy. A picture already of that size passes untouched.
I420Frame output_picture(I420Frame picture, uint32_t angle, bool mirror, bool flip, bool screen);

// The widest preview for a picture of the camera or of a shared screen.
inline uint64_t preview_width(bool screen) { return screen ? kPreviewScreenMaxWidth : kPreviewMaxWidth; }

// The user's rotation plus, when auto-rotating, the phone's own.
uint32_t picture_angle(uint32_t rotation, bool auto_rotate, uint32_t phone_rotation);

// `open` makes the cameras (the camera library when empty).
void video_output_thread(std::shared_ptr<VideoStats> stats, std::shared_ptr<FrameSlot> slot,
                         Receiver<OutSignal> signals, PreviewSink preview, SizeCallback on_size,
                         CameraOpener open = {});

}  // namespace tamsorin
