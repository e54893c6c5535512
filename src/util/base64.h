#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tamsorin {

// Standard alphabet with padding (RFC 4648).
std::string base64_encode(std::span<const uint8_t> data);

}  // namespace tamsorin
