#pragma once
// Runs a program as a child with pipes on its standard streams, for black-box
// tests of the real program.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamsorin::test {

// In a forked child: sets `env` (an empty value unsets), enters `cwd` when
// given, and runs argv; ends the child when it cannot.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                             const std::string& cwd = "");

class Child {
 public:
  // env: variables to set (an empty value unsets). The child gets its own
  // process group so that kill() also ends what it started.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
        const std::string& cwd = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output, without its line end.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads lines until one starts with `prefix`.
  std::optional<std::string> wait_for(const std::string& prefix,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Everything read from standard output so far.
  const std::vector<std::string>& lines() const { return lines_; }
  // Everything the child wrote to standard error so far.
  std::string stderr_text();

  void write(const std::string& text);
  void close_stdin();
  void kill(int sig = 15);
  // Exit status (as from waitpid), or none when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buf_, err_buf_;
  std::vector<std::string> lines_;
  bool exited_ = false;
  int status_ = 0;
};

// A fresh folder under the build tree, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs a program to its end (each line of its output within `line_limit`) and returns its
// standard output.
std::string run_output(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                       std::chrono::milliseconds line_limit = std::chrono::seconds(10));

// Path of a file in the build tree ("tamsorin", "testphone", ...).
std::string build_path(const std::string& name);

}  // namespace tamsorin::test
