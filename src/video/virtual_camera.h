#pragma once
// The virtual camera over the camera library (softcam.so), loaded at run time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "video/camera_backend.h"

namespace tamsorin {

inline constexpr const char* kCameraName = "Tamsorin Virtual Camera";
inline constexpr const char* kLibraryNotFound = "softcam.so not found";
inline constexpr const char* kCreateFailed =
    "Could not create the virtual camera (is another Tamsorin window running?)";
// Why a camera could not be made, for the log: the page keeps the text above.
inline constexpr const char* kCameraBusy =
    "the camera device is busy: an application reads it at another size than {}x{}, or another program writes to it";
inline constexpr const char* kNoCameraDevice =
    "There is no Tamsorin Virtual Camera device yet. Open Setup and register the camera.";
inline constexpr const char* kSymbolFailed = "GetProcAddress failed";
inline constexpr const char* kSymbolFailedSilently = "GetProcAddress failed, but system did not report the error";

// The first of softcam/softcam.so, resources/softcam/softcam.so and
// softcam.so under `dir` that exists, whatever kind of entry it is.
std::optional<std::filesystem::path> find_softcam_dll_in(const std::filesystem::path& dir);

// Loads the library at `library` (none: "softcam.so not found") and makes a
// camera of width x height, each rounded down to a multiple of 4. When the
// library makes none, the video4linux class folder tells why: no device with
// our label (the user is sent to Setup), or a device that someone else holds.
Result<std::unique_ptr<CameraBackend>> open_virtual_camera_at(const std::optional<std::filesystem::path>& library,
                                                              uint64_t width, uint64_t height,
                                                              const std::filesystem::path& video4linux);
Result<std::unique_ptr<CameraBackend>> open_virtual_camera_at(const std::optional<std::filesystem::path>& library,
                                                              uint64_t width, uint64_t height);

// The same with the library that find_softcam_dll finds.
Result<std::unique_ptr<CameraBackend>> open_virtual_camera(uint64_t width, uint64_t height);

}  // namespace tamsorin
