#pragma once
// Random numbers. Everything that must not be guessed (the PIN, ids) is drawn
// from the kernel's generator.
#include <cstdint>
#include <string>

namespace tamsorin {

// 32 random bits from the kernel (getrandom); never fails.
uint32_t secure_u32();

// A uniform number in [0, bound) without modulo bias; bound > 0.
uint32_t secure_below(uint32_t bound);

// n random lower-case hexadecimal digits.
std::string random_hex(size_t n);

}  // namespace tamsorin
