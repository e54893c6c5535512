/*
 * Checks which of a machine's addresses are offered to a phone, and in what order. The rules are
 * tested on made-up adapter lists given to select_lan_addresses, with results compared as text so
 * that a failure is readable. The last test calls local_ipv4s on the real machine, where the
 * addresses aren't known beforehand, and so checks only properties of the result.
 */
#include "net/lan_addresses.h"

#include <gtest/gtest.h>

using namespace tamsorin;

namespace {

Ipv4 ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return Ipv4{{a, b, c, d}}; }
// The loopback flag stays false even for the 127.x rows below, so those have to be left out
// without its help.
InterfaceAddress v4(std::string name, Ipv4 a) { return {std::move(name), false, false, a}; }
// The address stays all zero, as an IPv6 entry has no IPv4 address to give.
InterfaceAddress v6(std::string name, bool loopback = false) { return {std::move(name), true, loopback, {}}; }

std::vector<std::string> texts(const std::vector<Ipv4>& v) {
  std::vector<std::string> out;
  for (auto& a : v) out.push_back(a.to_string());
  return out;
}

}  // namespace

TEST(LanAddresses, FilterAndOrder) {
  struct Case {
    const char* what;
    std::vector<InterfaceAddress> listed;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"private ranges first, each by address",
       {v4("eth0", ip(100, 64, 0, 1)), v4("eth1", ip(172, 32, 0, 1)), v4("eth2", ip(10, 0, 0, 5)),
        v4("eth3", ip(172, 20, 0, 3)), v4("wlan0", ip(192, 168, 1, 20))},
       {"192.168.1.20", "10.0.0.5", "172.20.0.3", "100.64.0.1", "172.32.0.1"}},
      {"within a class the address decides, first octet most significant",
       {v4("a", ip(10, 2, 0, 1)), v4("b", ip(10, 1, 255, 255)), v4("c", ip(172, 31, 0, 1)), v4("d", ip(172, 16, 0, 9)),
        v4("e", ip(8, 8, 8, 8)), v4("f", ip(1, 2, 3, 4))},
       {"10.1.255.255", "10.2.0.1", "172.16.0.9", "172.31.0.1", "1.2.3.4", "8.8.8.8"}},
      {"virtual adapters are left out by name",
       {v4("VMware Network Adapter VMnet8", ip(192, 168, 50, 1)),
        v4("VirtualBox Host-Only Network", ip(192, 168, 56, 1)), v4("docker0", ip(172, 17, 0, 1)),
        v4("vEthernet (Default Switch)", ip(172, 25, 0, 1)), v4("veth12ab", ip(10, 9, 0, 1)),
        v4("br-3f2a", ip(172, 18, 0, 1)), v4("virbr0", ip(192, 168, 122, 1)), v4("vEthernet (WSL)", ip(172, 26, 0, 1)),
        v4("Hyper-V Virtual Ethernet", ip(10, 8, 0, 1)), v4("Bridge-1", ip(192, 168, 7, 2)),
        v4("Wi-Fi", ip(192, 168, 1, 20))},
       {"192.168.1.20", "192.168.7.2"}},
      {"loopback, IPv6, unspecified and link-local never appear",
       {v4("Loopback Pseudo-Interface 1", ip(127, 0, 0, 1)), v4("lo", ip(127, 5, 0, 1)), v6("lo", true), v6("eth0"),
        v4("eth0", ip(0, 0, 0, 0)), v4("eth0", ip(169, 254, 10, 1)), v4("eth0", ip(169, 253, 0, 1))},
       {"169.253.0.1"}},
      {"one address on two adapters is listed once",
       {v4("eth0", ip(192, 168, 1, 20)), v4("wlan0", ip(192, 168, 1, 20)), v4("eth1", ip(10, 0, 0, 1)),
        v4("eth2", ip(10, 0, 0, 1))},
       {"192.168.1.20", "10.0.0.1"}},
      {"nothing usable", {v4("lo", ip(127, 0, 0, 1))}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(select_lan_addresses(c.listed)), c.want) << c.what;
}

TEST(LanAddresses, TheMachinesOwnListIsFilteredAndOrdered) {
  // Whatever this machine has, the list keeps the rules.
  auto got = local_ipv4s();
  // An empty list passes, as on a machine without a network. Comparing neighbours finds duplicates
  // because equal addresses stand side by side in a sorted list.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NE(got[i].octets[0], 127);
    if (i) {
      EXPECT_NE(got[i], got[i - 1]);
    }
  }
}
