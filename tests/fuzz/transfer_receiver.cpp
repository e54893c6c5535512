// Plays the phone on a transfer connection. The input is read as a script of
// packets (file headers, data, ends, cancels, texts, pings and packets of any
// kind and payload, in any order) that goes through a real socket to the
// receive loop, which writes into a receive folder of its own, emptied after
// every input. Whatever the order, the loop ends, nothing appears beside the
// receive folder and no part file stays in it.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/app_state.h"
#include "server/packet.h"
#include "transfer/receiver.h"
#include "transfer/transfer_texts.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tamsorin::xfer::kPartSuffix;

// Reads the input front to back; zeros once it has run out.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string bytes(size_t max) {
    const size_t n = std::min<size_t>(byte() % (max + 1), size_ - at_);
    std::string s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A few batches and files, so that packets meet the ones before them.
std::string batch_of(Script& s) { return "b" + std::to_string(s.byte() % 4); }
std::string id_of(Script& s) { return "f" + std::to_string(s.byte() % 4); }

std::string path_of(Script& s) {
  static const char* const kPaths[] = {"a.txt", "Dir/a.txt", "Dir/Sub/b.bin", "../up.txt", "/abs/c",
                                       "Dir\\d.txt", "",     ".",             "CON"};
  const uint8_t pick = s.byte();
  if (pick < std::size(kPaths)) return kPaths[pick];
  std::string raw = s.bytes(64);
  // A name of the phone's that looks like a part file would pass for one left behind.
  return raw.find(kPartSuffix) == std::string::npos ? raw : "named.txt";
}

void put_packet(std::string& out, uint8_t kind, const std::string& payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  const char head[tamsorin::kHeaderSize] = {char(kind), 0, char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  out.append(head, sizeof head);
  out += payload;
}

// The whole conversation as bytes on the wire.
std::string conversation(Script& s) {
  namespace K = tamsorin::PacketKind;
  std::string out;
  for (int step = 0; step < 256 && s.more(); ++step) {
    switch (s.byte() % 9) {
      case 0:
      case 1: {
        const std::string batch = batch_of(s), id = id_of(s), path = path_of(s);
        const uint64_t size = s.byte() % 8 == 0 ? s.byte() * 997u : s.byte() % 16;
        put_packet(out, K::FILE_HEADER, json{{"id", id},
                                             {"batch", batch},
                                             {"path", path},
                                             {"size", size},
                                             {"batch_name", s.bytes(8)},
                                             {"batch_files", s.byte() % 4},
                                             {"batch_bytes", size}}
                                            .dump(-1, ' ', false, json::error_handler_t::replace));
        break;
      }
      case 2:
      case 3:
        put_packet(out, K::FILE_DATA, std::string(s.byte() % 8 == 0 ? s.byte() * 61u : s.byte() % 16, 'x'));
        break;
      case 4:
        put_packet(out, K::FILE_END, json{{"id", id_of(s)}}.dump());
        break;
      case 5:
        put_packet(out, K::BATCH_CANCEL, json{{"batch", batch_of(s)}}.dump());
        break;
      case 6:
        put_packet(out, s.byte() % 2 ? K::PING : K::TEXT, s.bytes(32));
        break;
      case 7: {
        const uint8_t kind = s.byte();
        put_packet(out, kind, s.bytes(255));
        break;
      }
      case 8:
        if (s.byte() % 4 == 0) put_packet(out, K::BYE, "");
        break;
    }
  }
  // The last packet may stop short, as when the phone goes away mid-packet.
  if (s.byte() % 4 == 0 && !out.empty()) out.resize(out.size() - 1);
  return out;
}

const fs::path& work_dir() {
  static const fs::path dir = [] {
    const char* base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/tamsorin-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    std::atexit([] { fs::remove_all(work_dir()); });
    return fs::path(tmpl);
  }();
  return dir;
}

bool holds_part_file(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().find(kPartSuffix) != std::string::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script(data, size);
  const std::string wire = conversation(script);

  const fs::path root = work_dir() / "in";
  auto state = std::make_shared<tamsorin::AppState>();
  state->event_sink = [](tamsorin::UiEvent) {};
  state->settings.lock()->receive_dir = root.string();

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  auto [tx, rx] = tamsorin::make_channel<tamsorin::Packet>(4096);
  std::thread loop([&, tx = std::move(tx)]() mutable {
    tamsorin::PacketReader reader(fds[0]);
    close(fds[0]);  // the reader's own copy is the last one: ending the loop ends the socket
    (void)tamsorin::handle_incoming(*state, reader, std::move(tx));
  });
  for (size_t sent = 0; sent < wire.size();) {
    const ssize_t n = send(fds[1], wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  loop.join();
  close(fds[1]);

  for (const auto& e : fs::directory_iterator(work_dir()))
    if (e.path() != root) __builtin_trap();
  if (holds_part_file(root)) __builtin_trap();
  fs::remove_all(root);
  return 0;
}
