#pragma once
// What one transfer connection remembers of the phone's batches: the open
// ones (their folder names and cancel flags), the ended ones whose later
// files are refused, and the finished ones whose folders a later file of
// theirs still lands in. All of it lives as long as the receive loop.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transfer/transfers.h"

namespace tamsorin {

// A batch that is open on this connection. Its cancel flag is held here so
// that a cancel stays in force even when the page clears the item (and with
// it the flag's entry) while the phone's data still arrives.
// Its own count of files is kept too: the item list keeps only the newest
// items, and a batch whose item left it is still through only when all of
// its files are.
struct IncomingBatch {
  std::map<std::string, std::string> folders;
  CancelFlag flag;
  uint64_t files = 0;   // announced when it opened
  uint64_t whole = 0;   // arrived whole since then
  uint64_t stored = 0;  // of those, stored
};

// Why the later files of an ended batch are refused.
enum class Refusal { UserCancelled, WriteFailed };

class BatchMemory {
 public:
  // The open batch, or null.
  IncomingBatch* find(const std::string& batch);
  // The open batches that still wait for a file of theirs. One all of whose
  // files arrived whole is stored whatever comes, and is kept only until its
  // group is flushed (a group holds a bounded number of files).
  size_t waiting_count() const;
  std::vector<std::string> open_ids() const;
  // Opens the batch with `flag`, with the folders it had when it finished
  // before, if it did.
  IncomingBatch& open(const std::string& batch, CancelFlag flag);
  // Whether the open batch's cancel flag is set.
  bool user_cancelled(const std::string& batch) const;
  // Why the batch's later files are refused, if they are.
  std::optional<Refusal> refused(const std::string& batch) const;
  // The batch is no longer open and its later files are refused.
  void end(const std::string& batch, Refusal why);
  // The batch is no longer open; its folders are kept for later files.
  void finish(const std::string& batch);

 private:
  static constexpr size_t kRememberedFinished = 16;

  std::map<std::string, IncomingBatch> open_;
  std::deque<std::pair<std::string, Refusal>> ended_;
  std::deque<std::pair<std::string, std::map<std::string, std::string>>> finished_;
};

}  // namespace tamsorin
