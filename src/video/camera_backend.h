#pragma once
// What the camera sink drives: one open virtual camera.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "frame/frame.h"
#include "util/result.h"

namespace tamsorin {

class CameraBackend {
 public:
  virtual ~CameraBackend() = default;
  // The camera's own picture size.
  virtual std::pair<uint64_t, uint64_t> size() const = 0;
  virtual Status send_frame(const I420Frame& frame) = 0;
  // True while no application reads the camera.
  virtual bool idle() = 0;
  virtual std::string name() const = 0;
};

using CameraOpener = std::function<Result<std::unique_ptr<CameraBackend>>(uint64_t width, uint64_t height)>;

}  // namespace tamsorin
