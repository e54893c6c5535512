#pragma once
// One row of the table that scripts/bench prints: a figure of ours beside the
// figure it is measured against, and the goal that relates them. The script
// runs each benchmark several times and shows the spread of ours / reference.
//
//   BENCH<TAB>what<TAB>ours<TAB>reference<TAB>unit<TAB>goal
//
// A goal is "ratio<=X" (ours / reference), "ours<=X", "ours<=ref+X" or "-".
#include <cstdio>
#include <string>

namespace tamsorin::bench {

inline void report(const std::string& what, double ours, double reference, const std::string& unit,
                   const std::string& goal) {
  std::printf("BENCH\t%s\t%.4f\t%.4f\t%s\t%s\n", what.c_str(), ours, reference, unit.c_str(), goal.c_str());
  std::fflush(stdout);
}

}  // namespace tamsorin::bench
