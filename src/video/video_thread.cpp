#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "util/log.h"
#include "video/video_types.h"

namespace tamsorin {

void spawn_video_thread(std::shared_ptr<VideoStats> stats, VideoReceiver rx, PreviewSink preview,
                        SizeCallback on_size) {
  try {
    std::thread([stats, rx = std::move(rx), preview = std::move(preview), on_size = std::move(on_size)]() mutable {
      pthread_setname_np(pthread_self(), "video");
      try {
        // Drains the queue until it closes or is told to stop.
        while (auto m = rx.recv()) {
          if (std::holds_alternative<VideoMsg::Shutdown>(m->msg)) break;
          if (auto* f = std::get_if<VideoMsg::Frame>(&m->msg)) stats->bytes.fetch_add(f->data.size());
        }
      } catch (const std::exception& e) {
        log::video().error("video thread: {}", e.what());
      }
    }).detach();
  } catch (const std::exception&) {
    std::fputs("spawn video thread\n", stderr);
    std::abort();
  }
}

}  // namespace tamsorin
