/*
 * Answers a request for the window with a message on standard error and exit status 1.
 */
#include <cstdio>
#include <cstdlib>

#include "lib/entry.h"

namespace tamsorin {

void run_app(int, char**) {
  std::fputs("error while building Tamsorin: the window is not available in this build\n", stderr);
  std::exit(1);
}

}  // namespace tamsorin
