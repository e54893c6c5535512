/*
 * Decides whether a connection may go on after its HELLO, and draws the PIN used for that. A
 * stored device id is enough by itself; otherwise the PIN is compared, under the limits of
 * PinGuard unless the peer is local, and a local peer is let in whatever the result. The settings
 * lock is released before the comparison, the reply and the events. A refused phone gets a reply
 * with the reason, and the caller gets an error.
 */
#include "server/pairing.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "lib/app_state.h"
#include "platform/peer_owner.h"
#include "util/log.h"
#include "util/random.h"

namespace tamsorin {

namespace {

// Starts with a space because it is appended to the device name.
constexpr const char* kWrongPinToast = " entered a wrong PIN";

bool pins_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // Constant time, so that the comparison itself tells a listener nothing.
  unsigned char diff = 0;
  // Differing bits stay set in `diff`: '6' against '7' leaves 1, whatever the other digits are.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string new_pin() {
  char buf[8];
  // Padded with zeros, so 42 becomes "000042"; with the terminator that takes 7 of the 8 bytes.
  std::snprintf(buf, sizeof buf, "%06u", secure_below(1000000));
  return buf;
}

std::string replace_pin(AppState& state) {
  std::string pin = new_pin();
  state.pin.set(pin);
  // Comes after the new PIN is stored, so that wrong tries against the old one are wiped as well.
  // The guard's overall budget is not reset.
  state.pin_guard->pin_changed();
  // The window and the console show the PIN afresh on this event.
  state.emit(UiEvent{UiEvent::SettingsChanged{}});
  return pin;
}

Error auth_failed_error(std::string_view reason) { return Error("auth failed: " + std::string(reason)); }

bool is_loopback(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    return std::memcmp(&a->sin6_addr, &in6addr_loopback, sizeof(in6_addr)) == 0;
  }
  return false;
}

// Leaves out the port, so all connections from one address share one entry in PinGuard. Other
// address families give an empty text.
std::string ip_text(const sockaddr_storage& peer) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, buf, sizeof buf);
  } else if (peer.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

Status check_pairing(AppState& state, const sockaddr_storage& peer, const Hello& hello, PacketWriter& writer) {
  bool trusted = false, remember = false;
  std::string pc_name;
  {
    auto s = state.settings.lock();
    if (!hello.device_id.empty()) {
      for (const auto& d : s->trusted) {
        if (d.id == hello.device_id) {
          trusted = true;
          break;
        }
      }
    }
    remember = s->remember_devices;
    pc_name = s->pc_name;
  }
  if (trusted) return {};

  // Another user of this PC reaches loopback as easily as we do: only our
  // own user's sockets are let in without a PIN.
  const bool local = is_loopback(peer) && peer_is_own_user(writer.fd());
  auto compare = [&] {
    auto p = state.pin.lock();
    return pins_equal(hello.pin, *p);
  };
  PinGuard::Verdict verdict;
  // A HELLO without a PIN never reaches the guard and uses up none of its tries.
  if (!hello.pin.empty()) {
    if (local) {
      verdict.compared = true;
      verdict.matched = compare();
    } else {
      verdict = state.pin_guard->check(ip_text(peer), compare);
    }
  }

  if (verdict.matched || local) {
    if (verdict.matched && remember && !hello.device_id.empty()) {
      {
        auto s = state.settings.lock();
        // The lock was released after the lookup, so another connection may have added this id
        // meanwhile.
        remove_trusted_device(s->trusted, hello.device_id);
        s->trusted.push_back(TrustedDevice{hello.device_id, hello.device_name});
        save_settings(*s);
      }
      state.emit(UiEvent{UiEvent::SettingsChanged{}});
    }
    return {};
  }

  // A PIN left uncompared because of a lockout or a spent budget also gets kReasonWrongPin.
  std::string_view reason = hello.pin.empty() ? kReasonPinRequired : kReasonWrongPin;
  nlohmann::json reply;
  reply["ok"] = false;
  reply["pc_name"] = pc_name;
  reply["reason"] = reason;
  const std::string address = ip_text(peer);
  // Recorded before the reply, so the refusal counts even if the peer is already gone.
  state.attack->refused_by_pairing(address);
  if (verdict.budget_spent) state.attack->pin_budget_spent(address);
  if (auto s = writer.write_packet(json_packet(PacketKind::HELLO_REPLY, reply)); !s) return s;
  if (verdict.toast) state.emit(UiEvent{UiEvent::Toast{hello.device_name + kWrongPinToast}});
  if (verdict.paused_notice) {
    log::server().warn("pairing is paused: too many wrong PINs from the network; PINs are compared again later");
    state.emit(UiEvent{UiEvent::Toast{std::string(kPairingPausedToast)}});
  }
  return auth_failed_error(reason);
}

}  // namespace tamsorin
