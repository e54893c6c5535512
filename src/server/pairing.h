#pragma once
// Who may connect: a trusted device id, a peer on this PC, or the current PIN.
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "server/packet.h"
#include "server/records.h"
#include "util/result.h"

namespace tamsorin {

struct AppState;

inline constexpr std::string_view kReasonPinRequired = "pin_required";
inline constexpr std::string_view kReasonWrongPin = "wrong_pin";
// After this many wrong PINs in a row (from any phones) the PIN is replaced, so
// that the six digits cannot be guessed over the network in practice.
inline constexpr uint32_t kMaxWrongPins = 5;

// Six decimal digits from the kernel's generator.
std::string new_pin();

// Draws a new PIN, stores it and starts the wrong-PIN count afresh.
std::string replace_pin(AppState& state);

// "auth failed: {reason}"
Error auth_failed_error(std::string_view reason);

// True for 127.0.0.0/8 and ::1 (not for IPv4-mapped addresses).
bool is_loopback(const sockaddr_storage& peer);

// Admits the phone (trusted id, loopback peer or the current PIN; a phone
// admitted by PIN is remembered when the settings allow it) or sends the
// reject reply on `writer` and returns auth_failed_error.
Status check_pairing(AppState& state, const sockaddr_storage& peer, const Hello& hello, PacketWriter& writer);

}  // namespace tamsorin
