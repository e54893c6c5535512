/*
 * Finds the camera library on disk, loads it, resolves its four C functions and wraps the camera
 * they make in a CameraBackend. Opening goes in stages, and each stage that fails after the load
 * unloads the library before returning its error. On success the backend takes over both the
 * library and the camera handle, and every frame then passes through one RGB buffer on its way to
 * the library.
 */
#include "video/virtual_camera.h"

#include <dlfcn.h>
#include <spdlog/fmt/fmt.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "frame/fit.h"
#include "frame/rgb.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "video/vcam.h"

namespace fs = std::filesystem;

namespace tamsorin {

namespace {

using CreateFn = void* (*)(int32_t, int32_t, float);
using DeleteFn = void (*)(void*);
using SendFn = void (*)(void*, const void*);
// Read as one byte: only the lowest byte of the C boolean counts.
using ConnectedFn = uint8_t (*)(void*);

// Owns the library and the camera handle: the function pointers point into the library, so it
// stays loaded as long as this object lives.
class VirtualCamera final : public CameraBackend {
 public:
  VirtualCamera(void* library, void* handle, DeleteFn del, SendFn send, ConnectedFn connected, uint64_t width,
                uint64_t height)
      : delete_fn_(del),
        send_fn_(send),
        connected_fn_(connected),
        library_(library),
        handle_(handle),
        width_(width),
        height_(height) {}

  ~VirtualCamera() override {
    // The camera goes first, because delete_fn_ is code inside the library that dlclose may unmap.
    delete_fn_(handle_);
    dlclose(library_);
  }

  std::pair<uint64_t, uint64_t> size() const override { return {width_, height_}; }

  Status send_frame(const I420Frame& frame) override {
    if (frame.width == width_ && frame.height == height_) {
      to_rgb24(frame, staging_, true);
    } else {
      // A camera kept at an older size, or made a few lines smaller than
      // asked: the picture fits inside on black.
      I420Frame boxed = fit_letterbox(frame, width_, height_);
      to_rgb24(boxed, staging_, true);
    }
    // The library gets a bare pointer with no length, so the picture must already have the
    // camera's own size here.
    send_fn_(handle_, staging_.data());
    return {};
  }

  // Only bit 0 is tested: a returned 1 means connected, while 0 or 2 counts as idle.
  bool idle() override { return (connected_fn_(handle_) & 1) == 0; }

  std::string name() const override { return kCameraName; }

 private:
  std::vector<uint8_t> staging_;
  DeleteFn delete_fn_;
  SendFn send_fn_;
  ConnectedFn connected_fn_;
  void* library_;
  void* handle_;
  uint64_t width_;
  uint64_t height_;
};

}  // namespace

std::optional<fs::path> find_softcam_dll_in(const fs::path& dir) {
  const fs::path candidates[] = {dir / "softcam" / "softcam.so", dir / "resources" / "softcam" / "softcam.so",
                                 dir / "softcam.so"};
  for (const auto& c : candidates) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link is returned too and the failure
    // shows up later, in dlopen.
    if (fs::symlink_status(c, ec).type() != fs::file_type::not_found && !ec) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> find_softcam_dll() {
  auto dir = program_dir();
  // An empty folder would turn the candidates into paths relative to the working directory.
  if (!dir || dir->empty()) return std::nullopt;
  return find_softcam_dll_in(*dir);
}

Result<std::unique_ptr<CameraBackend>> open_virtual_camera_at(const std::optional<fs::path>& library, uint64_t width,
                                                              uint64_t height) {
  return open_virtual_camera_at(library, width, height, kVideo4LinuxDir);
}

Result<std::unique_ptr<CameraBackend>> open_virtual_camera_at(const std::optional<fs::path>& library, uint64_t width,
                                                              uint64_t height, const fs::path& video4linux) {
  if (!library) return Error(kLibraryNotFound);
  void* lib = dlopen(library->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    return Error("loading " + library->string(), Error(why ? why : "the system reported no error"));
  }
  void* syms[4] = {};
  const char* names[4] = {"scCreateCamera", "scDeleteCamera", "scSendFrame", "scIsConnected"};
  for (int i = 0; i < 4; ++i) {
    // Clears any older error, so that the text read after a failed dlsym belongs to this lookup.
    dlerror();
    syms[i] = dlsym(lib, names[i]);
    if (!syms[i]) {
      const char* why = dlerror();
      // Copied before dlclose, which may overwrite or free the text dlerror returned.
      std::string text = why ? why : "";
      dlclose(lib);
      if (text.empty()) return Error(kSymbolFailedSilently);
      return Error(kSymbolFailed, Error(text));
    }
  }
  // Clearing the two lowest bits rounds down: 1082 becomes 1080, and 1080 stays. The backend keeps
  // the rounded size, so a 1082-line frame is letterboxed.
  const uint64_t w = width & ~uint64_t(3), h = height & ~uint64_t(3);
  // Zeroed so that a nonzero value after the call was set during it.
  errno = 0;
  void* handle = reinterpret_cast<CreateFn>(syms[0])(int32_t(w), int32_t(h), 0.0f);
  if (!handle) {
    // Saved at once, since dlclose and the folder lookup can change errno.
    const int why = errno;
    dlclose(lib);
    // Checked before errno: without a labelled device the user is told so, whatever code the
    // library left.
    if (!labelled_camera_exists(video4linux)) return Error(kNoCameraDevice);
    // What really happened goes along as the cause, for the log.
    if (why == EBUSY) return Error(kCreateFailed, Error(fmt::format(fmt::runtime(kCameraBusy), w, h)));
    if (why != 0) return Error(kCreateFailed, Error(errno_text(why)));
    return Error(kCreateFailed);
  }
  return std::unique_ptr<CameraBackend>(new VirtualCamera(lib, handle, reinterpret_cast<DeleteFn>(syms[1]),
                                                          reinterpret_cast<SendFn>(syms[2]),
                                                          reinterpret_cast<ConnectedFn>(syms[3]), w, h));
}

Result<std::unique_ptr<CameraBackend>> open_virtual_camera(uint64_t width, uint64_t height) {
  return open_virtual_camera_at(find_softcam_dll(), width, height);
}

}  // namespace tamsorin
