#pragma once
// The real window of the framework, built from the program's own
// configuration but with a test page, in a child process (a process runs one
// GTK application, and its end is the end of the process). The child reports
// lines over a pipe.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/app.h"

namespace tamsorin::test {

using PageFiles = std::vector<std::pair<std::string, std::string>>;

class WindowHost {
 public:
  // `commands` answers the page's own commands ("report" is built in);
  // `env` is set in the child before anything starts.
  WindowHost(const PageFiles& files, fw::CommandHandler commands, const std::map<std::string, std::string>& env = {});
  ~WindowHost();
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // Waits for a reported line starting with `prefix`.
  std::optional<std::string> wait_for(const std::string& prefix,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20));
  const std::vector<std::string>& lines() const { return lines_; }
  // Exit status once the child ended, none when it did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  int pid() const { return pid_; }

  // For the child's command handlers: send one line to the test.
  static void report(const std::string& line);

 private:
  int pid_ = -1, fd_ = -1;
  std::string buf_;
  std::vector<std::string> lines_;
  bool exited_ = false;
};

// True when a display is there to open windows on.
bool have_display();

}  // namespace tamsorin::test
