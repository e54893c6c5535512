#pragma once
// The texts and numbers of file and text transfer, named once.
#include <chrono>
#include <cstddef>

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

inline constexpr const char* kPartSuffix = ".tamsorin-part";
inline constexpr const char* kReceiveSubfolder = "Tamsorin";

// One FILE_DATA carries at most this much, and files are read in such pieces.
inline constexpr size_t kChunk = 1024 * 1024;
// Received bytes are gathered this much at a time before they go to disk.
inline constexpr size_t kWriteBuffer = 1024 * 1024;

inline constexpr auto kProgressInterval = std::chrono::milliseconds(150);
inline constexpr auto kTextSendLimit = std::chrono::seconds(5);
inline constexpr auto kRetryStep = std::chrono::milliseconds(500);
inline constexpr auto kCancelSendLimit = std::chrono::seconds(2);
inline constexpr auto kPingInterval = std::chrono::seconds(3);
inline constexpr auto kPingSendLimit = std::chrono::seconds(1);
inline constexpr auto kSenderIdleWait = std::chrono::seconds(1);
inline constexpr auto kReceiveLimit = std::chrono::milliseconds(30000);

}  // namespace tamsorin::xfer
