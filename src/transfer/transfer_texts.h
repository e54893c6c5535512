#pragma once
// The texts and numbers of file and text transfer, named once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tamsorin::xfer {

inline constexpr const char* kIn = "in";
inline constexpr const char* kOut = "out";
inline constexpr const char* kInPrefix = "in-";

inline constexpr const char* kQueued = "queued";
inline constexpr const char* kActive = "active";
inline constexpr const char* kDone = "done";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kCancelled = "cancelled";

inline constexpr const char* kEmpty = "empty";
inline constexpr const char* kNotConnected = "not_connected";
inline constexpr const char* kSendFailed = "send_failed";
inline constexpr const char* kNothingToSend = "nothing_to_send";
inline constexpr const char* kDisconnected = "disconnected";
inline constexpr const char* kWriteFailed = "write_failed";
inline constexpr const char* kSendStopped = "sending stopped by an internal error";

inline constexpr const char* kPartSuffix = ".tamsorin-part";
inline constexpr const char* kReceiveSubfolder = "Tamsorin";

// One FILE_DATA carries at most this much, and files are read in such pieces.
inline constexpr size_t kChunk = 1024 * 1024;

// What one transfer connection takes of the phone's batches: ids up to this
// long, this many batches open at a time, and this many ended ones whose
// later files are still refused (older ones are forgotten).
inline constexpr size_t kMaxBatchIdBytes = 256;
inline constexpr size_t kMaxOpenBatches = 64;
inline constexpr size_t kRememberedBatches = 256;
inline constexpr const char* kBatchIdTooLong = "batch id too long (over 256 bytes)";
inline constexpr const char* kTooManyBatches = "too many batches at once (over 64)";

// A received path may be this deep and this long, and no more.
inline constexpr size_t kMaxPathParts = 128;
inline constexpr size_t kMaxPathBytes = 4096;
inline constexpr const char* kPathTooDeep = "path too deep (over 128 folders or 4096 bytes)";

// Why a received file failed on the way.
inline std::string oversize_text(const std::string& id, uint64_t size) {
  return "file " + id + " brought more than the " + std::to_string(size) + " bytes it announced";
}
inline std::string interrupted_text(const std::string& id) {
  return "file " + id + " was left unfinished: a file of another batch began";
}

inline constexpr auto kProgressInterval = std::chrono::milliseconds(150);
inline constexpr auto kTextSendLimit = std::chrono::seconds(5);
inline constexpr auto kRetryStep = std::chrono::milliseconds(500);
inline constexpr auto kCancelSendLimit = std::chrono::seconds(2);
// A reply to the phone (a refusal, a PONG) is offered again while its queue
// stays full, up to this long in all.
inline constexpr auto kReplySendLimit = std::chrono::seconds(30);
inline constexpr auto kPingInterval = std::chrono::seconds(3);
inline constexpr auto kPingSendLimit = std::chrono::seconds(1);
inline constexpr auto kSenderIdleWait = std::chrono::seconds(1);
inline constexpr auto kReceiveLimit = std::chrono::milliseconds(30000);
// At a connection's end, what is already queued to the phone (a last
// BATCH_CANCEL among it) is written out for up to this long before the socket
// is shut down; a phone that stopped reading cannot hold the ending longer.
inline constexpr auto kEndingDrainLimit = std::chrono::milliseconds(1500);

}  // namespace tamsorin::xfer
