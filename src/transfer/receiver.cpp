#include "transfer/receiver.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "platform/clock.h"
#include "transfer/file_header.h"
#include "transfer/part_file.h"
#include "transfer/receive_folder.h"
#include "transfer/transfer_state.h"
#include "transfer/transfer_texts.h"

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

struct IncomingBatch {
  std::map<std::string, std::string> folders;
  bool cancelled = false;
};

std::string item_id_of(const std::string& batch) { return xfer::kInPrefix + batch; }

class IncomingLoop {
 public:
  IncomingLoop(AppState& state, Sender<Packet> tx, uint64_t generation)
      : state_(state), t_(state.transfers), tx_(std::move(tx)), generation_(generation) {}

  Status run(PacketReader& reader) {
    for (;;) {
      auto p = reader.read_packet();
      if (!p) {
        drop_partial_file();
        return p.take_error();
      }
      switch (p->kind) {
        case PacketKind::PING:
          on_ping(std::move(*p));
          break;
        case PacketKind::TEXT:
          on_text(*p);
          break;
        case PacketKind::FILE_HEADER:
          on_header(*p);
          break;
        case PacketKind::FILE_DATA:
          on_data(*p);
          break;
        case PacketKind::FILE_END:
          on_end();
          break;
        case PacketKind::BATCH_CANCEL:
          on_cancel(*p);
          break;
        case PacketKind::BYE:
          drop_partial_file();
          return {};
        default:
          break;
      }
    }
  }

 private:
  const EventSink& sink() const { return state_.event_sink; }

  void drop_partial_file() {
    if (open_file_) open_file_->file.discard();
    open_file_.reset();
  }

  CancelFlag flag_of(const std::string& key) {
    std::lock_guard lk(t_.cancel_mu);
    auto f = t_.cancel_flags.find(key);
    return f == t_.cancel_flags.end() ? nullptr : f->second;
  }

  bool user_cancelled(const std::string& batch) {
    auto f = flag_of(item_id_of(batch));
    return f && f->load();
  }

  void send_write_failed(const std::string& batch) {
    auto p = json_packet(PacketKind::BATCH_CANCEL, Json{{"batch", batch}, {"reason", xfer::kWriteFailed}});
    (void)tx_.send_timeout(std::move(p), xfer::kCancelSendLimit);
  }

  void on_ping(Packet p) {
    Packet pong{PacketKind::PONG, 0, now_micros(), std::move(p.payload)};
    (void)tx_.try_send(std::move(pong));
  }

  void on_text(const Packet& p) {
    if (auto text = read_text_message(p.payload)) push_text_history(t_, sink(), xfer::kIn, *text);
  }

  void on_header(const Packet& p) {
    drop_partial_file();
    FileHeader h = read_file_header(p.payload);
    const std::string item_id = item_id_of(h.batch);
    IncomingBatch& batch = batches_[h.batch];
    if (batch.cancelled) return;
    // A batch the user cancelled stays cancelled, whatever the phone sends
    // next, and a finished batch is not opened again.
    auto existing = find_item(t_, item_id);
    if (user_cancelled(h.batch) || (existing && existing->state == xfer::kDone)) {
      batch.cancelled = true;
      return;
    }
    if (!existing) {
      {
        std::lock_guard lk(t_.cancel_mu);
        t_.cancel_flags[item_id] = std::make_shared<std::atomic<bool>>(false);
      }
      TransferItem item;
      item.id = item_id;
      item.dir = xfer::kIn;
      item.name = h.batch_name;
      item.files = h.batch_files;
      item.bytes = h.batch_bytes;
      item.state = xfer::kActive;
      item.at_ms = now_millis();
      item.owner = generation_;
      upsert_item(t_, sink(), item);
    }

    std::vector<std::string> parts = safe_relative_parts(h.path);
    if (parts.empty()) parts.push_back("file-" + std::to_string(now_millis()));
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
    if (parts.size() >= 2) {
      folders.push_back(mapped);
      folders.insert(folders.end(), parts.begin() + 1, parts.end() - 1);
      file_name = parts.back();
    }
    auto created = PartFile::create(root, folders, file_name, xfer::kWriteBuffer);
    if (!created) {
      batch.cancelled = true;
      send_write_failed(h.batch);
      fail_transfer_item(t_, sink(), item_id, created.error().message());
      return;
    }
    update_item(t_, sink(), item_id, [&](TransferItem& it) {
      it.state = xfer::kActive;
      if (it.name.empty()) it.name = mapped;
      it.path = top.string();
      it.owner = generation_;
    });
    open_file_ = IncomingFile{h.id, h.batch, std::move(*created), h.size, 0, parts.size() == 1};
    // A cancel from the page may have landed while the file was being opened:
    // it wins over the "active" just written.
    if (user_cancelled(h.batch)) {
      batch.cancelled = true;
      drop_partial_file();
      update_item(t_, sink(), item_id, [&](TransferItem& it) { it.state = xfer::kCancelled; });
    }
  }

  void on_data(const Packet& p) {
    if (!open_file_) return;
    const std::string batch = open_file_->batch;
    const std::string item_id = item_id_of(batch);
    if (user_cancelled(batch)) {
      batches_[batch].cancelled = true;
      drop_partial_file();
      return;
    }
    if (auto st = open_file_->file.append(p.payload); !st) {
      batches_[batch].cancelled = true;
      drop_partial_file();
      send_write_failed(batch);
      fail_transfer_item(t_, sink(), item_id, st.error().message());
      return;
    }
    open_file_->written += p.payload.size();
    const uint64_t n = p.payload.size();
    if (since(last_progress_) > xfer::kProgressInterval) {
      last_progress_ = mono_now();
      update_item(t_, sink(), item_id, [&](TransferItem& it) { it.bytes_done += n; });
    } else {
      std::lock_guard lk(t_.items_mu);
      for (auto& it : t_.items)
        if (it.id == item_id) {
          it.bytes_done += n;
          break;
        }
    }
  }

  void on_end() {
    if (!open_file_) return;
    IncomingFile f = std::move(*open_file_);
    open_file_.reset();
    const std::string item_id = item_id_of(f.batch);
    // A cancel that came after the last data packet still stops the file.
    if (user_cancelled(f.batch)) {
      batches_[f.batch].cancelled = true;
      f.file.discard();
      return;
    }
    bool stored = false;
    std::string stored_as;
    if (f.file.close() && f.written == f.size) {
      auto name = f.file.commit();
      stored = name.ok();
      if (stored) stored_as = (f.file.folder() / *name).string();
    }
    if (!stored) {
      f.file.discard();
      update_item(t_, sink(), item_id, [&](TransferItem& it) {
        it.state = xfer::kFailed;
        it.error = "incomplete file " + f.id;
      });
      return;
    }
    bool done = true;
    std::string name;
    update_item(t_, sink(), item_id, [&](TransferItem& it) {
      // A single file that had to take another free name meanwhile.
      if (f.top_level) it.path = stored_as;
      it.files_done += 1;
      done = it.files_done >= it.files;
      if (done && it.state == xfer::kActive) {
        it.state = xfer::kDone;
        it.bytes_done = it.bytes;
      }
      name = it.name;
    });
    if (!done) return;
    batches_.erase(f.batch);
    release_cancel_flag(t_, item_id);
    state_.emit(UiEvent{UiEvent::Toast{"Received " + name}});
  }

  void on_cancel(const Packet& p) {
    const std::string batch = read_cancel_batch(p.payload);
    if (open_file_ && open_file_->batch == batch) drop_partial_file();
    update_item(t_, sink(), item_id_of(batch), [&](TransferItem& it) {
      if (it.state == xfer::kActive) it.state = xfer::kCancelled;
    });
    if (auto f = flag_of(batch)) f->store(true);
  }

  AppState& state_;
  Transfers& t_;
  Sender<Packet> tx_;
  uint64_t generation_;
  std::optional<IncomingFile> open_file_;
  std::map<std::string, IncomingBatch> batches_;
  MonoTime last_progress_ = mono_now();
};

}  // namespace

Status handle_incoming(AppState& state, PacketReader& reader, Sender<Packet> packet_tx, uint64_t generation) {
  IncomingLoop r(state, std::move(packet_tx), generation);
  return r.run(reader);
}

}  // namespace tamsorin
