#include "video/vcam_sink.h"

#include "util/log.h"
#include "util/text.h"
#include "video/virtual_camera.h"

namespace tamsorin {

VcamSink::VcamSink(std::shared_ptr<VideoStats> stats, SizeCallback on_size, CameraOpener open)
    : stats_(std::move(stats)), on_size_(std::move(on_size)), open_(std::move(open)) {
  if (!open_) open_ = [](uint64_t w, uint64_t h) { return open_virtual_camera(w, h); };
}

namespace {
// Camera texts quote paths and names of the system, which may hold any bytes;
// the page and the console take only UTF-8.
std::string camera_text(const std::string& s) { return utf8_lossy(s); }
// The log says what happened: the cause where the user's text has one.
std::string what_happened(const Error& e) { return e.cause() ? e.cause()->message() : e.message(); }
}  // namespace

void VcamSink::drop_camera() {
  camera_.reset();
  stats_->vcam_device.set(std::nullopt);
}

void VcamSink::tick(uint64_t width, uint64_t height) {
  if (!stats_->vcam_enabled.load()) {
    if (camera_) drop_camera();
    return;
  }
  if (camera_) {
    const auto have = camera_->size();
    if (have == std::pair{width, height}) return;
    // Cameras are made at multiples of 4, so one made for this size is right.
    if (have == std::pair{width & ~uint64_t(3), height & ~uint64_t(3)}) return;
    // A reading application never sees the device change size.
    if (!camera_->idle()) return;
    // A reader the idle check cannot see would otherwise lose its camera on
    // every picture.
    if (last_remake && since(*last_remake) < kCameraRetry) return;
    last_remake = mono_now();
    const auto old = have;
    camera_.reset();
    auto fresh = open_(width, height);
    if (fresh) {
      install(std::move(*fresh));
      return;
    }
    log::video().info("vcam resize to {}x{} failed ({}); keeping {}x{}", width, height, what_happened(fresh.error()),
                      old.first, old.second);
    auto back = open_(old.first, old.second);
    if (back) {
      install(std::move(*back));
    } else {
      // Nothing is open now: the page must not name a camera that is gone.
      stats_->vcam_error.set(camera_text(back.error().message()));
      stats_->vcam_device.set(std::nullopt);
    }
    return;
  }
  if (last_attempt && since(*last_attempt) < kCameraRetry) return;
  last_attempt = mono_now();
  auto opened = open_(width, height);
  if (opened) {
    install(std::move(*opened));
  } else {
    const std::string text = camera_text(opened.error().message());
    if (stats_->vcam_error.get() != text) log::video().info("vcam: {}", what_happened(opened.error()));
    stats_->vcam_error.set(text);
    stats_->vcam_device.set(std::nullopt);
  }
}

void VcamSink::push(const I420Frame& frame) {
  if (!camera_) return;
  auto sent = camera_->send_frame(frame);
  if (sent) return;
  log::video().warn("vcam send: {}", sent.error().message());
  stats_->vcam_error.set(camera_text(sent.error().message()));
  drop_camera();
}

void VcamSink::install(std::unique_ptr<CameraBackend> camera) {
  const auto [w, h] = camera->size();
  stats_->vcam_device.set(camera_text(camera->name()));
  stats_->vcam_error.set(std::nullopt);
  stats_->vcam_size.set({uint32_t(w), uint32_t(h)});
  if (on_size_) on_size_(uint32_t(w), uint32_t(h));
  camera_ = std::move(camera);
}

}  // namespace tamsorin
