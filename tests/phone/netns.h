#pragma once
// Two network namespaces joined by a veth pair, so that a test phone reaches
// the program from an address that is not loopback (and must pair by PIN).
// Names are unique per test process; everything is removed on destruction.
// Needs root (or CAP_SYS_ADMIN); create() fails with one clear line otherwise.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace tamsorin::test {

class NetnsPair {
 public:
  static Result<std::unique_ptr<NetnsPair>> create();
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& pc_ip() const { return pc_ip_; }
  const std::string& phone_ip() const { return phone_ip_; }
  // argv prefixed so that it runs inside the PC's or the phone's namespace.
  std::vector<std::string> in_pc(std::vector<std::string> argv) const { return wrap(pc_ns_, std::move(argv)); }
  std::vector<std::string> in_phone(std::vector<std::string> argv) const { return wrap(phone_ns_, std::move(argv)); }

  // One more address on the phone's side (10.77.0.3, .4, ...), for tests that
  // need many hosts; connect from it with TestPhone::connect's `from`.
  Result<std::string> add_phone_ip();
  // Runs `fn` on a thread of its own inside the phone's namespace (sockets
  // made there stay in it) and waits for it.
  Status run_in_phone(const std::function<void()>& fn) const { return run_in(phone_ns_, fn); }
  Status run_in_pc(const std::function<void()>& fn) const { return run_in(pc_ns_, fn); }

 private:
  NetnsPair() = default;
  static std::vector<std::string> wrap(const std::string& ns, std::vector<std::string> argv);
  static Status run_in(const std::string& ns, const std::function<void()>& fn);

  std::string pc_ns_, phone_ns_, pc_ip_ = "10.77.0.1", phone_ip_ = "10.77.0.2";
  bool made_pc_ = false, made_phone_ = false;
  int next_host_ = 3;
};

// Runs a command, waits for it, and returns its exit status (-1 when it could
// not run); its output is discarded.
int run_quiet(const std::vector<std::string>& argv);

}  // namespace tamsorin::test
