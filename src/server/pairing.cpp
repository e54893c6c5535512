#include "server/pairing.h"

#include <cstdio>

#include "util/random.h"

namespace tamsorin {

std::string new_pin() {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", secure_below(1000000));
  return buf;
}

}  // namespace tamsorin
