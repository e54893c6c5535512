#include "transfer/receiver.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "platform/clock.h"
#include "transfer/batch_memory.h"
#include "transfer/commit_group.h"
#include "transfer/disk_writer.h"
#include "transfer/file_header.h"
#include "transfer/part_file.h"
#include "transfer/receive_folder.h"
#include "transfer/transfer_state.h"
#include "transfer/transfer_texts.h"
#include "util/log.h"

namespace tamsorin {

namespace {

using Json = nlohmann::json;

struct IncomingFile {
  std::string id;
  std::string batch;
  PartFile file;
  uint64_t size = 0;
  uint64_t written = 0;
  bool top_level = false;  // the file itself is what the item's path names
};

std::string item_id_of(const std::string& batch) { return xfer::kInPrefix + batch; }

class IncomingLoop {
 public:
  IncomingLoop(AppState& state, Sender<Packet> tx, uint64_t generation)
      : state_(state), t_(state.transfers), tx_(std::move(tx)), generation_(generation) {}

  Status run(PacketReader& reader) {
    for (;;) {
      between_packets(reader);
      auto head = reader.read_head();
      if (!head) return ended(head.take_error());
      if (head->kind == PacketKind::FILE_DATA) {
        if (auto st = on_data(reader, head->length); !st) return ended(std::move(st));
        continue;
      }
      Packet p{head->kind, head->flags, head->timestamp_us, {}};
      if (head->length) {
        // The vector grows only as the bytes arrive, so that a length
        // announced and never sent costs nothing.
        for (size_t got = 0; got < head->length;) {
          const size_t step = std::min<size_t>(head->length - got, std::max<size_t>(got, kFirstStep));
          p.payload.resize(got + step);
          if (auto st = reader.read_into(p.payload.data() + got, step); !st) return ended(std::move(st));
          got += step;
        }
      }
      switch (p.kind) {
        case PacketKind::PING:
          // The answer comes after everything before it was handled, stored
          // files included.
          commit_group();
          on_ping(std::move(p));
          break;
        case PacketKind::TEXT:
          on_text(p);
          break;
        case PacketKind::FILE_HEADER:
          on_header(p);
          break;
        case PacketKind::FILE_END:
          on_end();
          break;
        case PacketKind::BATCH_CANCEL:
          on_cancel(p);
          break;
        case PacketKind::BYE:
          return ended({});
        default:
          break;
      }
    }
  }

  // After an exception in the loop: what arrived whole is still stored, the
  // open file goes, and the phone hears that its open batches stop. Each
  // step on its own, so that one more failure does not skip the others.
  void stop_after_fault() {
    try {
      drop_partial_file();
    } catch (...) {
    }
    try {
      commit_group();
    } catch (...) {
    }
    for (const auto& batch : batches_.open_ids()) {
      try {
        (void)tx_.try_send(json_packet(PacketKind::BATCH_CANCEL, Json{{"batch", batch}}));
      } catch (...) {
      }
    }
  }

 private:
  static constexpr size_t kFirstStep = 64 * 1024;

  // The loop's end: the open file goes, the files that arrived whole stay.
  Status ended(Status why) {
    drop_partial_file();
    commit_group();
    return why;
  }

  // Until the next packet's bytes are there, the files that arrived whole
  // go on their way when their window has passed (or earlier, when the phone
  // pauses), and those through are reported.
  void between_packets(PacketReader& reader) {
    for (;;) {
      apply(group_.take_done());
      const bool gathering = group_.gathering();
      if (gathering && group_.due()) {
        group_.submit();
        continue;
      }
      if (!gathering && !group_.in_flight()) return;
      const auto limit =
          gathering ? std::chrono::ceil<std::chrono::milliseconds>(group_.left()) : std::chrono::milliseconds(-1);
      switch (reader.wait_readable(limit, group_.ready_fd())) {
        case PacketReader::Ready::Bytes:
          return;
        case PacketReader::Ready::Other:
          break;
        case PacketReader::Ready::TimedOut:
          group_.submit();
          break;
      }
    }
  }

  const EventSink& sink() const { return state_.event_sink; }

  void drop_partial_file() {
    if (!open_file_) return;
    disk_.abandon();
    group_.add_made_folders(open_file_->file.made_in());
    open_file_->file.discard();
    open_file_.reset();
  }

  CancelFlag flag_of(const std::string& key) {
    std::lock_guard lk(t_.cancel_mu);
    auto f = t_.cancel_flags.find(key);
    return f == t_.cancel_flags.end() ? nullptr : f->second;
  }

  // The flag stored under the item id, or a new cleared one stored there.
  CancelFlag flag_for(const std::string& item_id, bool fresh) {
    std::lock_guard lk(t_.cancel_mu);
    auto& slot = t_.cancel_flags[item_id];
    if (fresh || !slot) slot = std::make_shared<std::atomic<bool>>(false);
    return slot;
  }

  // A reply the phone waits for. A phone that pauses reading, or a link full
  // of the PC's own file data, still gets it: the offer is made again while
  // the queue stays full, within a bound.
  void reply(const Packet& p) {
    const auto end = mono_now() + xfer::kReplySendLimit;
    while (mono_now() < end) {
      Packet copy = p;
      if (tx_.send_timeout(std::move(copy), xfer::kCancelSendLimit) != SendStatus::Full) return;
    }
  }

  // Tells the phone that the rest of a batch is not taken.
  void tell_refused(const std::string& batch, Refusal why) {
    Json body{{"batch", batch}};
    if (why == Refusal::WriteFailed) body["reason"] = xfer::kWriteFailed;
    reply(json_packet(PacketKind::BATCH_CANCEL, body));
  }

  // The batch ends here: its later files are refused, and it no longer
  // counts as open.
  void end_batch(const std::string& batch, Refusal why) {
    batches_.end(batch, why);
    tell_refused(batch, why);
  }

  // By value: the open file that names the batch goes away here. `whole`:
  // the file had arrived whole and no longer counts so.
  void write_failed(std::string batch, const std::string& error, bool whole = false) {
    if (open_file_ && open_file_->batch == batch) drop_partial_file();
    end_batch(batch, Refusal::WriteFailed);
    update_item(t_, sink(), item_id_of(batch), [&](TransferItem& it) {
      if (whole && it.files_whole > 0) --it.files_whole;
      it.state = xfer::kFailed;
      it.error = error;
    });
  }

  void cancelled_by_user(std::string batch) {
    drop_partial_file();
    end_batch(batch, Refusal::UserCancelled);
    // cancel_item has marked the item; one that became "active" again
    // meanwhile is put back.
    update_item(t_, sink(), item_id_of(batch), [&](TransferItem& it) {
      if (it.state == xfer::kActive) it.state = xfer::kCancelled;
    });
  }

  // A header of a batch this connection does not take at all: the phone is
  // told, and the user sees why.
  void refuse_unlisted(const FileHeader& h, const std::string& error) {
    tell_refused(h.batch, Refusal::WriteFailed);
    TransferItem item;
    // An id too long to keep is shown shortened, marked by the ellipsis.
    item.id = item_id_of(h.batch.size() > xfer::kMaxBatchIdBytes ? utf8_prefix(h.batch, 240) + "\u2026" : h.batch);
    item.dir = xfer::kIn;
    item.name = utf8_prefix(h.batch_name, xfer::kMaxBatchIdBytes);
    item.files = h.batch_files;
    item.bytes = h.batch_bytes;
    item.state = xfer::kFailed;
    item.error = error;
    item.at_ms = now_millis();
    upsert_item(t_, sink(), item);
  }

  void on_ping(Packet p) { reply(Packet{PacketKind::PONG, 0, now_micros(), std::move(p.payload)}); }

  void on_text(const Packet& p) {
    if (auto text = read_text_message(p.payload)) push_text_history(t_, sink(), xfer::kIn, *text);
  }

  void on_header(const Packet& p) {
    FileHeader h = read_file_header(p.payload);
    // A file of another batch begins while this one is unfinished: the
    // unfinished one is lost, and its batch with it, and both ends hear why.
    if (open_file_ && open_file_->batch != h.batch) {
      const std::string open_batch = open_file_->batch;
      write_failed(open_batch, xfer::interrupted_text(open_file_->id));
    }
    drop_partial_file();
    const std::string item_id = item_id_of(h.batch);
    if (h.batch.size() > xfer::kMaxBatchIdBytes) return refuse_unlisted(h, xfer::kBatchIdTooLong);
    // A batch that ended refused stays refused, and the phone hears it again.
    if (auto why = batches_.refused(h.batch)) return tell_refused(h.batch, *why);

    auto existing = find_item(t_, item_id);
    IncomingBatch* open = batches_.find(h.batch);
    if (!open) {
      if (batches_.waiting_count() >= xfer::kMaxOpenBatches) return refuse_unlisted(h, xfer::kTooManyBatches);
      // The flag of a batch the user cancelled before (on this connection or
      // an earlier one) is kept; a new item starts with a cleared one.
      open = &batches_.open(h.batch, flag_for(item_id, !existing));
      open->files = h.batch_files;
    }
    IncomingBatch& batch = *open;
    if (batch.flag->load()) return cancelled_by_user(h.batch);

    if (!existing) {
      // A batch under way whose item the list dropped comes back with the
      // files it has already.
      TransferItem item;
      item.id = item_id;
      item.dir = xfer::kIn;
      item.name = h.batch_name;
      item.files = h.batch_files;
      item.files_whole = batch.whole;
      item.files_done = batch.stored;
      item.bytes = h.batch_bytes;
      item.state = xfer::kActive;
      item.at_ms = now_millis();
      item.owner = generation_;
      upsert_item(t_, sink(), item);
    }

    std::vector<std::string> parts = safe_relative_parts(h.path);
    if (parts.empty()) parts.push_back("file-" + std::to_string(now_millis()));
    // The length as the parts are joined with one separator between them.
    size_t path_bytes = parts.size() - 1;
    for (const auto& part : parts) path_bytes += part.size();
    if (parts.size() > xfer::kMaxPathParts || path_bytes > xfer::kMaxPathBytes)
      return write_failed(h.batch, xfer::kPathTooDeep);
    const auto root = resolve_receive_dir(state_);

    std::string mapped;
    if (auto f = batch.folders.find(parts[0]); f != batch.folders.end()) {
      mapped = f->second;
    } else {
      auto name = unique_path(root / parts[0]).filename().string();
      mapped = name.empty() ? parts[0] : name;
      batch.folders[parts[0]] = mapped;
    }
    const auto top = root / mapped;

    // Folders below the receive folder, then the file name; a file of the
    // batch never takes the place of one stored before (also one of its own
    // batch with the same name).
    std::vector<std::string> folders;
    std::string file_name = mapped;
    std::string base_name = parts[0];
    if (parts.size() >= 2) {
      folders.push_back(mapped);
      folders.insert(folders.end(), parts.begin() + 1, parts.end() - 1);
      file_name = base_name = parts.back();
    }
    auto created = PartFile::create(root, folders, file_name, base_name);
    if (!created) return write_failed(h.batch, created.error().message());
    // The next file of a batch under way changes nothing the page shows: no
    // event for it, which for many small files would be most of the work.
    const bool unchanged = existing && existing->state == xfer::kActive && !existing->error &&
                           !existing->name.empty() && existing->path == top.string() &&
                           existing->owner == generation_ && existing->files_whole < existing->files;
    if (!unchanged)
      update_item(t_, sink(), item_id, [&](TransferItem& it) {
        // A finished item that the phone goes on with counts the new file
        // too, and so is open again.
        if (it.files_whole >= it.files) {
          it.files = it.files_whole + 1;
          it.bytes = it.bytes_done + h.size;
        }
        it.state = xfer::kActive;
        it.error.reset();
        if (it.name.empty()) it.name = mapped;
        it.path = top.string();
        it.owner = generation_;
      });
    disk_.start(created->fd());
    open_file_ = IncomingFile{h.id, h.batch, std::move(*created), h.size, 0, parts.size() == 1};
    // A cancel from the page may have landed while the file was being opened:
    // it wins over the "active" just written.
    if (batch.flag->load()) cancelled_by_user(h.batch);
  }

  // Reads the payload of a FILE_DATA: into the disk writer's blocks when a
  // file is open and takes it, else to nowhere.
  Status on_data(PacketReader& reader, uint32_t length) {
    if (open_file_ && batches_.user_cancelled(open_file_->batch)) cancelled_by_user(open_file_->batch);
    if (open_file_)
      if (auto err = disk_.failed()) write_failed(open_file_->batch, err->message());
    if (!open_file_) return skip(reader, length);
    if (length > open_file_->size - open_file_->written) {
      // Not one byte past what was announced is written: a small file
      // announced cannot fill the disk.
      if (auto st = skip(reader, length); !st) return st;
      const std::string batch = open_file_->batch;
      write_failed(batch, xfer::oversize_text(open_file_->id, open_file_->size));
      return {};
    }
    for (size_t left = length; left > 0;) {
      auto room = disk_.room();
      const size_t n = std::min(room.size(), left);
      if (auto st = reader.read_into(room.data(), n); !st) return st;
      disk_.filled(n);
      left -= n;
    }
    const std::string batch = open_file_->batch;
    if (auto err = disk_.failed()) {
      write_failed(batch, err->message());
      return {};
    }
    open_file_->written += length;
    progress(item_id_of(batch), length);
    return {};
  }

  Status skip(PacketReader& reader, uint32_t length) {
    uint8_t sink_buf[16 * 1024];
    for (size_t left = length; left > 0;) {
      const size_t n = std::min(sizeof sink_buf, left);
      if (auto st = reader.read_into(sink_buf, n); !st) return st;
      left -= n;
    }
    return {};
  }

  void progress(const std::string& item_id, uint64_t n) {
    if (since(last_progress_) > xfer::kProgressInterval) {
      last_progress_ = mono_now();
      update_item(t_, sink(), item_id,
                  [&](TransferItem& it) { it.bytes_done = std::min(it.bytes, it.bytes_done + n); });
      return;
    }
    std::lock_guard lk(t_.items_mu);
    for (auto& it : t_.items)
      if (it.id == item_id) {
        // A batch total announced too small never shows more than all of it.
        it.bytes_done = std::min(it.bytes, it.bytes_done + n);
        break;
      }
  }

  void on_end() {
    if (!open_file_) return;
    const std::string batch = open_file_->batch;
    const std::string item_id = item_id_of(batch);
    // A cancel that came after the last data packet still stops the file.
    if (batches_.user_cancelled(batch)) return cancelled_by_user(batch);
    Status wrote = disk_.finish();
    if (!wrote) return write_failed(batch, wrote.error().message());
    IncomingFile f = std::move(*open_file_);
    open_file_.reset();
    if (f.written != f.size) {
      group_.add_made_folders(f.file.made_in());
      f.file.discard();
      update_item(t_, sink(), item_id, [&](TransferItem& it) {
        it.state = xfer::kFailed;
        it.error = "incomplete file " + f.id;
      });
      return;
    }
    if (!arrived_whole(batch)) {
      group_.add_made_folders(f.file.made_in());
      f.file.discard();
      return cancelled_by_user(batch);
    }
    // The flushing thread only for a connection that brings files.
    if (!commit_thread_tried_) {
      commit_thread_tried_ = true;
      if (auto st = group_.start_thread(); !st)
        log::server().warn("received files are flushed on the receiving thread: {}", st.error().message());
    }
    if (auto st = group_.add({f.batch, f.id, f.top_level, std::move(f.file)}); !st)
      return write_failed(batch, st.error().message(), true);
    if (group_.due()) group_.submit();
  }

  // The moment a file counts as arrived: from here on it is stored and
  // reported, and a cancel ends only what is still open. Under the items
  // lock, which cancel_item decides under too, so that the page, the toast
  // and the phone hear one story. False when the user's cancel came first.
  bool arrived_whole(const std::string& batch) {
    IncomingBatch* open = batches_.find(batch);
    std::lock_guard lk(t_.items_mu);
    if (open && open->flag && open->flag->load()) return false;
    if (open) ++open->whole;
    for (auto& it : t_.items)
      if (it.id == item_id_of(batch)) {
        ++it.files_whole;
        break;
      }
    return true;
  }

  // Everything that arrived whole is stored (or failed) and reported.
  void commit_group() { apply(group_.finish_all()); }

  // One report per batch for the files of a group stored together, so that
  // a group of small files is not a flood of events.
  void apply(std::vector<CommitGroup::Outcome> outcomes) {
    struct Stored {
      std::string batch;
      uint64_t files = 0;
      std::optional<std::string> top;  // a single file's own final path
    };
    std::vector<Stored> stored;
    for (auto& o : outcomes) {
      if (!o.stored) {
        write_failed(o.batch, o.stored.error().message(), true);
        continue;
      }
      auto s = std::find_if(stored.begin(), stored.end(), [&](const Stored& x) { return x.batch == o.batch; });
      if (s == stored.end()) s = stored.insert(stored.end(), Stored{o.batch, 0, std::nullopt});
      s->files += 1;
      if (o.top_level) s->top = o.stored->string();
    }
    for (const auto& s : stored) on_stored(s.batch, s.files, s.top);
  }

  void on_stored(const std::string& batch, uint64_t files, const std::optional<std::string>& top) {
    const std::string item_id = item_id_of(batch);
    bool done = true;
    bool received = true;
    std::string shown;
    IncomingBatch* open = batches_.find(batch);
    if (open) open->stored += files;
    const bool listed = update_item(t_, sink(), item_id, [&](TransferItem& it) {
      // A single file that had to take another free name meanwhile.
      if (top) it.path = *top;
      it.files_done += files;
      done = it.files_done >= it.files;
      if (done && it.state == xfer::kActive) {
        it.state = xfer::kDone;
        it.bytes_done = it.bytes;
      }
      // A batch that failed while its last files were being flushed is not
      // announced as received.
      received = it.state == xfer::kDone;
      shown = it.name;
    });
    // The list dropped its item: the batch's own count says whether it is
    // through, and there is no name left to tell received.
    if (!listed) {
      done = !open || open->stored >= open->files;
      received = false;
    }
    if (!done) return;
    batches_.finish(batch);
    release_cancel_flag(t_, item_id);
    if (received) state_.emit(UiEvent{UiEvent::Toast{"Received " + shown}});
  }

  void on_cancel(const Packet& p) {
    const std::string batch = read_cancel_batch(p.payload);
    if (open_file_ && open_file_->batch == batch) drop_partial_file();
    // Its place among the open batches is free again; a later header of it
    // goes on in the same folders.
    batches_.finish(batch);
    // A batch whose files all arrived whole is stored all the same: the
    // cancel came too late to end anything.
    update_item(t_, sink(), item_id_of(batch), [&](TransferItem& it) {
      if (it.state == xfer::kActive && !nothing_open(it)) it.state = xfer::kCancelled;
    });
    if (auto f = flag_of(batch)) f->store(true);
  }

  AppState& state_;
  Transfers& t_;
  Sender<Packet> tx_;
  uint64_t generation_;
  DiskWriter disk_;
  CommitGroup group_;
  bool commit_thread_tried_ = false;
  std::optional<IncomingFile> open_file_;
  BatchMemory batches_;
  MonoTime last_progress_ = mono_now();
};

}  // namespace

Status handle_incoming(AppState& state, PacketReader& reader, Sender<Packet> packet_tx, uint64_t generation) {
  IncomingLoop r(state, std::move(packet_tx), generation);
  // No exception ends the program: the loop ends as on a read error.
  std::string what;
  try {
    return r.run(reader);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  log::server().error("receiving stopped: {}", what);
  r.stop_after_fault();
  return Error("receiving stopped: " + what);
}

}  // namespace tamsorin
