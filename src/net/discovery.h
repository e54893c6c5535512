#pragma once
// The PC's announcement on the local network through the system's multicast
// DNS daemon.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/guarded.h"
#include "util/result.h"

namespace tamsorin {

inline constexpr std::string_view kServiceType = "_tamsorin._tcp.local.";
inline constexpr std::string_view kDefaultInstanceName = "Tamsorin PC";
inline constexpr size_t kInstanceNameChars = 50;
// A DNS label holds at most 63 bytes, and one TXT string at most 255.
inline constexpr size_t kMaxLabelBytes = 63;
inline constexpr size_t kMaxTxtBytes = 255;

// One live registration, with a responder connection of its own; destroying
// it withdraws the registration.
class Advertiser {
 public:
  struct Impl;
  explicit Advertiser(std::unique_ptr<Impl> impl);
  ~Advertiser();
  Advertiser(const Advertiser&) = delete;
  Advertiser& operator=(const Advertiser&) = delete;

  // "{instance}._tamsorin._tcp.local."; follows a rename the daemon made
  // after a name collision.
  std::string full_name() const;
  // Withdraws the registration and closes the responder; runs once.
  void stop();

 private:
  std::unique_ptr<Impl> impl_;
};

// What one registration announces.
struct ServiceRecord {
  std::string instance;                // instance_name of the PC name
  std::string host;                    // "tamsorin-{id}.local."
  std::vector<std::string> addresses;  // dotted decimal, in local_ipv4s order
  uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // v, id, name
};

// The characters of `text` other than ".", at most `limit` of them (UTF-8
// characters, not bytes).
std::string instance_name_chars(std::string_view text, size_t limit);

// The instance name of a PC name: dots removed, the first 50 characters,
// and no more whole characters than fit a DNS label; "Tamsorin PC" when
// nothing is left.
std::string instance_name(std::string_view pc_name);

// "tamsorin-{pc_id}.local." when the id makes a valid host-name label;
// otherwise a label from the id's hex digits (or a hash of the id), so that
// an edited device-id file never stops the registration.
std::string mdns_host_name(std::string_view pc_id);

// The longest prefix of `text` of at most `max_bytes` that ends on a
// character boundary.
std::string_view cut_utf8(std::string_view text, size_t max_bytes);

// The record for a PC name, id, port and address list; TXT values cut to fit
// one TXT string each (the whole name stays in the settings and the URL).
ServiceRecord service_record(std::string_view pc_name, std::string_view pc_id, uint16_t port,
                             std::vector<std::string> addresses);

// Registers the PC with the multicast DNS daemon; the error carries the
// daemon's (or its client library's) message. Logs nothing on failure.
Result<std::unique_ptr<Advertiser>> advertise(const std::string& pc_name, const std::string& pc_id, uint16_t port);

// The registration again under a new PC name: the old one is withdrawn
// first, so that two never coexist; a failure is logged as
// "mDNS unavailable: {}" and leaves no registration. Holds the slot's lock
// throughout and the port lock inside it.
using AdvertiserSlot = Guarded<std::unique_ptr<Advertiser>>;
void readvertise(AdvertiserSlot& slot, Guarded<uint16_t>& port, const std::string& pc_name, const std::string& pc_id);

}  // namespace tamsorin
