// Until the camera layer exists: no library, nothing registered.
#include "video/vcam.h"

namespace tamsorin {

std::optional<std::filesystem::path> find_softcam_dll() { return std::nullopt; }
bool vcam_registered() { return false; }
Result<std::string> register_vcam() { return Error("softcam.so not found"); }

}  // namespace tamsorin
