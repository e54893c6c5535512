#pragma once
// A short-lived connection to the sound server for one question, driven on the
// caller's thread with a deadline, so that a stuck server can never hold the
// caller for longer than the time limit.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>

#include "util/result.h"

namespace tamsorin::pulse {

class Query {
 public:
  Query();
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Connects within the deadline, or fails with the server's reason.
  Status connect();
  // Runs the loop until `done` says so; fails when the deadline passes first
  // or the connection breaks.
  Status run_until(const std::function<bool()>& done);
  // Runs `op` to its end (it must have been started on this query's context).
  Status wait(pa_operation* op);

  pa_context* context() const { return ctx_; }
  std::string error_text() const;

 private:
  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace tamsorin::pulse
