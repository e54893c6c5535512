/*
 * Turns the system's interface list into the addresses a phone can try. local_ipv4s copies each
 * usable getifaddrs entry into an InterfaceAddress and passes the copies to select_lan_addresses,
 * which makes no system calls and does the filtering, ranking and removal of duplicates.
 * address_class gives the rank, and Ipv4::value the order within it.
 */
#include "net/lan_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <string_view>

#include "util/text.h"

namespace tamsorin {
namespace {

// Names of the adapters that virtual machines and containers bring along:
// a phone cannot reach the PC through them.
constexpr std::string_view kSkippedPrefixes[] = {"docker", "veth", "br-", "virbr"};
constexpr std::string_view kSkippedParts[] = {"vmware", "virtualbox", "wsl", "hyper-v"};

// The name is lowered first, so entries in both tables must be lower case. Prefixes match only at
// the start: "br-" catches "br-12ab" but not "br0".
bool virtual_adapter(std::string_view name) {
  std::string lower = ascii_lower(name);
  for (auto p : kSkippedPrefixes)
    if (lower.starts_with(p)) return true;
  for (auto p : kSkippedParts)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

uint8_t address_class(const Ipv4& a) {
  const auto& o = a.octets;
  if (o[0] == 192 && o[1] == 168) return 0;
  if (o[0] == 10) return 1;
  if (o[0] == 172 && o[1] >= 16 && o[1] <= 31) return 2;
  return 3;
}

}  // namespace

uint32_t Ipv4::value() const {
  return (uint32_t{octets[0]} << 24) | (uint32_t{octets[1]} << 16) | (uint32_t{octets[2]} << 8) | octets[3];
}

std::string Ipv4::to_string() const {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
         std::to_string(octets[3]);
}

std::vector<Ipv4> select_lan_addresses(const std::vector<InterfaceAddress>& listed) {
  struct Candidate {
    uint8_t cls;
    uint32_t value;
    Ipv4 addr;
  };
  std::vector<Candidate> kept;
  for (const auto& e : listed) {
    if (e.loopback || (!e.ipv6 && e.v4.octets[0] == 127)) continue;
    if (virtual_adapter(e.name)) continue;
    if (e.ipv6) continue;
    if (e.v4.value() == 0 || (e.v4.octets[0] == 169 && e.v4.octets[1] == 254)) continue;
    kept.push_back({address_class(e.v4), e.v4.value(), e.v4});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
    return a.cls != b.cls ? a.cls < b.cls : a.value < b.value;
  });
  std::vector<Ipv4> out;
  // Equal values share a class, so sorting has put duplicates side by side and comparing with the
  // previous entry is enough.
  for (size_t i = 0; i < kept.size(); ++i)
    if (i == 0 || kept[i].value != kept[i - 1].value) out.push_back(kept[i].addr);
  return out;
}

std::vector<Ipv4> local_ipv4s() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> listed;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, which must be skipped before its family
    // is read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    InterfaceAddress e;
    e.name = i->ifa_name ? i->ifa_name : "";
    if (i->ifa_addr->sa_family == AF_INET) {
      // s_addr is in network order, so its bytes in memory are already the octets from left to
      // right, whatever the host's byte order.
      uint32_t be = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
      const auto* b = reinterpret_cast<const uint8_t*>(&be);
      e.v4.octets = {b[0], b[1], b[2], b[3]};
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      e.ipv6 = true;
      e.loopback = IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    } else {
      continue;  // link-layer entries
    }
    listed.push_back(std::move(e));
  }
  freeifaddrs(list);
  return select_lan_addresses(listed);
}

}  // namespace tamsorin
