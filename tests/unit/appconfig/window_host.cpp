/*
 * Runs a page in the framework's window inside a forked child and hands what the child reports
 * back to the test. The constructor makes the pipe and forks; the child writes lines to it through
 * report(), and the parent reads them in wait_for(), which keeps each line so that later calls can
 * find it again. wait_exit() reaps the child and notes that, and otherwise the destructor kills
 * and reaps it.
 */
#include "window_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "app_context.h"
#include "unit/framework/stored_brotli.h"

namespace tamsorin::test {
namespace {

int g_report_fd = -1;

[[noreturn]] void run_child(const PageFiles& files, fw::CommandHandler commands,
                            const std::map<std::string, std::string>& env) {
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  // The page's bytes must outlive the table, which lives as long as the process.
  auto* streams = new std::vector<std::vector<uint8_t>>();
  streams->reserve(files.size());
  std::vector<fw::AssetEntry> entries;
  for (const auto& [path, text] : files) {
    streams->push_back(stored_brotli(text));
    entries.push_back({path, streams->back()});
  }
  auto ctx = generated_context(fw::AssetTable(std::move(entries), embedded_asset_table().policy_hashes("/"), {}));
  if (!ctx) {
    WindowHost::report("context failed: " + ctx.error().message());
    // _Exit skips the exit handlers and static destructors that the fork copied from the test
    // process, which must not run a second time here.
    std::_Exit(3);
  }
  fw::Builder b;
  b.plugin(fw::opener_plugin()).plugin(fw::dialog_plugin());
  b.invoke_handler(
      [commands](const fw::AppHandle& app, const std::string& cmd, const nlohmann::json& args, fw::Reply reply) {
        if (cmd == "report") {
          WindowHost::report(args.value("line", std::string("(no line)")));
          return reply(nlohmann::json(nullptr));
        }
        if (commands) return commands(app, cmd, args, std::move(reply));
        reply(Error("command " + cmd + " not found"));
      });
  auto app = b.build(std::move(*ctx));
  if (!app) {
    WindowHost::report("build failed: " + app.error().message());
    std::_Exit(3);
  }
  char name[] = "window-host";
  char* argv[] = {name, nullptr};
  app->run([](const fw::AppHandle&, fw::RunEvent e) { WindowHost::report(e == fw::RunEvent::Exit ? "exit" : "ready"); },
           1, argv);
}

}  // namespace

bool have_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

void WindowHost::report(const std::string& line) {
  std::string l = line + "\n";
  if (g_report_fd >= 0) (void)!::write(g_report_fd, l.data(), l.size());
}

WindowHost::WindowHost(const PageFiles& files, fw::CommandHandler commands,
                       const std::map<std::string, std::string>& env) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) std::abort();
  pid_ = fork();
  if (pid_ == 0) {
    ::close(p[0]);
    g_report_fd = p[1];
    // A process group of its own lets the destructor's kill of -pid_ reach the helper processes
    // too.
    setpgid(0, 0);
    run_child(files, std::move(commands), env);
  }
  ::close(p[1]);
  fd_ = p[0];
}

WindowHost::~WindowHost() {
  // Once wait_exit() has reaped the child, its pid may belong to another process and must not be
  // signalled. The second kill covers a child that has not reached setpgid yet.
  if (!exited_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> WindowHost::wait_for(const std::string& prefix, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The search starts at the oldest line on each call, so a line that came in earlier is found
  // even with a limit of 1 ms.
  size_t seen = 0;
  for (;;) {
    for (; seen < lines_.size(); ++seen)
      if (lines_[seen].rfind(prefix, 0) == 0) return lines_[seen];
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd_ < 0) return std::nullopt;
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    // After the end of the pipe the loop goes round once more, and the negative fd_ then ends this
    // wait and later ones.
    if (n <= 0) {
      ::close(fd_);
      fd_ = -1;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf_.find('\n')) != std::string::npos; buf_.erase(0, nl + 1))
      lines_.push_back(buf_.substr(0, nl));
  }
}

std::optional<int> WindowHost::wait_exit(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return status;
    }
    usleep(20000);
  }
  return std::nullopt;
}

}  // namespace tamsorin::test
