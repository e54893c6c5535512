#include "net/discovery.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <stdlib.h>

#include <mutex>

#include "util/log.h"

using namespace tamsorin;

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Keeps what one logger writes while it lives.
class Captured : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  // The payload is a view without a closing null, so it is copied by its length. It is the bare
  // message, without the time and level a formatter would add.
  void sink_it_(const spdlog::details::log_msg& m) override { lines.emplace_back(m.payload.data(), m.payload.size()); }
  void flush_() override {}
};

}  // namespace

// Dots are dropped, and a name with nothing left gets the fallback. Two limits then apply, 50
// characters and 63 bytes: 31 two-byte characters make 62 bytes and a 32nd would make 64, while
// "ab" and 20 three-byte ones also make 62.
TEST(Discovery, InstanceName) {
  const std::string e = "\xC3\xA9", han = "\xE6\x97\xA5";
  const std::pair<std::string, std::string> cases[] = {
      {"Den.PC.2", "DenPC2"},
      {"", "Tamsorin PC"},
      {"...", "Tamsorin PC"},
      {"My PC", "My PC"},
      {repeat("a", 60), repeat("a", 50)},
      {repeat("a.", 60), repeat("a", 50)},  // the limit counts kept characters
      // 50 two-byte characters would be 100 bytes: a DNS label keeps 31 whole.
      {repeat(e, 50), repeat(e, 31)},
      {"ab" + repeat(han, 30), "ab" + repeat(han, 20)},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(instance_name(name), want) << name;
    EXPECT_LE(instance_name(name).size(), kMaxLabelBytes);
  }
}

TEST(Discovery, InstanceNameChars) {
  const std::string e = "\xC3\xA9";
  // 100 bytes pass here: this function counts characters only, and the byte limit shows in
  // instance_name.
  EXPECT_EQ(instance_name_chars(repeat(e, 60), 50), repeat(e, 50));
  EXPECT_EQ(instance_name_chars("a.b.c", 2), "ab");
  EXPECT_EQ(instance_name_chars("abc", 0), "");
}

// An id that already makes a valid label is kept, cut to the 63 bytes a label may have. Otherwise
// only its hex digits stay, in lower case: "My Device 12!" leaves "dece12", and "ends-with-",
// which ends in a hyphen, leaves "ed".
TEST(Discovery, HostNameIsAlwaysAValidLabel) {
  const std::pair<std::string, std::string> cases[] = {
      {"0123456789ab", "tamsorin-0123456789ab.local."},
      {"Desk-01", "tamsorin-Desk-01.local."},
      {"My Device 12!", "tamsorin-dece12.local."},
      {"ends-with-", "tamsorin-ed.local."},
      {repeat("ab", 40), "tamsorin-" + repeat("ab", 27) + ".local."},  // 63-byte label
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(mdns_host_name(id), want) << id;
  // No hex digit at all: a stable hash of the id.
  std::string h = mdns_host_name("zzz qqq");
  EXPECT_EQ(h, mdns_host_name("zzz qqq"));
  EXPECT_NE(h, mdns_host_name("zzz qqr"));
  // 9 for "tamsorin-", 12 for the hash and 7 for ".local.".
  EXPECT_TRUE(h.starts_with("tamsorin-") && h.ends_with(".local.") && h.size() == 9 + 12 + 7) << h;
}

TEST(Discovery, RecordKeepsTxtOrderAndFitsEachString) {
  auto r = service_record("Den.PC.2", "0123456789ab", 47321, {"192.168.1.20"});
  // The instance loses its dots, but the name in the TXT record below keeps them.
  EXPECT_EQ(r.instance, "DenPC2");
  EXPECT_EQ(r.host, "tamsorin-0123456789ab.local.");
  EXPECT_EQ(r.port, 47321);
  using Kv = std::pair<std::string, std::string>;
  EXPECT_EQ(r.txt, (std::vector<Kv>{{"v", "1"}, {"id", "0123456789ab"}, {"name", "Den.PC.2"}}));

  const std::string e = "\xC3\xA9";
  auto long_name = service_record(repeat(e, 200), "x", 1, {});
  EXPECT_EQ(long_name.txt[2].second, repeat(e, 125));  // 250 bytes + "name=" = 255
}

TEST(Discovery, CutOnCharacterBoundary) {
  const std::string e = "\xC3\xA9";
  EXPECT_EQ(cut_utf8("abc", 5), "abc");
  // Two bytes would split the second character, so it is dropped whole and the result is shorter
  // than the limit.
  EXPECT_EQ(cut_utf8("a" + e, 2), "a");
  EXPECT_EQ(cut_utf8("a" + e, 3), "a" + e);
  EXPECT_EQ(cut_utf8(e + e, 3), e);
}

// No system bus, so no daemon: the registration is kept and waits (the
// program finds the daemon when it comes), and says why the PC is not
// announced, with one warning per registration.
TEST(Discovery, WithoutADaemonTheRegistrationWaitsAndSaysWhy) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto sink = std::make_shared<Captured>();
  log::lib().sinks().push_back(sink);
  auto status = std::make_shared<DiscoveryState>();
  auto adv = advertise("My PC", "0123456789ab", 47321, status);
  ASSERT_TRUE(adv) << adv.error().message();
  auto now = status->get();
  EXPECT_FALSE(now.announced);
  EXPECT_EQ(now.reason, "no_daemon");
  EXPECT_EQ(now.detail, "Daemon not running");
  EXPECT_EQ(sink->lines, std::vector<std::string>{"mDNS unavailable: Daemon not running"});

  // A rename keeps waiting, under the new name.
  AdvertiserSlot slot;
  slot.set(std::move(*adv));
  Guarded<uint16_t> port(47321);
  readvertise(slot, port, "Other", "0123456789ab", status);
  std::erase(log::lib().sinks(), sink);
  ASSERT_NE(*slot.lock(), nullptr);
  EXPECT_EQ((*slot.lock())->full_name(), "Other._tamsorin._tcp.local.");
  EXPECT_EQ(status->get().reason, "no_daemon");
  EXPECT_EQ(sink->lines.size(), 2u);
}
