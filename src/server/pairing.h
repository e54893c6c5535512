#pragma once
#include <string>

namespace tamsorin {

// Six decimal digits from the kernel's generator.
std::string new_pin();

}  // namespace tamsorin
