#pragma once
// Who may connect: a trusted device id, a peer on this PC of our own user, or
// the current PIN.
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
// The toast that tells the user that PINs are no longer compared for a while
// because of repeated wrong ones; the page shows it in its own words.
inline constexpr std::string_view kPairingPausedToast = "pairing_paused";

// Six decimal digits from the kernel's generator.
std::string new_pin();

// Draws a new PIN, stores it, lets every address start afresh and tells the
// page and the console.
std::string replace_pin(AppState& state);

// "auth failed: {reason}"
Error auth_failed_error(std::string_view reason);

// True for 127.0.0.0/8 and ::1 (not for IPv4-mapped addresses).
bool is_loopback(const sockaddr_storage& peer);

// The IP address alone, as text.
std::string ip_text(const sockaddr_storage& peer);

// Admits the phone (trusted id, a loopback peer of our own user, or the
// current PIN within the bounds of the state's PinGuard; a phone admitted by
// PIN is remembered when the settings allow it) or sends the reject reply on
// `writer` and returns auth_failed_error. The owner of a loopback peer is
// looked up through `writer`'s socket.
Status check_pairing(AppState& state, const sockaddr_storage& peer, const Hello& hello, PacketWriter& writer);

}  // namespace tamsorin
