#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace tamsorin::test {

void exec_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                const std::string& cwd) {
  for (const auto& [k, v] : env) {
    if (v.empty()) unsetenv(k.c_str());
    else setenv(k.c_str(), v.c_str(), 1);
  }
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& cwd) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) std::abort();
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    exec_child(argv, env, cwd);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  fcntl(out_, F_SETFL, O_NONBLOCK);
  fcntl(err_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  if (!exited_) {
    kill(SIGKILL);
    wait(std::chrono::seconds(5));
  }
  if (in_ >= 0) ::close(in_);
  ::close(out_);
  ::close(err_);
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // One read can bring several lines or part of one: "PORT 1\nPI" returns "PORT 1" and leaves
    // "PI" for the next call.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      lines_.push_back(line);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[4096];
    ssize_t n = ::read(out_, tmp, sizeof tmp);
    if (n > 0) buf_.append(tmp, static_cast<size_t>(n));
    else if (n == 0) return std::nullopt;
  }
}

std::optional<std::string> Child::wait_for(const std::string& prefix, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Each read gets only the time still left, so the limit covers the whole search and not each
    // line.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    if (line->rfind(prefix, 0) == 0) return line;
  }
}

std::string Child::stderr_text() {
  char tmp[4096];
  for (;;) {
    ssize_t n = ::read(err_, tmp, sizeof tmp);
    if (n <= 0) break;
    err_buf_.append(tmp, static_cast<size_t>(n));
  }
  return err_buf_;
}

void Child::write(const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(in_, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::kill(int sig) {
  // The negative number addresses the child's whole process group. Once the child is reaped its
  // number may be reused, hence the check of exited_.
  if (pid_ > 0 && !exited_) ::kill(-pid_, sig);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (exited_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    stderr_text();  // keep its pipe from filling up
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = st;
      return st;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TempDir::TempDir() {
  std::string tmpl = std::string(TAMSORIN_BINARY_DIR) + "/tmp-XXXXXX";
  std::filesystem::create_directories(TAMSORIN_BINARY_DIR);
  // mkdtemp writes the chosen name over the X's, so tmpl must be a writable string.
  char* p = mkdtemp(tmpl.data());
  if (!p) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string run_output(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       std::chrono::milliseconds line_limit) {
  Child c(argv, env);
  std::string out;
  while (auto l = c.read_line(line_limit)) out += *l + "\n";
  c.wait(std::chrono::seconds(10));
  return out;
}

std::string build_path(const std::string& name) { return std::string(TAMSORIN_BINARY_DIR) + "/" + name; }

}  // namespace tamsorin::test
