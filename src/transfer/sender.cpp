#include "transfer/sender.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/clock.h"
#include "platform/files.h"
#include "transfer/transfer_api.h"
#include "transfer/transfer_state.h"
#include "transfer/transfer_texts.h"
#include "util/text.h"

namespace tamsorin {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Names that are not UTF-8 are shown with U+FFFD in place of each bad byte.
std::string lossy_text(const std::string& s) { return utf8_lossy(s); }

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opens a file to send. O_NONBLOCK keeps a FIFO swapped in after queueing from
// hanging the sender; anything but a regular file is refused.
Result<int> open_for_sending(const SendEntry& e) {
  // A path the user chose may be a link and is followed; an entry from walk_dir was no link then,
  // so O_NOFOLLOW makes the open fail if one has taken its place since.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (e.follow_links ? 0 : O_NOFOLLOW);
  int fd = ::open(e.full_path.c_str(), flags);
  if (fd < 0) return Error(errno_text(errno));
  struct stat st;
  // The check is made on the open descriptor, not on the path, so it holds for the very file that
  // will be read.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error(errno_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("not a regular file");
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<size_t> read_some(int fd, uint8_t* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Error(errno_text(errno));
  }
}


}  // namespace

bool entry_name_order(const std::string& a, const std::string& b) {
  // Plain char can be signed, which would put a name starting with byte 0xC3 (-61) before "A"
  // (65); as unsigned it is 195 and sorts after.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

std::string final_component(const std::string& path) {
  std::string p = path;
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // "a/b/./" loses its slash, then "/.", and the next round ends with "a/b", which gives "b".
    // For "/." nothing is left, and the result is empty.
    if (p.size() >= 2 && p.ends_with("/."))
      p.resize(p.size() - 2);
    else
      break;
  }
  auto slash = p.rfind('/');
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  if (last == "." || last == "..") return "";
  return last;
}

void walk_dir(const fs::path& folder, const std::string& prefix, std::vector<SendEntry>& out) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  struct Entry {
    std::string name;
    struct stat st;
  };
  // Entries are collected and the folder is closed before any subfolder is entered, so a deep tree
  // does not hold one descriptor per level.
  std::vector<Entry> entries;
  const int dfd = ::dirfd(d);
  while (dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    Entry e{name, {}};
    // A link is reported as itself here and dropped below, so a link to a parent folder cannot
    // make the walk endless.
    if (::fstatat(dfd, de->d_name, &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(std::move(e));
  }
  ::closedir(d);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return entry_name_order(a.name, b.name); });
  for (const auto& e : entries) {
    if (S_ISLNK(e.st.st_mode)) continue;
    const std::string rel = prefix + "/" + lossy_text(e.name);
    if (S_ISDIR(e.st.st_mode)) {
      walk_dir(folder / e.name, rel, out);
    } else if (S_ISREG(e.st.st_mode)) {
      out.push_back({(folder / e.name).string(), rel, static_cast<uint64_t>(e.st.st_size), false});
    }
    // FIFOs, sockets and devices are never sent: reading them could hang or
    // never end.
  }
}

Result<std::string> queue_paths(Transfers& t, const EventSink& sink, const std::vector<std::string>& paths) {
  {
    std::lock_guard lk(t.link_mu);
    if (!t.link_slot || !t.link_slot->alive || !t.link_slot->alive->load()) return Error(xfer::kNotConnected);
  }
  std::vector<SendEntry> entries;
  for (const auto& path : paths) {
    const std::string last = final_component(path);
    if (last.empty()) continue;
    const std::string name = lossy_text(last);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk_dir(path, name, entries);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    entries.push_back({path, name, static_cast<uint64_t>(st.st_size), true});
  }
  if (entries.empty()) return Error(xfer::kNothingToSend);

  const std::string id = "out-" + std::to_string(now_millis()) + "-" + std::to_string(t.batch_counter.fetch_add(1));
  std::string batch_name;
  // One chosen folder keeps its own name however many files it holds; two folders with five files
  // each become "10 files".
  if (paths.size() == 1 && !final_component(paths[0]).empty())
    batch_name = lossy_text(final_component(paths[0]));
  else
    batch_name = std::to_string(entries.size()) + " files";
  uint64_t total = 0;
  for (const auto& e : entries) total += e.size;

  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    // The flag is stored before the item is shown, so a cancel made as soon as the item appears
    // finds it.
    std::lock_guard lk(t.cancel_mu);
    t.cancel_flags[id] = flag;
  }
  TransferItem item;
  item.id = id;
  item.dir = xfer::kOut;
  item.name = batch_name;
  item.files = entries.size();
  item.bytes = total;
  item.state = xfer::kQueued;
  item.at_ms = now_millis();
  upsert_item(t, sink, item);
  {
    // The item is listed before its job can be taken, since sender_loop reads the batch name from
    // it and updates it.
    std::lock_guard lk(t.jobs_mu);
    t.jobs.push_back(TransferJob{id, std::move(entries), flag});
  }
  {
    std::lock_guard lk(t.wake_mu);
    if (t.wake_tx) (void)t.wake_tx->try_send('w');
  }
  return id;
}

SendResult send_packet_retrying(const std::atomic<bool>& alive, Sender<Packet>& tx, Packet p,
                                const std::atomic<bool>* cancel) {
  for (;;) {
    if (!alive.load()) return SendResult::Dropped;
    if (cancel && cancel->load()) return SendResult::Cancelled;
    switch (tx.send_timeout_leaving(std::move(p), kReplyRoom, xfer::kRetryStep)) {
      case SendStatus::Ok:
        return SendResult::Sent;
      case SendStatus::Closed:
        return SendResult::Dropped;
      case SendStatus::Full:
        break;  // the packet was left with us: offer it again
    }
  }
}

// Sends the entries in order; the job must carry a cancel flag. The first file that fails ends the
// batch and leaves the later entries unsent. Every outcome but LinkLost drops the flag's entry in
// the map.
SendOutcome sender_loop(Transfers& t, const EventSink& sink, Sender<Packet> tx, const TransferJob& job,
                        const std::atomic<bool>& alive, uint64_t generation) {
  const std::atomic<bool>& cancel = *job.cancel_flag;
  uint64_t total = 0;
  for (const auto& e : job.entries) total += e.size;
  const uint64_t count = job.entries.size();
  std::string batch_name;
  if (auto it = find_item(t, job.id)) batch_name = it->name;
  update_item(t, sink, job.id, [&](TransferItem& it) {
    it.state = xfer::kActive;
    it.owner = generation;
  });

  auto batch_cancel = [&] { return json_packet(PacketKind::BATCH_CANCEL, Json{{"batch", job.id}}); };
  auto finish = [&](SendOutcome o) {
    release_cancel_flag(t, job.id);
    return o;
  };
  // The user's cancel: the user sees it at once, and the phone is told as
  // soon as it reads again, however long it pauses, while the link lives.
  auto cancelled = [&] {
    // The phone is told without passing the cancel flag: it is already set and would make
    // send_packet_retrying return before offering the packet.
    update_item(t, sink, job.id, [](TransferItem& it) { it.state = xfer::kCancelled; });
    (void)send_packet_retrying(alive, tx, batch_cancel());
    return finish(SendOutcome::Finished);
  };
  auto send = [&](Packet p) { return send_packet_retrying(alive, tx, std::move(p), &cancel); };

  MonoTime last_progress = mono_now();
  uint64_t sent_total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const SendEntry& e = job.entries[i];
    const std::string file_id = job.id + "-" + std::to_string(i);
    auto opened = open_for_sending(e);
    if (!opened) {
      fail_transfer_item(t, sink, job.id, e.rel_path + ": " + opened.error().message());
      (void)send(batch_cancel());
      return finish(SendOutcome::Finished);
    }
    FileCloser file(*opened);
    Json header{{"id", file_id},       {"batch", job.id},          {"path", e.rel_path},
                {"size", e.size},      {"batch_name", batch_name}, {"batch_files", count},
                {"batch_bytes", total}};
    switch (send(json_packet(PacketKind::FILE_HEADER, header))) {
      case SendResult::Sent:
        break;
      case SendResult::Cancelled:
        return cancelled();
      case SendResult::Dropped:
        // No finish here: the flag keeps its entry and the item stays active, so both are still
        // there for whoever handles the lost link.
        return SendOutcome::LinkLost;
    }
    uint64_t sent_file = 0;
    for (;;) {
      // A cancel that comes after the last chunk is still seen here, before FILE_END goes out. An
      // empty file leaves the loop just below, so its header is followed directly by FILE_END.
      if (cancel.load()) return cancelled();
      if (sent_file == e.size) break;
      // Never asks past the announced size: a file that has grown since queueing is cut there,
      // which keeps the batch total true.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(e.size - sent_file, xfer::kChunk));
      // The file is read straight into the packet that goes out.
      Packet data{PacketKind::FILE_DATA, 0, 0, {}};
      data.payload.resize(want);
      auto got = read_some(file.fd(), data.payload.data(), want);
      // Zero bytes while some are still owed means the file shrank. With 1000 bytes announced and
      // 600 left in the file, the 600 go out, the next read gives 0 and the batch fails.
      if (!got || *got == 0) {
        (void)send(batch_cancel());
        if (!got)
          fail_transfer_item(t, sink, job.id, got.error().message());
        else
          fail_transfer_item(t, sink, job.id, e.rel_path + " changed while sending");
        return finish(SendOutcome::Finished);
      }
      data.payload.resize(*got);
      data.timestamp_us = now_micros();
      switch (send(std::move(data))) {
        case SendResult::Sent:
          break;
        case SendResult::Cancelled:
          return cancelled();
        case SendResult::Dropped:
          return SendOutcome::LinkLost;
      }
      sent_file += *got;
      sent_total += *got;
      if (since(last_progress) > xfer::kProgressInterval) {
        last_progress = mono_now();
        update_item(t, sink, job.id, [&](TransferItem& it) {
          it.bytes_done = sent_total;
          it.files_done = i;
        });
      }
    }
    switch (send(json_packet(PacketKind::FILE_END, Json{{"id", file_id}}))) {
      case SendResult::Sent:
        break;
      case SendResult::Cancelled:
        return cancelled();
      case SendResult::Dropped:
        return SendOutcome::LinkLost;
    }
  }
  // Sets the full counts, as the last spaced-out progress update may have stopped short of them.
  update_item(t, sink, job.id, [](TransferItem& it) {
    it.state = xfer::kDone;
    it.files_done = it.files;
    it.bytes_done = it.bytes;
  });
  return finish(SendOutcome::Done);
}

Result<std::string> queue_paths(AppState& state, const std::vector<std::string>& paths) {
  return queue_paths(state.transfers, state.event_sink, paths);
}

}  // namespace tamsorin
