#include "net/discovery.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "net/lan_addresses.h"
#include "util/log.h"

namespace tamsorin {
namespace {

constexpr std::string_view kHostPrefix = "tamsorin-";
constexpr std::string_view kLocalSuffix = ".local.";
// The service type as the daemon takes it: without the domain, which it adds.
constexpr const char* kAvahiType = "_tamsorin._tcp";
// How long advertise() waits for a daemon that is still claiming its own host
// name; the records still go in when it is done.
constexpr auto kDaemonWait = std::chrono::seconds(5);
// A missing system bus gives the client library nothing to wait on, and a
// client that failed for another reason may fail again at once: try again
// this often.
constexpr unsigned kRetryMs = 2000;
constexpr int kLocalRenames = 16;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool valid_label_tail(std::string_view id) {
  if (id.empty() || kHostPrefix.size() + id.size() > kMaxLabelBytes || id.back() == '-') return false;
  for (unsigned char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string hex64(uint64_t v, size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(digits, '0');
  for (size_t i = digits; i-- > 0; v >>= 4) s[i] = kHex[v & 15];
  return s;
}

// Avahi wants names without the trailing root dot.
std::string without_root_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

}  // namespace

std::string instance_name_chars(std::string_view text, size_t limit) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < text.size() && kept < limit;) {
    size_t len = 1;
    while (i + len < text.size() && is_continuation(static_cast<unsigned char>(text[i + len]))) ++len;
    if (!(len == 1 && text[i] == '.')) {
      out.append(text.substr(i, len));
      ++kept;
    }
    i += len;
  }
  return out;
}

std::string_view cut_utf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t cut = max_bytes;
  while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  return text.substr(0, cut);
}

std::string instance_name(std::string_view pc_name) {
  std::string chars = instance_name_chars(pc_name, kInstanceNameChars);
  std::string name(cut_utf8(chars, kMaxLabelBytes));
  if (name.empty()) return std::string(kDefaultInstanceName);
  return name;
}

std::string mdns_host_name(std::string_view pc_id) {
  std::string label;
  if (valid_label_tail(pc_id)) {
    label = pc_id;
  } else {
    for (char c : pc_id) {
      char l = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
      if ((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f')) label += l;
      if (kHostPrefix.size() + label.size() == kMaxLabelBytes) break;
    }
    if (label.empty()) {
      uint64_t h = 14695981039346656037ull;  // FNV-1a: stable across starts
      for (unsigned char c : pc_id) h = (h ^ c) * 1099511628211ull;
      label = hex64(h, 12);
    }
  }
  return std::string(kHostPrefix) + label + std::string(kLocalSuffix);
}

ServiceRecord service_record(std::string_view pc_name, std::string_view pc_id, uint16_t port,
                             std::vector<std::string> addresses) {
  ServiceRecord r;
  r.instance = instance_name(pc_name);
  r.host = mdns_host_name(pc_id);
  r.addresses = std::move(addresses);
  r.port = port;
  auto fit = [](std::string_view key, std::string_view value) {
    return std::pair{std::string(key), std::string(cut_utf8(value, kMaxTxtBytes - key.size() - 1))};
  };
  r.txt = {fit("v", "1"), fit("id", pc_id), fit("name", pc_name)};
  return r;
}

// The responder connection of one registration. Avahi calls back on its own
// poll thread with the poll lock held; every other touch of the client or the
// group takes that lock. The struct stays at one address (the callbacks hold
// a pointer to it).
struct Advertiser::Impl {
  // first_result while there is no daemon yet: not an error, a wait.
  static constexpr int kWaiting = 1;

  ServiceRecord record;
  std::string name;  // current instance name: changes on a collision
  std::shared_ptr<DiscoveryState> status;

  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiTimeout* retry = nullptr;
  bool started = false;
  bool stopped = false;
  // One warning for each stretch without a registration, not one per retry.
  bool warned = false;

  // Outcome of the first publication, for advertise() to wait on.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> first_result;
  std::string full_name;  // under mu

  ~Impl() { shut(); }

  void shut() {
    if (stopped) return;
    stopped = true;
    if (poll && started) {
      avahi_threaded_poll_lock(poll);
      if (group) avahi_entry_group_free(group);  // withdraws, with goodbyes
      group = nullptr;
      avahi_threaded_poll_unlock(poll);
      avahi_threaded_poll_stop(poll);
    }
    if (retry) avahi_threaded_poll_get(poll)->timeout_free(retry);
    retry = nullptr;
    if (client) avahi_client_free(client);
    client = nullptr;
    if (poll) avahi_threaded_poll_free(poll);
    poll = nullptr;
  }

  void report_first(int result) {
    std::lock_guard lk(mu);
    if (!first_result) first_result = result;
    cv.notify_all();
  }

  void set_full_name() {
    std::lock_guard lk(mu);
    full_name = name + "." + std::string(kServiceType);
  }

  void announced() {
    warned = false;
    status->set({true, "", ""});
  }

  // The PC is not announced (any more): says why, and warns once until it is
  // announced again. A first refusal is advertise()'s error, which its
  // caller logs.
  void unavailable(std::string_view reason, int err, bool warn = true) {
    std::string detail = avahi_strerror(err);
    if (warn && !warned) log::lib().warn("mDNS unavailable: {}", detail);
    warned = warned || warn;
    status->set({false, std::string(reason), std::move(detail)});
  }

  // A new client that waits for the daemon when it is not there. On the poll
  // thread, or before it starts.
  void connect() {
    int err = 0;
    AvahiClient* c =
        avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &Impl::client_cb, this, &err);
    client = c;  // the callback may have seen a client that the failure freed
    if (c) return;
    unavailable(kNoDaemon, err);
    report_first(kWaiting);
    retry_in(kRetryMs);
  }

  void retry_in(unsigned ms) {
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    timeval when;
    avahi_elapse_time(&when, ms, 0);
    if (retry)
      api->timeout_update(retry, &when);
    else
      retry = api->timeout_new(api, &when, &Impl::retry_cb, this);
  }

  // A failed client is finished; its replacement is made here rather than in
  // the failed client's own callback.
  static void retry_cb(AvahiTimeout* t, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    avahi_threaded_poll_get(self->poll)->timeout_update(t, nullptr);
    try {
      if (self->client) avahi_client_free(self->client);  // frees its group too
      self->client = nullptr;
      self->group = nullptr;
      self->connect();
    } catch (const std::exception& e) {
      log::net().error("mDNS callback: {}", e.what());
    } catch (...) {
      log::net().error("mDNS callback failed");
    }
  }

  // The daemon's next name after this one ("Name #2", "Name #3", ...).
  void take_alternative_name() {
    char* alt = avahi_alternative_service_name(name.c_str());
    if (!alt) return;
    name = alt;
    avahi_free(alt);
  }

  // Adds the addresses and the service to the (empty) group and commits it.
  int publish() {
    if (!group) {
      group = avahi_entry_group_new(client, &Impl::group_cb, this);
      if (!group) return avahi_client_errno(client);
    }
    const std::string host = without_root_dot(record.host);
    for (const auto& ip : record.addresses) {
      AvahiAddress a;
      if (!avahi_address_parse(ip.c_str(), AVAHI_PROTO_INET, &a)) return AVAHI_ERR_INVALID_ADDRESS;
      // No reverse record: the daemon already owns the PTR of its own
      // addresses and would call ours a collision.
      int r = avahi_entry_group_add_address(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                            host.c_str(), &a);
      if (r < 0) return r;
    }
    // Prepending lists: added in this order, they go out on the wire as
    // v, id, name.
    AvahiStringList* txt = nullptr;
    for (const auto& [k, v] : record.txt) {
      std::string kv = k + "=" + v;
      txt = avahi_string_list_add_arbitrary(txt, reinterpret_cast<const uint8_t*>(kv.data()), kv.size());
    }
    // Without addresses of our own the daemon's host name (and its addresses)
    // is the better answer than a host that resolves to nothing.
    const char* target = record.addresses.empty() ? nullptr : host.c_str();
    int r = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                                 name.c_str(), kAvahiType, nullptr, target, record.port, txt);
    // Another program on this machine (a second run of ours) holds the
    // name: take the next one, as for a collision on the network.
    for (int tries = 0; r == AVAHI_ERR_COLLISION && tries < kLocalRenames; ++tries) {
      take_alternative_name();
      r = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                               name.c_str(), kAvahiType, nullptr, target, record.port, txt);
    }
    avahi_string_list_free(txt);
    if (r < 0) return r;
    r = avahi_entry_group_commit(group);
    if (r < 0) return r;
    set_full_name();
    return AVAHI_OK;
  }

  static void group_cb(AvahiEntryGroup* g, AvahiEntryGroupState state, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    try {
      if (state == AVAHI_ENTRY_GROUP_COLLISION) {
        // Another host holds the name: take the daemon's next one ("Name #2").
        self->take_alternative_name();
        log::net().info("mDNS: name taken, advertising as {}", self->name);
        avahi_entry_group_reset(g);
        if (int r = self->publish(); r < 0) self->unavailable(kFailed, r);
      } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
        self->unavailable(kFailed, avahi_client_errno(avahi_entry_group_get_client(g)));
      }
    } catch (const std::exception& e) {
      log::net().error("mDNS callback: {}", e.what());
    } catch (...) {
      log::net().error("mDNS callback failed");
    }
  }

  static void client_cb(AvahiClient* c, AvahiClientState state, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    try {
      self->client = c;  // the first call comes from inside avahi_client_new
      switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
          if (!self->group || avahi_entry_group_is_empty(self->group)) {
            int r = self->publish();
            if (r < 0) {
              self->unavailable(kFailed, r, self->first_result.has_value());
            } else {
              self->announced();
              log::net().info("mDNS: advertising {}.{} on port {}", self->name, kServiceType, self->record.port);
            }
            self->report_first(r);
          }
          break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
          // The daemon is claiming a host name again; our records go back in
          // once it runs.
          if (self->group) avahi_entry_group_reset(self->group);
          self->status->set({false, std::string(kStarting), ""});
          break;
        case AVAHI_CLIENT_FAILURE: {
          // The daemon went away (it stops or restarts on network changes):
          // a new client waits for it to come back.
          const int err = avahi_client_errno(c);
          const bool gone = err == AVAHI_ERR_DISCONNECTED;
          self->unavailable(gone ? kNoDaemon : kFailed, err);
          self->report_first(kWaiting);
          self->retry_in(gone ? 0 : kRetryMs);
          break;
        }
        case AVAHI_CLIENT_CONNECTING:
          self->unavailable(kNoDaemon, AVAHI_ERR_NO_DAEMON);
          self->report_first(kWaiting);
          break;
      }
    } catch (const std::exception& e) {
      log::net().error("mDNS callback: {}", e.what());
    } catch (...) {
      log::net().error("mDNS callback failed");
    }
  }
};

Advertiser::Advertiser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Advertiser::~Advertiser() { stop(); }

std::string Advertiser::full_name() const {
  std::lock_guard lk(impl_->mu);
  return impl_->full_name;
}

void Advertiser::stop() {
  if (impl_) impl_->shut();
}

DiscoveryStatus refused_status(std::string detail) { return {false, std::string(kFailed), std::move(detail)}; }

Result<std::unique_ptr<Advertiser>> advertise(const std::string& pc_name, const std::string& pc_id, uint16_t port,
                                              std::shared_ptr<DiscoveryState> status) {
  std::vector<std::string> addresses;
  for (const auto& a : local_ipv4s()) addresses.push_back(a.to_string());

  auto impl = std::make_unique<Advertiser::Impl>();
  impl->record = service_record(pc_name, pc_id, port, std::move(addresses));
  impl->name = impl->record.instance;
  impl->set_full_name();
  impl->status = status ? std::move(status) : std::make_shared<DiscoveryState>();
  impl->status->set({});

  impl->poll = avahi_threaded_poll_new();
  if (!impl->poll) return Error(avahi_strerror(AVAHI_ERR_NO_MEMORY));
  impl->connect();
  if (avahi_threaded_poll_start(impl->poll) < 0) return Error(avahi_strerror(AVAHI_ERR_FAILURE));
  impl->started = true;

  {
    // A daemon that is there answers at once; one that is missing is waited
    // for in the background, and one still busy finishes in the background.
    std::unique_lock lk(impl->mu);
    impl->cv.wait_for(lk, kDaemonWait, [&] { return impl->first_result.has_value(); });
    if (impl->first_result && *impl->first_result < 0) return Error(avahi_strerror(*impl->first_result));
  }
  return std::make_unique<Advertiser>(std::move(impl));
}

void readvertise(AdvertiserSlot& slot, Guarded<uint16_t>& port, const std::string& pc_name, const std::string& pc_id,
                 std::shared_ptr<DiscoveryState> status) {
  auto current = slot.lock();
  current->reset();  // withdrawn before the new one starts
  auto bound = port.lock();
  auto adv = advertise(pc_name, pc_id, *bound, status);
  if (adv) {
    *current = std::move(*adv);
  } else {
    log::lib().warn("mDNS unavailable: {}", adv.error().message());
    if (status) status->set(refused_status(adv.error().message()));
  }
}

}  // namespace tamsorin
