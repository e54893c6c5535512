#pragma once
// Keeps the virtual camera in line with the pictures and the settings: at most
// one camera, created at most every 3 s while none exists, resized only while
// nobody reads it and at most every 3 s; its state is reported in VideoStats.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/clock.h"
#include "video/camera_backend.h"
#include "video/video_types.h"

namespace tamsorin {

inline constexpr auto kCameraRetry = std::chrono::seconds(3);

class VcamSink {
 public:
  VcamSink(std::shared_ptr<VideoStats> stats, SizeCallback on_size, CameraOpener open = {});
  VcamSink(const VcamSink&) = delete;
  VcamSink& operator=(const VcamSink&) = delete;

  void tick(uint64_t width, uint64_t height);
  void push(const I420Frame& frame);
  void install(std::unique_ptr<CameraBackend> camera);

  CameraBackend* camera() const { return camera_.get(); }

  // When a camera was last tried while none existed; cleared on a refresh so
  // that the next tick tries at once.
  std::optional<MonoTime> last_attempt;
  // When the camera was last made again at another size.
  std::optional<MonoTime> last_remake;

 private:
  void drop_camera();

  std::shared_ptr<VideoStats> stats_;
  std::unique_ptr<CameraBackend> camera_;
  SizeCallback on_size_;
  CameraOpener open_;
};

}  // namespace tamsorin
