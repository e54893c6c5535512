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

// Whether the PC is being announced right now, and if not, why.
inline constexpr std::string_view kNoDaemon = "no_daemon";  // waiting for the daemon to run
inline constexpr std::string_view kStarting = "starting";   // the daemon is claiming its host name
inline constexpr std::string_view kFailed = "failed";       // the daemon refused the registration
struct DiscoveryStatus {
  bool announced = false;
  std::string reason = std::string(kStarting);  // empty while announced
  std::string detail;                           // the daemon's (or its library's) message
};
using DiscoveryState = Guarded<DiscoveryStatus>;

// One live registration, with a responder connection of its own; destroying
// it withdraws the registration. A daemon that is missing, stops or restarts
// is waited for, and the records go back in when it runs again.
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

// Registers the PC with the multicast DNS daemon and keeps `status` up to
// date for as long as the Advertiser lives. No daemon is no error: the
// Advertiser waits for one, and logs "mDNS unavailable: {}" once for each
// stretch without it. The error (a record the daemon refuses) carries the
// daemon's message and is not logged.
Result<std::unique_ptr<Advertiser>> advertise(const std::string& pc_name, const std::string& pc_id, uint16_t port,
                                              std::shared_ptr<DiscoveryState> status = nullptr);

// The registration again under a new PC name: the old one is withdrawn
// first, so that two never coexist; a failure is logged as
// "mDNS unavailable: {}" and leaves no registration (and `status` says so).
// Holds the slot's lock throughout and the port lock inside it.
using AdvertiserSlot = Guarded<std::unique_ptr<Advertiser>>;
void readvertise(AdvertiserSlot& slot, Guarded<uint16_t>& port, const std::string& pc_name, const std::string& pc_id,
                 std::shared_ptr<DiscoveryState> status = nullptr);

// The status of a registration that could not be made at all.
DiscoveryStatus refused_status(std::string detail);

}  // namespace tamsorin
