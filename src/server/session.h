#pragma once
// The media session: one phone's streams after its media HELLO.
#include <sys/socket.h>

#include <memory>

#include "audio/audio.h"
#include "platform/socket.h"
#include "server/packet.h"
#include "server/records.h"
#include "util/channel.h"
#include "util/result.h"

namespace tamsorin {

struct AppState;

inline constexpr size_t kSessionQueue = 512;
// Beside its count, the session queue holds PONG payloads of at most this many
// bytes (or one PONG of any size when none waits).
inline constexpr size_t kSessionQueueBytes = 4 * 1024 * 1024;
inline constexpr const char* kVideoThreadGone = "video thread gone";
inline constexpr const char* kClosedOnPc = "closed on PC";
inline constexpr const char* kDefaultPhoneName = "Phone";

// Welcomes a phone that the pairing check has admitted and serves its session
// until BYE (success) or the first error; end_session must follow. Consumes
// and closes the connection.
Status run_session(std::shared_ptr<AppState> state, Socket socket, PacketReader reader, PacketWriter writer,
                   Hello hello, const sockaddr_storage& peer);

// Clears what the session left in the shared state, aborts the transfer
// link, resets the video thread, frees the session's place (a HELLO from then
// on is not "busy") and tells the page.
void end_session(AppState& state);

// One attempt to queue a packet for the phone of the running session.
bool send_to_phone(AppState& state, Packet packet);

// Turns each chunk of captured PC sound into a SPEAKER_AUDIO packet.
SpeakerSink speaker_packet_sink(Sender<Packet> tx);

}  // namespace tamsorin
