#include "audio/stream_thread.h"

#include <pthread.h>
#include <spdlog/fmt/fmt.h>

#include <thread>

#include "util/channel.h"
#include "util/log.h"

namespace tamsorin {
namespace {

void run_stream(StreamBuilder& build, Sender<Status>& reply, const StopFlag& stop) {
  auto stream = build();
  if (!stream) {
    (void)reply.try_send(Status(stream.take_error()));
    return;
  }
  if (auto s = (*stream)->start(); !s) {
    (void)reply.try_send(std::move(s));
    return;
  }
  (void)reply.try_send(Status());
  reply = Sender<Status>();
  while (!stop->load()) std::this_thread::sleep_for(kStopPoll);
  stream->reset();
}

}  // namespace

std::function<void(const Error&)> stream_ended_callback(const char* warning, StopFlag gone, StreamEnded ended) {
  return [warning, gone = std::move(gone), ended = std::move(ended)](const Error& e) {
    log::audio().warn(fmt::runtime(warning), e.message());
    gone->store(true);
    if (ended) ended();
  };
}

Result<StopFlag> start_stream_thread(StreamBuilder build) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = make_channel<Status>(1);
  try {
    std::thread t([build = std::move(build), tx = std::move(tx), stop]() mutable {
      pthread_setname_np(pthread_self(), "audio-stream");
      try {
        run_stream(build, tx, stop);
      } catch (const std::exception& e) {
        log::audio().error("audio stream thread: {}", e.what());
      } catch (...) {
        log::audio().error("audio stream thread: unknown exception");
      }
      // Reached after a caught exception too, so what the builder holds is released in both cases.
      build = nullptr;
    });
    t.detach();
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  RecvStatus st;
  auto r = rx.recv_timeout(kStartReplyTimeout, &st);
  if (!r) {
    // A late start must not leave a stream running without an owner.
    stop->store(true);
    // Closed means the sender went away without a reply, as when the builder throws.
    return Error(st == RecvStatus::Closed ? kThreadDiedText : kStartTimeoutText);
  }
  if (!*r) return r->take_error();
  return stop;
}

}  // namespace tamsorin
