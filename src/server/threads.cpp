/*
 * Runs a function on a detached thread of its own: what the function throws ends in the log, and a
 * thread that cannot be started is reported to the caller as an Error.
 */
#include "server/threads.h"

#include <pthread.h>

#include <exception>
#include <thread>

#include "util/log.h"

namespace tamsorin {

Status spawn_detached(const char* name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)]() mutable {
      // Only the pointer was captured, so `name` must stay valid after the caller returns, as a
      // string literal does.
      pthread_setname_np(pthread_self(), name);
      try {
        body();
      } catch (const std::exception& e) {
        log::server().error("thread {} failed: {}", name, e.what());
      } catch (...) {
        log::server().error("thread {} failed", name);
      }
    }).detach();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return {};
}

}  // namespace tamsorin
