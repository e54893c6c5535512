#pragma once
// An X server of the test's own, so that pointer drags and focus are not
// disturbed by the windows of tests running beside it.
#include <string>

#include "support/process.h"

namespace tamsorin::test {

class PrivateDisplay {
 public:
  PrivateDisplay() : server_({"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}) {
    if (auto line = server_.read_line(std::chrono::seconds(15)); line && !line->empty()) name_ = ":" + *line;
  }
  ~PrivateDisplay() {
    server_.kill(15);
    server_.wait();
  }
  // ":N", or "" when the server did not start.
  const std::string& name() const { return name_; }

 private:
  Child server_;
  std::string name_;
};

}  // namespace tamsorin::test
