#include "server/pairing.h"

#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "lib/app_state.h"
#include "util/log.h"
#include "util/random.h"

namespace tamsorin {

namespace {

constexpr const char* kWrongPinToast = " entered a wrong PIN";

bool pins_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // Constant time, so that the comparison itself tells a listener nothing.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string new_pin() {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", secure_below(1000000));
  return buf;
}

std::string replace_pin(AppState& state) {
  std::string pin = new_pin();
  {
    auto p = state.pin.lock();
    *p = pin;
    state.wrong_pins.store(0);
  }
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

  bool pin_ok = false;
  bool replaced = false;
  if (!hello.pin.empty()) {
    auto p = state.pin.lock();
    pin_ok = pins_equal(hello.pin, *p);
    if (pin_ok) {
      state.wrong_pins.store(0);
    } else if (!is_loopback(peer) && state.wrong_pins.fetch_add(1) + 1 >= kMaxWrongPins) {
      // Counted and replaced under the PIN lock so that two guessers at once
      // cannot both get past the limit on the old PIN.
      *p = new_pin();
      state.wrong_pins.store(0);
      replaced = true;
    }
  }
  if (replaced) log::server().warn("{} wrong PINs in a row: a new PIN was drawn", kMaxWrongPins);

  if (pin_ok || is_loopback(peer)) {
    if (pin_ok && remember && !hello.device_id.empty()) {
      {
        auto s = state.settings.lock();
        remove_trusted_device(s->trusted, hello.device_id);
        s->trusted.push_back(TrustedDevice{hello.device_id, hello.device_name});
        save_settings(*s);
      }
      state.emit(UiEvent{UiEvent::SettingsChanged{}});
    }
    return {};
  }

  std::string_view reason = hello.pin.empty() ? kReasonPinRequired : kReasonWrongPin;
  nlohmann::json reply;
  reply["ok"] = false;
  reply["pc_name"] = pc_name;
  reply["reason"] = reason;
  if (auto s = writer.write_packet(json_packet(PacketKind::HELLO_REPLY, reply)); !s) return s;
  if (!hello.pin.empty()) state.emit(UiEvent{UiEvent::Toast{hello.device_name + kWrongPinToast}});
  // A new PIN must reach the window and the console like any other change.
  if (replaced) state.emit(UiEvent{UiEvent::SettingsChanged{}});
  return auth_failed_error(reason);
}

}  // namespace tamsorin
