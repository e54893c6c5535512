#pragma once
// Detached, named threads whose body never lets an exception escape.
#include <functional>

#include "util/result.h"

namespace tamsorin {

// Starts `body` on a detached thread called `name` (at most 15 characters).
// An exception from the body is logged once and ends only that thread.
Status spawn_detached(const char* name, std::function<void()> body);

}  // namespace tamsorin
