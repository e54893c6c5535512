// The camera library over a v4l2loopback device: the picture is converted to
// packed 4:2:2 and written to the device once per frame.
//
// The writer streams on its output queue as soon as the format is set and
// streams off before it closes: older drivers hand the output side back on
// close only to an opener that streamed on (without it the device offers
// neither side until the module is reloaded), and newer ones refuse write()
// from an opener that is not the streaming writer.
#include "softcam.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "loopback.h"
#include "row_pool.h"
#include "yuyv.h"

namespace {

using softcam::xioctl;

constexpr const char* kClassDir = "/sys/class/video4linux";
constexpr const char* kProcDir = "/proc";
constexpr const char* kLoopbackDriver = "v4l2 loopback";
// Where the driver keeps no priorities, the /proc scan stands in; readers come
// and go at human speed, and a fresh scan twice a second keeps the connection
// query cheap enough to ask for every picture.
constexpr int64_t kConnectedCacheNs = 500'000'000;

struct Camera {
  int fd = -1;
  softcam::PixFormat format;
  std::string node;
  std::vector<uint8_t> yuyv;
  // The handle sits below every other opener's priority, which then tells
  // whether anyone else has the device open.
  bool lowered = false;
  int64_t checked_ns = -1;
  bool connected = false;
  softcam::RowPool pool{softcam::RowPool::default_workers()};
};

int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The device must be the loopback driver with its output side free: with
// exclusive_caps the output capability disappears while another writer
// (another copy of the program) holds the device.
bool usable_output(int fd) {
  v4l2_capability cap;
  std::memset(&cap, 0, sizeof cap);
  if (xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) return false;
  if (std::strncmp(reinterpret_cast<const char*>(cap.driver), kLoopbackDriver, sizeof cap.driver) != 0) return false;
  const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  return (caps & V4L2_CAP_VIDEO_OUTPUT) != 0;
}

// The driver quietly keeps an older size or format while the device is in
// use; anything but exactly what was asked counts as busy.
bool set_format(int fd, const softcam::PixFormat& f) {
  v4l2_format fmt;
  std::memset(&fmt, 0, sizeof fmt);
  fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  fmt.fmt.pix.width = f.width;
  fmt.fmt.pix.height = f.height;
  fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
  fmt.fmt.pix.field = V4L2_FIELD_NONE;
  fmt.fmt.pix.bytesperline = f.bytesperline;
  fmt.fmt.pix.sizeimage = f.sizeimage;
  fmt.fmt.pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
  if (xioctl(fd, VIDIOC_S_FMT, &fmt) < 0) return false;
  return fmt.fmt.pix.width == f.width && fmt.fmt.pix.height == f.height && fmt.fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV;
}

int stream(int fd, unsigned long req) {
  int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  return xioctl(fd, req, &type);
}

}  // namespace

extern "C" {

void* scCreateCamera(int32_t width, int32_t height, float /*framerate*/) {
  const softcam::PixFormat f = softcam::yuyv_format(width, height);
  if (f.sizeimage == 0) return nullptr;
  // Only our own labelled device: another program's loopback device is its own.
  auto dev = softcam::choose_device(softcam::list_loopback_devices(kClassDir));
  if (!dev) return nullptr;
  int fd = ::open(dev->node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // errno tells the caller why: EBUSY for a device that another writer holds
  // or that is read at another size.
  if (!usable_output(fd) || !set_format(fd, f)) {
    ::close(fd);
    errno = EBUSY;
    return nullptr;
  }
  if (stream(fd, VIDIOC_STREAMON) < 0) {
    const int why = errno;
    ::close(fd);
    errno = why;
    return nullptr;
  }
  auto* cam = new (std::nothrow) Camera;
  if (!cam) {
    ::close(fd);
    return nullptr;
  }
  cam->fd = fd;
  cam->format = f;
  cam->node = dev->node;
  cam->yuyv.resize(f.sizeimage);
  // Last, since the format and streaming requests above are refused to a
  // lowered handle while another handle is open.
  cam->lowered = softcam::lower_priority(fd);
  return cam;
}

void scDeleteCamera(void* camera) {
  auto* cam = static_cast<Camera*>(camera);
  if (!cam) return;
  // Refused to a lowered handle while another one is open; closing still
  // hands the output side back to the next writer.
  (void)stream(cam->fd, VIDIOC_STREAMOFF);
  ::close(cam->fd);
  delete cam;
}

void scSendFrame(void* camera, const void* frame) {
  auto* cam = static_cast<Camera*>(camera);
  if (!cam || !frame) return;
  softcam::send_to_yuyv(cam->pool, static_cast<const uint8_t*>(frame), cam->yuyv.data(), cam->format.width,
                        cam->format.height);
  // A full queue or a missing reader only loses this picture.
  ssize_t n = ::write(cam->fd, cam->yuyv.data(), cam->yuyv.size());
  (void)n;
}

bool scIsConnected(void* camera) {
  auto* cam = static_cast<Camera*>(camera);
  if (!cam) return false;
  if (cam->lowered)
    if (auto open = softcam::other_handle_open(cam->fd)) return *open;
  const int64_t now = mono_ns();
  if (cam->checked_ns < 0 || now - cam->checked_ns >= kConnectedCacheNs) {
    cam->connected = softcam::other_process_holds(kProcDir, cam->node, ::getpid());
    cam->checked_ns = now;
  }
  return cam->connected;
}

}  // extern "C"
