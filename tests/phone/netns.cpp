/*
 * Builds two network namespaces joined by a veth pair by running the ip command, and runs
 * callbacks inside them. create() records each namespace as soon as it exists, so an error return
 * at a later step destroys the half-built object and its destructor deletes only what was made.
 * Callbacks run on a short-lived thread because setns moves only the calling thread, which leaves
 * the caller in its own namespace.
 */
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tamsorin::test {

// argv must hold at least the program name, which is looked up in PATH. A child killed by a signal
// gives -1, and a program that cannot be executed gives 127.
int run_quiet(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    // execvp needs a null-terminated array. The pointers borrow from argv, which stays alive in
    // the child until the exec.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
    // and flush a second time.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> NetnsPair::wrap(const std::string& ns, std::vector<std::string> argv) {
  std::vector<std::string> out = {"ip", "netns", "exec", ns};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Result<std::unique_ptr<NetnsPair>> NetnsPair::create() {
  static std::atomic<int> counter{0};
  // The process id separates concurrent test processes and the counter separates pairs within one:
  // process 4242 gets 4242x0, then 4242x1.
  const std::string tag = std::to_string(getpid()) + "x" + std::to_string(counter++);
  std::unique_ptr<NetnsPair> n(new NetnsPair());
  n->pc_ns_ = "tam-pc-" + tag;
  n->phone_ns_ = "tam-ph-" + tag;
  if (run_quiet({"ip", "netns", "add", n->pc_ns_}) != 0)
    return Error("network namespaces are not available here (ip netns add refused)");
  n->made_pc_ = true;
  if (run_quiet({"ip", "netns", "add", n->phone_ns_}) != 0) return Error("ip netns add refused");
  n->made_phone_ = true;
  // Interface names live inside the namespaces, so fixed ones cannot clash.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "-n", n->pc_ns_, "link", "add", "veth-pc", "type", "veth", "peer", "name", "veth-ph", "netns",
       n->phone_ns_},
      {"ip", "-n", n->pc_ns_, "addr", "add", n->pc_ip_ + "/24", "dev", "veth-pc"},
      {"ip", "-n", n->phone_ns_, "addr", "add", n->phone_ip_ + "/24", "dev", "veth-ph"},
      {"ip", "-n", n->pc_ns_, "link", "set", "veth-pc", "up"},
      {"ip", "-n", n->phone_ns_, "link", "set", "veth-ph", "up"},
      {"ip", "-n", n->pc_ns_, "link", "set", "lo", "up"},
      {"ip", "-n", n->phone_ns_, "link", "set", "lo", "up"},
  };
  // The order matters: the link must exist before it can get addresses or be brought up. Items 3
  // and 4 of a step name the failed action, such as "addr add".
  for (const auto& s : steps) {
    if (run_quiet(s) != 0) return Error("setting up the veth pair failed at: " + s[3] + " " + s[4]);
  }
  return n;
}

Result<std::string> NetnsPair::add_phone_ip() {
  // 254 is the last host address, as 255 is the broadcast address of the /24. The number is used
  // up even when the command below fails.
  if (next_host_ > 254) return Error("no addresses left in the /24");
  std::string ip = "10.77.0." + std::to_string(next_host_++);
  if (run_quiet({"ip", "-n", phone_ns_, "addr", "add", ip + "/24", "dev", "veth-ph"}) != 0)
    return Error("ip addr add " + ip + " refused");
  return ip;
}

// The lambda can capture by reference because join comes before the return. fn must not throw,
// since an exception leaving a thread's function ends the process.
Status NetnsPair::run_in(const std::string& ns, const std::function<void()>& fn) {
  Status result;
  std::thread t([&] {
    // ip netns keeps each named namespace as a file in this directory, and setns takes a
    // descriptor to it.
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      result = Error("cannot enter " + ns);
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    fn();
  });
  t.join();
  return result;
}

NetnsPair::~NetnsPair() {
  // Deleting a namespace removes its end of the veth pair and with it the other.
  if (made_pc_) run_quiet({"ip", "netns", "del", pc_ns_});
  if (made_phone_) run_quiet({"ip", "netns", "del", phone_ns_});
}

}  // namespace tamsorin::test
