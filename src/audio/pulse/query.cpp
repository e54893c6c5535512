/*
 * Asks the sound server for one thing at a time on the caller's thread. The constructor sets one
 * deadline, which connect() and the later wait() calls share; connect() has to succeed before an
 * operation is started on context(). Both go through run_until(), which turns the loop itself, so
 * the server's callbacks run inside these calls and may write to the caller's locals.
 */
#include "audio/pulse/query.h"

#include "audio/device.h"
#include "audio/pulse/texts.h"

namespace tamsorin::pulse {

Query::Query() : deadline_(std::chrono::steady_clock::now() + kServerTimeout) {
  ml_ = pa_mainloop_new();
  if (ml_) ctx_ = pa_context_new(pa_mainloop_get_api(ml_), kClientName);
}

Query::~Query() {
  if (ctx_) {
    // The context uses the loop's API, so it goes first.
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
  }
  if (ml_) pa_mainloop_free(ml_);
}

std::string Query::error_text() const { return ctx_ ? pa_strerror(pa_context_errno(ctx_)) : "out of memory"; }

Status Query::run_until(const std::function<bool()>& done) {
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) return Error(kServerTimeoutText);
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - now).count();
    if (pa_mainloop_prepare(ml_, static_cast<int>(left)) < 0 || pa_mainloop_poll(ml_) < 0 ||
        pa_mainloop_dispatch(ml_) < 0) {
      return Error(kServerLost);
    }
    const auto st = pa_context_get_state(ctx_);
    if (!PA_CONTEXT_IS_GOOD(st)) return Error(std::string(kServerLost) + ": " + error_text());
  }
  return {};
}

Status Query::connect() {
  if (!ctx_) return Error(kCannotReach, Error("out of memory"));
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return Error(std::string(kCannotReach) + ": " + error_text());
  auto s = run_until([&] {
    const auto st = pa_context_get_state(ctx_);
    return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
  });
  if (pa_context_get_state(ctx_) == PA_CONTEXT_READY) return {};
  // A timeout keeps its own text, which callers can compare to tell a slow server from an absent
  // one.
  if (!s && s.error().message() == kServerTimeoutText) return s;
  return Error(std::string(kCannotReach) + ": " + error_text());
}

Status Query::wait(pa_operation* op) {
  if (!op) return Error(error_text());
  auto s = run_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  if (s && pa_operation_get_state(op) == PA_OPERATION_CANCELLED) s = Error(error_text());
  // After a timeout the operation may still be pending; cancelling it keeps its callback from
  // writing to locals the caller is about to leave.
  if (!s) pa_operation_cancel(op);
  pa_operation_unref(op);
  return s;
}

}  // namespace tamsorin::pulse
