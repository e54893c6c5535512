#include "lib/entry.h"

#include <csignal>
#include <cstring>

namespace tamsorin {

bool wants_headless(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--headless") == 0) return true;
  return false;
}

void main_entry(int argc, char** argv) {
  // A phone that hangs up must never end the program.
  std::signal(SIGPIPE, SIG_IGN);
  if (wants_headless(argc, argv)) run_headless();
  run_app(argc, argv);
}

}  // namespace tamsorin
