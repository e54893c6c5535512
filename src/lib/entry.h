#pragma once

namespace tamsorin {

// Chooses the run from the command line; neither run returns.
[[noreturn]] void main_entry(int argc, char** argv);

// True when any argument, the program's own path included, is "--headless".
bool wants_headless(int argc, char** argv);

[[noreturn]] void run_headless();
[[noreturn]] void run_app(int argc, char** argv);

}  // namespace tamsorin
