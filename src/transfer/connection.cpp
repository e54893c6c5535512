#include "transfer/connection.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <thread>

#include "platform/clock.h"
#include "platform/files.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"
#include "transfer/transfer_api.h"
#include "transfer/transfer_state.h"
#include "transfer/transfer_texts.h"
#include "util/log.h"

namespace tamsorin {

namespace {

// Atomic because the setter and the connections can run on different threads. The socket takes the
// value when a connection starts, so a later change does not alter its timeout.
std::atomic<int64_t> g_receive_limit_ms{std::chrono::milliseconds(xfer::kReceiveLimit).count()};

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Every thread body ends here on an exception instead of ending the program;
// false after an exception.
template <class F>
bool guarded(const char* name, F&& body) {
  name_thread(name);
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    log::server().error("{}: {}", name, e.what());
  } catch (...) {
    log::server().error("{}: unknown exception", name);
  }
  return false;
}

// Joins the sender on every way out of the connection, an exception's too;
// `stop` first makes it end (the ending's own steps do it on the usual way).
struct JoinOnExit {
  std::optional<std::thread>& thread;
  std::function<void()> stop;
  ~JoinOnExit() {
    if (!thread || !thread->joinable()) return;
    stop();
    thread->join();
  }
};

Packet ping_packet() {
  const uint64_t now = now_micros();
  std::vector<uint8_t> payload(8);
  // Big-endian, highest byte first: i = 0 shifts by 56, i = 7 by 0, so the value 0x0102 ends in
  // the bytes 01 02.
  for (int i = 0; i < 8; ++i) payload[i] = static_cast<uint8_t>(now >> (56 - 8 * i));
  return Packet{PacketKind::PING, 0, now_micros(), std::move(payload)};
}

Status set_receive_limit(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. A limit of 0 would switch the timeout off, since that is
  // how SO_RCVTIMEO reads a zero timeval.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Error(errno_text(errno));
  return {};
}

// Why a connection ended when the phone went quiet: the rule, not the
// socket's code.
std::string silence_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // Whole seconds are shown as such: 2000 gives "2 s", 1500 gives "1500 ms".
  const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "the phone sent nothing for " + span + " (silence limit)";
}

}  // namespace

void set_transfer_receive_limit(std::chrono::milliseconds limit) { g_receive_limit_ms.store(limit.count()); }

void xfer_ping_loop(Sender<Packet> tx, AliveFlag alive) {
  // Sleeps in short steps so that the thread and its sender go soon after the
  // link ends.
  constexpr auto kStep = std::chrono::milliseconds(100);
  while (alive->load()) {
    // The first PING goes out only after a full interval, not at the start of the link.
    for (auto slept = MonoClock::duration::zero(); slept < xfer::kPingInterval && alive->load(); slept += kStep)
      std::this_thread::sleep_for(kStep);
    if (!alive->load()) break;
    (void)tx.send_timeout(ping_packet(), xfer::kPingSendLimit);
  }
}

std::optional<TransferJob> xfer_sender_thread(std::shared_ptr<AppState> state, Sender<Packet> tx,
                                              Receiver<char> wake_rx, AliveFlag alive, uint64_t generation) {
  Transfers& t = state->transfers;
  while (alive->load()) {
    std::unique_lock turn(t.send_turn);
    if (!alive->load()) break;
    std::optional<TransferJob> job;
    {
      std::lock_guard lk(t.jobs_mu);
      if (!t.jobs.empty()) {
        job = std::move(t.jobs.front());
        t.jobs.pop_front();
      }
    }
    if (!job) {
      turn.unlock();
      RecvStatus st = RecvStatus::Ok;
      (void)wake_rx.recv_timeout(xfer::kSenderIdleWait, &st);
      if (st == RecvStatus::Closed) break;
      continue;
    }
    SendOutcome outcome;
    try {
      outcome = sender_loop(t, state->event_sink, tx, *job, *alive, generation);
    } catch (...) {
      // The phone hears that the batch stops, the page sees it failed, and
      // the connection ends (the caller's part).
      (void)tx.try_send(json_packet(PacketKind::BATCH_CANCEL, nlohmann::json{{"batch", job->id}}));
      try {
        fail_transfer_item(t, state->event_sink, job->id, xfer::kSendStopped);
      } catch (...) {
      }
      throw;
    }
    if (outcome != SendOutcome::LinkLost) continue;
    if (t.link_generation.load() == generation) return job;
    // A newer connection took over: the batch goes out again from its start,
    // ahead of the ones queued after it, before that connection sends
    // anything (it waits for the turn).
    update_item(t, state->event_sink, job->id, [](TransferItem& it) {
      it.state = xfer::kQueued;
      it.files_done = 0;
      it.bytes_done = 0;
      it.owner = 0;
    });
    {
      std::lock_guard lk(t.jobs_mu);
      t.jobs.push_front(std::move(*job));
    }
    std::lock_guard lk(t.wake_mu);
    if (t.wake_tx) (void)t.wake_tx->try_send('w');
    break;
  }
  return std::nullopt;
}

Status serve_transfer_connection(std::shared_ptr<AppState> state, Socket socket, PacketReader reader,
                                 PacketWriter writer) {
  Transfers& t = state->transfers;
  // The new generation is counted before the old link is aborted, so that the
  // old connection's ending already knows it has been replaced.
  const uint64_t generation = t.link_generation.fetch_add(1) + 1;
  abort_socket(t);

  auto packets = make_channel<Packet>(kLinkQueue);
  Sender<Packet> tx = std::move(packets.first);
  Receiver<Packet> rx = std::move(packets.second);
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto wake = make_channel<char>(kWakeQueue);
  Sender<char> wake_tx = std::move(wake.first);
  Receiver<char> wake_rx = std::move(wake.second);
  std::optional<TransferJob> unfinished;
  std::optional<std::thread> sender;
  JoinOnExit join_sender{sender, [&] {
                           alive->store(false);
                           ::shutdown(socket.fd(), SHUT_RDWR);
                           (void)wake_tx.try_send('w');
                         }};
  Status result;
  const int socket_fd = socket.fd();

  // Closes when the writer has ended: it has written everything queued once
  // every sender is gone, or its write failed.
  auto writer_end = make_channel<char>(1);
  Receiver<char> writer_done = std::move(writer_end.second);

  auto start = [&]() -> Status {
    std::thread([rx = std::move(rx), w = std::move(writer), alive, done = std::move(writer_end.first)]() mutable {
      guarded("xfer-writer", [&] { writer_loop(std::move(rx), std::move(w), alive); });
      done = Sender<char>();
    }).detach();
    {
      std::lock_guard lk(t.wake_mu);
      t.wake_tx = wake_tx;
    }
    int dup = ::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return Error(errno_text(errno));
    {
      std::lock_guard lk(t.link_mu);
      t.link_slot.reset();
      t.link_slot = TransferLink{tx, Socket(dup), alive};
    }
    emit_transfer(state->event_sink, link_event(true));
    sender.emplace([&unfinished, state, tx, rx = std::move(wake_rx), alive, generation, socket_fd]() mutable {
      const bool ok = guarded("xfer-sender", [&] {
        unfinished = xfer_sender_thread(state, std::move(tx), std::move(rx), alive, generation);
      });
      if (!ok) {
        // Without its sender the connection cannot go on: it ends, so that
        // the phone connects anew and the queued batches go out then. Only
        // the reading stops here: the ending still writes out the
        // BATCH_CANCEL just queued.
        alive->store(false);
        ::shutdown(socket_fd, SHUT_RD);
      }
    });
    (void)wake_tx.try_send('w');
    std::thread([tx, alive]() { guarded("xfer-ping", [&] { xfer_ping_loop(tx, alive); }); }).detach();
    return set_receive_limit(socket.fd(), std::chrono::milliseconds(g_receive_limit_ms.load()));
  };

  try {
    result = start();
  } catch (const std::exception& e) {
    result = Error(e.what());
  }
  if (result) {
    try {
      result = handle_incoming(*state, reader, tx, generation);
    } catch (const std::exception& e) {
      result = Error(e.what());
    } catch (...) {
      result = Error("unknown exception");
    }
    if (!result && reader.timed_out()) result = Error(silence_text(std::chrono::milliseconds(g_receive_limit_ms.load())));
  }

  // Ending.
  alive->store(false);
  {
    std::lock_guard lk(t.link_mu);
    if (t.link_generation.load() == generation) {
      t.link_slot.reset();
      std::lock_guard wk(t.wake_mu);
      t.wake_tx.reset();
    }
  }
  // The writer ends once the sender, the pinger and this side have let go
  // of the queue and what they queued is written; only then does the socket
  // go, or after the bound when the phone no longer reads.
  tx = Sender<Packet>();
  (void)wake_tx.try_send('w');
  (void)writer_done.recv_timeout(xfer::kEndingDrainLimit);
  ::shutdown(socket.fd(), SHUT_RDWR);
  if (sender) sender->join();
  wake_tx = Sender<char>();

  // The batch that was being sent when this connection was lost.
  if (unfinished) release_cancel_flag(t, unfinished->id);

  std::vector<std::string> ids;
  {
    std::lock_guard lk(t.items_mu);
    for (const auto& it : t.items)
      if (it.state == xfer::kActive && it.owner == generation) ids.push_back(it.id);
  }
  for (const auto& id : ids)
    update_item(t, state->event_sink, id, [&](TransferItem& it) {
      if (it.state != xfer::kActive || it.owner != generation) return;
      it.state = xfer::kFailed;
      it.error = xfer::kDisconnected;
    });

  if (t.link_generation.load() == generation) emit_transfer(state->event_sink, link_event(false));
  return result;
}

}  // namespace tamsorin
