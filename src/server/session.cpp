#include "server/session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "lib/app_state.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "server/pairing.h"
#include "server/session_audio.h"
#include "server/threads.h"
#include "transfer/transfer_state.h"
#include "util/json.h"
#include "util/log.h"

namespace tamsorin {

namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 100ms;
constexpr auto kByeGrace = 150ms;
constexpr auto kSilenceLimit = 8s;
constexpr auto kPingEvery = 2s;
constexpr auto kKeyframeEvery = 500ms;
constexpr uint32_t kFullTurn = 360;

std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

int64_t mono_ticks() { return mono_now().time_since_epoch().count(); }

// What the receive loop and the timer share.
struct SessionShared {
  std::atomic<int64_t> last_rx{mono_ticks()};  // monotonic, so a clock change cannot end a session
  std::atomic<bool> timer_stop{false};
  // Held by its own pointer, like the PONG count below, so the detached writer thread can keep
  // using it without holding the rest of this struct.
  std::shared_ptr<std::atomic<bool>> writer_alive = std::make_shared<std::atomic<bool>>(true);
  // Payload bytes of the PONGs queued or being written.
  std::shared_ptr<std::atomic<size_t>> pong_bytes = std::make_shared<std::atomic<size_t>>(0);
};

// Runs on a detached thread with its own descriptor for the connection. It ends the session by
// shutting the socket down, which makes the blocked read in Session::receive return.
void session_timer_loop(std::shared_ptr<AppState> state, Sender<Packet> tx, std::shared_ptr<SessionShared> shared,
                        Socket conn) {
  const MonoTime start = mono_now();
  // Set in the past so that a key frame wanted right at the start is not held back by the 500 ms
  // spacing.
  MonoTime last_keyframe_request = start - 5s;
  MonoTime last_ping = start;
  for (;;) {
    if (shared->timer_stop.load()) return;
    std::this_thread::sleep_for(kTick);
    // A timer whose session has ended must not take a request meant for the next one.
    if (shared->timer_stop.load()) return;
    const MonoTime now = mono_now();
    if (state->disconnect_requested.exchange(false)) {
      (void)tx.try_send(make_packet(PacketKind::BYE, bytes_of(kClosedOnPc)));
      // Gives the writer thread time to send the BYE just queued; an immediate shutdown could cut
      // it off.
      std::this_thread::sleep_for(kByeGrace);
      ::shutdown(conn.fd(), SHUT_RDWR);
      return;
    }
    const MonoTime last_rx{MonoClock::duration(shared->last_rx.load())};
    // The receive loop may store a newer time after `now` was read, and that counts as no silence.
    // A dead writer ends the session as well, since nothing could reach the phone any more.
    if ((now > last_rx && now - last_rx > kSilenceLimit) || !shared->writer_alive->load()) {
      ::shutdown(conn.fd(), SHUT_RDWR);
      return;
    }
    if (state->video_stats->keyframe_wanted.exchange(false) && now - last_keyframe_request > kKeyframeEvery) {
      last_keyframe_request = now;
      (void)tx.try_send(json_packet(PacketKind::CONTROL, nlohmann::json{{"cmd", "request_keyframe"}}));
    }
    if (now - last_ping > kPingEvery) {
      last_ping = now;
      (void)tx.try_send(make_packet(PacketKind::PING, be64(now_micros())));
    }
  }
}

class Session {
 public:
  Session(std::shared_ptr<AppState> state, Sender<Packet> tx) : state_(state), tx_(tx), audio_(state, tx) {}

  // Reads packets until BYE or an error.
  Status receive(PacketReader& reader, SessionShared& shared) {
    for (;;) {
      auto p = reader.read_packet();
      if (!p) return p.take_error();
      shared.last_rx.store(mono_ticks());
      switch (p->kind) {
        case PacketKind::PING:
          answer_ping(std::move(p->payload), *shared.pong_bytes);
          break;
        case PacketKind::STREAM_CONFIG:
          apply_stream_config(p->payload);
          break;
        case PacketKind::VIDEO_CONFIG:
          (void)state_->video_tx.send_timeout(VideoMsg{VideoMsg::Config{std::move(p->payload)}}, kConfigSendLimit);
          skipping_ = false;
          break;
        case PacketKind::VIDEO_FRAME:
          if (auto s = on_frame(std::move(p->payload), (p->flags & kKeyFrameFlag) != 0); !s) return s;
          break;
        case PacketKind::MIC_AUDIO:
          state_->audio_bytes.fetch_add(p->payload.size());
          audio_.push_mic(p->payload);
          break;
        case PacketKind::PHONE_STATUS:
          on_phone_status(p->payload);
          break;
        case PacketKind::PONG:
          if (p->payload.size() == 8) {
            uint64_t t = 0;
            for (uint8_t b : p->payload) t = (t << 8) | b;
            uint64_t now = now_micros();
            state_->latency_us.store(t > now ? 0 : now - t);
          }
          break;
        case PacketKind::BYE:
          return {};
        default:
          break;  // read and ignored, whatever the kind
      }
    }
  }

  // Stops the microphone, then the capture.
  void stop_audio() { audio_.stop(); }

 private:
  // A PONG echoes the PING whatever its size; while the writer is behind by
  // more than the queue's byte bound, PONGs are dropped, so that a phone that
  // sends large PINGs and reads nothing cannot make the PC hold its echoes.
  void answer_ping(std::vector<uint8_t> payload, std::atomic<size_t>& queued) {
    // Taken now because the payload is moved away before the size is needed again.
    const size_t size = payload.size();
    const size_t before = queued.fetch_add(size);
    // The bytes are added first and taken back on refusal, so the writer thread can subtract at
    // the same time without a lock. When nothing is queued, one PONG passes even if it alone is
    // over the bound.
    if (before != 0 && before + size > kSessionQueueBytes) {
      queued.fetch_sub(size);
      return;
    }
    // A packet the queue refused never reaches the writer, so its bytes are given back here; for a
    // queued one the writer's callback does it.
    if (tx_.try_send(make_packet(PacketKind::PONG, std::move(payload))) != SendStatus::Ok) queued.fetch_sub(size);
  }

  Status on_frame(std::vector<uint8_t> data, bool key) {
    VideoStats& stats = *state_->video_stats;
    // Once a frame has been dropped, later ones that build on it cannot be decoded properly, so
    // they are dropped until a key frame is queued.
    if (!key && skipping_) {
      stats.dropped.fetch_add(1);
      return {};
    }
    // Key frames are exempt from the backlog limit, because they are what ends the skipping; they
    // are dropped only when the queue itself is full.
    if (!key && state_->video_tx.len() >= kVideoBacklog) {
      start_skipping();
      return {};
    }
    switch (state_->video_tx.try_send(VideoMsg{VideoMsg::Frame{std::move(data), key}})) {
      case SendStatus::Ok:
        skipping_ = false;
        break;
      case SendStatus::Full:
        start_skipping();
        break;
      case SendStatus::Closed:
        // With the video queue closed no frame can be delivered again, so this error ends the
        // session, unlike a full queue.
        return Error(kVideoThreadGone);
    }
    return {};
  }

  void start_skipping() {
    state_->video_stats->dropped.fetch_add(1);
    state_->video_stats->keyframe_wanted.store(true);
    skipping_ = true;
  }

  void on_phone_status(const std::vector<uint8_t>& payload) {
    if (!json_payload_fits(PacketKind::PHONE_STATUS, payload.size())) return;
    std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    // The strict reader bounds the nesting; the general one then keeps the
    // last of a repeated key.
    if (!json::parse(text)) return;
    nlohmann::json value;
    try {
      value = nlohmann::json::parse(text);
    } catch (...) {
      return;
    }
    {
      auto s = state_->session.lock();
      // The stored session may be empty, in which case the status is still announced but kept
      // nowhere.
      if (*s) (*s)->phone_status = value;
    }
    state_->emit(UiEvent{UiEvent::PhoneStatus{std::move(value)}});
  }

  void apply_stream_config(const std::vector<uint8_t>& payload) {
    // Too large to be a configuration: read like one that is not JSON.
    std::optional<StreamConfig> read;
    if (json_payload_fits(PacketKind::STREAM_CONFIG, payload.size())) {
      auto r = read_stream_config(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
      if (r) read = std::move(*r);
    }
    StreamConfig cfg = read ? std::move(*read) : StreamConfig{};
    VideoStats& stats = *state_->video_stats;
    stats.phone_rotation.store(cfg.video.rotation % kFullTurn);
    stats.screen_share.store(cfg.video.facing == "screen");

    bool mic_enabled, speaker_enabled, speaker_mirror;
    {
      auto s = state_->settings.lock();
      mic_enabled = s->mic_enabled;
      speaker_enabled = s->speaker_enabled;
      speaker_mirror = s->speaker_mirror;
    }

    audio_.configure(cfg, mic_enabled, speaker_enabled, speaker_mirror);
    if (!cfg.video.enabled) (void)state_->video_tx.try_send(VideoMsg{VideoMsg::Reset{}});
  }

  std::shared_ptr<AppState> state_;
  Sender<Packet> tx_;
  bool skipping_ = false;
  SessionAudio audio_;
};

}  // namespace

SpeakerSink speaker_packet_sink(Sender<Packet> tx) {
  return [tx = std::move(tx)](std::vector<uint8_t> chunk) mutable {
    (void)tx.try_send(make_packet(PacketKind::SPEAKER_AUDIO, std::move(chunk)));
  };
}

// False means either that no phone is connected or that the queue did not take the packet. True
// means queued, not yet sent.
bool send_to_phone(AppState& state, Packet packet) {
  auto tx = state.session_tx.lock();
  if (!*tx) return false;
  return (*tx)->try_send(std::move(packet)) == SendStatus::Ok;
}

// The welcome is written directly, before the queue is published in session_tx, so no queued
// packet can come ahead of it. On an error return after that point the state stays as set here,
// and end_session is what clears it.
Status run_session(std::shared_ptr<AppState> state, Socket socket, PacketReader reader, PacketWriter writer,
                   Hello hello, const sockaddr_storage& peer) {
  std::string pc_name;
  bool speaker_wanted;
  {
    auto s = state->settings.lock();
    pc_name = s->pc_name;
    speaker_wanted = s->speaker_enabled;
  }
  // Announced to the phone only when the user wants it and the audio side is ready.
  const bool speaker = speaker_wanted && audio_status().speaker_ready;

  nlohmann::json welcome = {{"ok", true}, {"os", "linux"},      {"pc_id", state->pc_id}, {"pc_name", pc_name},
                            {"proto", 1}, {"speaker", speaker}, {"transfer", true}};
  if (auto s = writer.write_packet(json_packet(PacketKind::HELLO_REPLY, welcome)); !s) return s;

  auto [tx, rx] = make_channel<Packet>(kSessionQueue);
  state->session_tx.set(tx);

  auto shared = std::make_shared<SessionShared>();
  if (auto s = spawn_detached("session-writer",
                              [rx = std::make_shared<Receiver<Packet>>(std::move(rx)),
                               w = std::make_shared<PacketWriter>(std::move(writer)), alive = shared->writer_alive,
                               pong_bytes = shared->pong_bytes] {
                                counting_writer_loop(std::move(*rx), std::move(*w), alive, [pong_bytes](const Packet& p) {
                                  // Takes back what answer_ping added, which makes room for
                                  // further PONGs.
                                  if (p.kind == PacketKind::PONG) pong_bytes->fetch_sub(p.payload.size());
                                });
                              });
      !s) {
    return s;
  }

  SessionInfo info;
  info.device_id = hello.device_id;
  info.device_name = hello.device_name.empty() ? kDefaultPhoneName : hello.device_name;
  info.model = hello.model;
  info.app_version = hello.app_version;
  info.address = ip_text(peer);
  info.since_ms = now_micros() / 1000;
  // Cleared before the session is visible, so that a disconnect asked for as
  // soon as the page sees it is not lost.
  state->disconnect_requested.store(false);
  state->session.set(info);
  {
    // Emitted under the lock so that no later update of this session can
    // overtake its first announcement.
    auto s = state->session.lock();
    state->emit(UiEvent{UiEvent::Session{*s}});
  }

  // A zero timeout lets a read block without limit, in place of any timeout set on the socket
  // earlier. Silence is from here on the timer's business.
  timeval none{0, 0};
  if (setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0) return Error(errno_text(errno));
  // A second descriptor for the same connection: the timer can outlive this function, and its
  // shutdown must not hit an unrelated file that has since been given the old number.
  Socket timer_conn(::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0));
  if (!timer_conn.valid()) return Error(errno_text(errno));
  if (auto s = spawn_detached("session-timer",
                              [state, t = tx, shared, c = std::make_shared<Socket>(std::move(timer_conn))]() mutable {
                                session_timer_loop(state, std::move(t), shared, std::move(*c));
                              });
      !s) {
    return s;
  }

  Status result;
  {
    Session session(state, tx);
    result = session.receive(reader, *shared);
    // Stopped before the audio is closed, which may take a while, so that the timer does not act
    // for a session that has already ended.
    shared->timer_stop.store(true);
    session.stop_audio();
  }
  // Gives up this function's sender. Copies remain in session_tx until end_session, and in the
  // timer until it notices the stop flag, within about one tick.
  tx = Sender<Packet>();
  ::shutdown(socket.fd(), SHUT_RDWR);
  return result;
}

void end_session(AppState& state) {
  state.session_tx.set(std::nullopt);
  abort_socket(state.transfers);
  (void)state.video_tx.try_send(VideoMsg{VideoMsg::Reset{}});
  // Whoever hears that the session ended may start the next one at once, so
  // the slot is free before the end is told. Both happen under the lock that
  // the next session announces itself under: its start cannot come before
  // this end.
  auto s = state.session.lock();
  const bool had = s->has_value();
  s->reset();
  state.session_active.store(false);
  if (had) state.emit(UiEvent{UiEvent::Session{std::nullopt}});
}

}  // namespace tamsorin
