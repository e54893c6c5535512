#include "transfer/batch_memory.h"

#include "transfer/transfer_texts.h"

namespace tamsorin {

IncomingBatch* BatchMemory::find(const std::string& batch) {
  auto b = open_.find(batch);
  return b == open_.end() ? nullptr : &b->second;
}

size_t BatchMemory::waiting_count() const {
  size_t n = 0;
  for (const auto& [id, b] : open_)
    if (b.whole == 0 || b.whole < b.files) ++n;
  return n;
}

std::vector<std::string> BatchMemory::open_ids() const {
  std::vector<std::string> out;
  for (const auto& [id, b] : open_) out.push_back(id);
  return out;
}

IncomingBatch& BatchMemory::open(const std::string& batch, CancelFlag flag) {
  IncomingBatch b;
  // A batch that the phone goes on with after it was done keeps its folders,
  // so that its later files land beside the earlier ones.
  for (auto it = finished_.begin(); it != finished_.end(); ++it)
    if (it->first == batch) {
      b.folders = std::move(it->second);
      finished_.erase(it);
      break;
    }
  b.flag = std::move(flag);
  return open_.insert_or_assign(batch, std::move(b)).first->second;
}

bool BatchMemory::user_cancelled(const std::string& batch) const {
  auto b = open_.find(batch);
  return b != open_.end() && b->second.flag && b->second.flag->load();
}

std::optional<Refusal> BatchMemory::refused(const std::string& batch) const {
  for (const auto& [id, why] : ended_)
    if (id == batch) return why;
  return std::nullopt;
}

void BatchMemory::end(const std::string& batch, Refusal why) {
  open_.erase(batch);
  if (refused(batch)) return;
  ended_.emplace_back(batch, why);
  while (ended_.size() > xfer::kRememberedBatches) ended_.pop_front();
}

void BatchMemory::finish(const std::string& batch) {
  auto b = open_.find(batch);
  if (b == open_.end()) return;
  finished_.emplace_back(b->first, std::move(b->second.folders));
  while (finished_.size() > kRememberedFinished) finished_.pop_front();
  open_.erase(b);
}

}  // namespace tamsorin
