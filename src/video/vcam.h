#pragma once
// The virtual camera library and its registration, as the core sees them.
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace tamsorin {

// The camera library beside the program, if any.
std::optional<std::filesystem::path> find_softcam_dll();

// True when the system's virtual camera device exists.
bool vcam_registered();

// Sets the virtual camera device up (asks for elevation); blocks until done.
// "Tamsorin Virtual Camera registered", or an error with the failure text.
Result<std::string> register_vcam();

}  // namespace tamsorin
