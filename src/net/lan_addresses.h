#pragma once
// The PC's LAN IPv4 addresses, in the order a phone should try them.
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace tamsorin {

struct Ipv4 {
  std::array<uint8_t, 4> octets{};

  // The address read big-endian: the first octet most significant.
  uint32_t value() const;
  std::string to_string() const;
  auto operator<=>(const Ipv4&) const = default;
};

// One address of one network interface, as the system lists it.
struct InterfaceAddress {
  std::string name;
  bool ipv6 = false;
  bool loopback = false;  // for IPv6, which carries no Ipv4 to look at
  Ipv4 v4;
};

// Filters and orders listed addresses: loopback, virtual-adapter names,
// IPv6, 0.0.0.0 and link-local addresses are left out; private ranges come
// first (192.168/16, 10/8, 172.16/12, then the rest), each by address, each
// address once.
std::vector<Ipv4> select_lan_addresses(const std::vector<InterfaceAddress>& listed);

// select_lan_addresses over the interfaces that are up; empty when they
// cannot be listed.
std::vector<Ipv4> local_ipv4s();

}  // namespace tamsorin
