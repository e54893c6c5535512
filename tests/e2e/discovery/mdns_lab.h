#pragma once
// Two test hosts on a private link: a "pc" namespace with its own system bus
// and multicast DNS daemon, and a "phone" namespace that browses with an
// independent client. Nothing is announced on the machine's own interfaces;
// names and addresses are fresh for every lab, and the destructor removes
// everything it made.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "util/random.h"

namespace tamsorin::test {

// What the browser saw of one service instance.
struct Seen {
  std::string name;  // full instance name
  uint16_t port = 0;
  std::string server;
  std::vector<std::string> addresses;
  std::vector<std::string> txt;  // in wire order
};

// One line of the browser script.
inline Seen seen_from(const nlohmann::json& j) {
  Seen s;
  s.name = j.value("name", "");
  s.port = j.value("port", 0);
  s.server = j.value("server", "");
  s.addresses = j.value("addresses", std::vector<std::string>{});
  s.txt = j.value("txt", std::vector<std::string>{});
  return s;
}

// A browser that keeps running on the phone host and reports each instance
// as the network tells it, so that a test waits for the event itself.
class Watcher {
 public:
  explicit Watcher(std::vector<std::string> argv) : py_(argv) {}

  // The next time `name` is added (or seen again), within `limit`.
  std::optional<Seen> wait_added(const std::string& name, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = py_.read_line(left);
      if (!line) return std::nullopt;
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (!j.is_discarded() && j.value("event", "") == "added" && j.value("name", "") == name) return seen_from(j);
    }
    return std::nullopt;
  }

 private:
  Child py_;
};

class MdnsLab {
 public:
  // What the lab starts at once; the rest a test starts itself.
  enum class Start { Everything, BusOnly, Nothing };

  explicit MdnsLab(Start start = Start::Everything) {
    const std::string id = random_hex(6);
    pc_ = "tsd-" + id + "-pc";
    phone_ = "tsd-" + id + "-ph";
    // Not "veth…": the PC leaves adapters of that name out of its list.
    const std::string link_pc = "tl" + id + "a", link_phone = "tl" + id + "b";
    const uint32_t r = secure_u32();
    const std::string net = "10." + std::to_string(200 + r % 50) + "." + std::to_string((r >> 8) % 256) + ".";
    pc_ip_ = net + "1";
    phone_ip_ = net + "2";

    char tmpl[] = "/tmp/tsd-XXXXXX";  // short: the bus socket path must fit sun_path
    if (!mkdtemp(tmpl)) {
      refused_ = "cannot make a temporary folder";
      return;
    }
    dir_ = tmpl;
    if (run({"ip", "netns", "add", pc_}) != 0) {
      refused_ = "the kernel refused `ip netns add` (needs root and network namespaces)";
      return;
    }
    made_pc_ = true;
    made_phone_ = run({"ip", "netns", "add", phone_}) == 0;
    bool ok = made_phone_ && run({"ip", "link", "add", link_pc, "type", "veth", "peer", "name", link_phone}) == 0 &&
              run({"ip", "link", "set", link_pc, "netns", pc_}) == 0 &&
              run({"ip", "link", "set", link_phone, "netns", phone_}) == 0 &&
              run({"ip", "-n", pc_, "addr", "add", pc_ip_ + "/24", "dev", link_pc}) == 0 &&
              run({"ip", "-n", phone_, "addr", "add", phone_ip_ + "/24", "dev", link_phone}) == 0 &&
              run({"ip", "-n", pc_, "link", "set", link_pc, "up"}) == 0 &&
              run({"ip", "-n", phone_, "link", "set", link_phone, "up"}) == 0 &&
              run({"ip", "-n", pc_, "link", "set", "lo", "up"}) == 0 &&
              run({"ip", "-n", phone_, "link", "set", "lo", "up"}) == 0;
    if (!ok) {
      refused_ = "could not join the two namespaces with a veth pair";
      return;
    }
    write(dir_ + "/bus.conf", bus_conf());
    write(dir_ + "/avahi.conf", avahi_conf(link_pc));
    write(dir_ + "/browse.py", kBrowseScript);
    if (start == Start::Nothing) return;
    if (!start_bus()) return;
    if (start == Start::Everything) start_daemon();
  }

  // The private system bus; false (and refused()) when it does not start.
  bool start_bus() {
    bus_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile"});
    for (int i = 0; i < 50 && !std::filesystem::exists(dir_ + "/bus"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!std::filesystem::exists(dir_ + "/bus")) {
      refused_ = "the private system bus did not start: " + bus_->stderr_text();
      return false;
    }
    return true;
  }

  // The multicast DNS daemon of the PC host, once it says it runs; false
  // (and refused()) when it does not.
  bool start_daemon() {
    // The daemon keeps its pid file and socket in /run/avahi-daemon: a
    // private mount namespace gives it a /run of its own.
    avahi_ = std::make_unique<Child>(
        std::vector<std::string>{"ip", "netns", "exec", pc_, "unshare", "-m", "--propagation", "private", "sh", "-c",
                                 "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec avahi-daemon "
                                 "--no-chroot --no-drop-root --no-rlimits -f " +
                                     dir_ + "/avahi.conf"},
        std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bus_address()}});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (avahi_->stderr_text().find("Server startup complete") != std::string::npos) return true;
      if (auto l = avahi_->read_line(std::chrono::milliseconds(100));
          l && l->find("Server startup complete") != std::string::npos)
        return true;
    }
    refused_ = "avahi-daemon did not start: " + avahi_->stderr_text();
    return false;
  }

  // Stops the daemon as the system does (it says goodbye) and waits for it
  // to end.
  void stop_daemon() {
    if (!avahi_) return;
    avahi_->kill(SIGTERM);
    avahi_->wait(std::chrono::seconds(15));
    avahi_.reset();
  }

  // A browser on the phone host that runs until the Watcher goes.
  Watcher watch() const {
    return Watcher({"ip", "netns", "exec", phone_, "/usr/bin/python3", dir_ + "/browse.py", "watch"});
  }

  ~MdnsLab() {
    avahi_.reset();
    bus_.reset();
    if (made_phone_) run({"ip", "netns", "del", phone_});
    if (made_pc_) run({"ip", "netns", "del", pc_});
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  MdnsLab(const MdnsLab&) = delete;
  MdnsLab& operator=(const MdnsLab&) = delete;

  // Why the lab could not be set up; none when it runs.
  const std::optional<std::string>& refused() const { return refused_; }

  const std::string& pc_namespace() const { return pc_; }
  const std::string& pc_ip() const { return pc_ip_; }
  const std::string& dir() const { return dir_; }
  std::string bus_address() const { return "unix:path=" + dir_ + "/bus"; }

  // A command line that runs `argv` on the PC host.
  std::vector<std::string> on_pc(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", pc_});
    return argv;
  }

  const std::string& phone_ip() const { return phone_ip_; }
  std::vector<std::string> on_phone(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", phone_});
    return argv;
  }

  // Browses "_tamsorin._tcp.local." from the phone host for `seconds` and
  // resolves every instance seen.
  std::vector<Seen> browse(double seconds = 3) const {
    Child py({"ip", "netns", "exec", phone_, "/usr/bin/python3", dir_ + "/browse.py", std::to_string(seconds)});
    std::vector<Seen> out;
    while (auto line = py.read_line(std::chrono::seconds(30))) {
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (!j.is_discarded()) out.push_back(seen_from(j));
    }
    py.wait();
    return out;
  }

  // Browses until an instance with `name` shows up (or the tries run out).
  std::optional<Seen> find(const std::string& name, int tries = 4) const {
    for (int i = 0; i < tries; ++i)
      for (auto& s : browse())
        if (s.name == name) return s;
    return std::nullopt;
  }

 private:
  static int run(const std::vector<std::string>& argv) {
    Child c(argv);
    auto st = c.wait(std::chrono::seconds(20));
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  }

  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  std::string bus_conf() const {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path=" +
           dir_ +
           "/bus</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/></policy></busconfig>\n";
  }

  std::string avahi_conf(const std::string& link) const {
    return "[server]\nhost-name=" + pc_ + "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" + link +
           "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\n"
           "publish-workstation=no\n";
  }

  // Browses for a number of seconds and then prints every instance seen,
  // resolved; or, with "watch", prints each instance resolved the moment it
  // is added and never ends by itself.
  static constexpr const char* kBrowseScript = R"PY(
import sys, time, json, threading
from zeroconf import Zeroconf, ServiceBrowser, ServiceListener, IPVersion
TYPE = "_tamsorin._tcp.local."
watch = sys.argv[1] == "watch"
def describe(zc, name):
    info = zc.get_service_info(TYPE, name, timeout=3000)
    if not info:
        return None
    raw, txt, i = info.text or b"", [], 0
    while i < len(raw):
        n = raw[i]
        txt.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return {"name": name, "port": info.port, "server": info.server,
            "addresses": info.parsed_addresses(), "txt": txt}
def say(d):
    print(json.dumps(d), flush=True)
found = {}
class L(ServiceListener):
    def add_service(self, zc, t, name):
        found[name] = 1
        d = describe(zc, name) if watch else None
        if d:
            say(dict(d, event="added"))
    def update_service(self, zc, t, name): found[name] = 1
    def remove_service(self, zc, t, name):
        found.pop(name, None)
        if watch:
            say({"event": "removed", "name": name})
zc = Zeroconf(ip_version=IPVersion.V4Only)
b = ServiceBrowser(zc, TYPE, L())
if watch:
    threading.Event().wait()
time.sleep(float(sys.argv[1]))
for name in list(found):
    d = describe(zc, name)
    if d:
        say(d)
zc.close()
)PY";

  // Resolves each instance the moment it is added and prints it; never ends
  // by itself.
  static constexpr const char* kWatchScript = R"PY(
import json, threading
from zeroconf import Zeroconf, ServiceBrowser, ServiceListener, IPVersion
TYPE = "_tamsorin._tcp.local."
def report(zc, name):
    info = zc.get_service_info(TYPE, name, timeout=3000)
    if not info:
        return
    raw, txt, i = info.text or b"", [], 0
    while i < len(raw):
        n = raw[i]
        txt.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    print(json.dumps({"event": "added", "name": name, "port": info.port, "server": info.server,
                      "addresses": info.parsed_addresses(), "txt": txt}), flush=True)
class L(ServiceListener):
    def add_service(self, zc, t, name): report(zc, name)
    def update_service(self, zc, t, name): pass
    def remove_service(self, zc, t, name): print(json.dumps({"event": "removed", "name": name}), flush=True)
zc = Zeroconf(ip_version=IPVersion.V4Only)
b = ServiceBrowser(zc, TYPE, L())
threading.Event().wait()
)PY";

  std::string pc_, phone_, pc_ip_, phone_ip_, dir_;
  bool made_pc_ = false, made_phone_ = false;
  std::optional<std::string> refused_;
  std::unique_ptr<Child> bus_, avahi_;
};

}  // namespace tamsorin::test
