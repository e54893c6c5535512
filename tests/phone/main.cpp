// testphone: a scripted phone for trying the PC by hand and from tests.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "annexb.h"
#include "stranger.h"
#include "test_phone.h"

using namespace tamsorin;
using namespace tamsorin::test;

namespace {

// The option names and defaults listed here are plain text, separate from the parsing loop in
// main, so a change to either has to be made in both.
const char* kHelp = R"(usage: testphone HOST PORT [options]

Connects to the PC, says HELLO, prints the reply and runs a short session.

HELLO:
  --id ID            device_id (default "testphone")
  --name NAME        device_name (default "Test Phone")
  --pin PIN          pin (default none)
  --purpose P        purpose, "transfer" for a transfer connection
  --hello JSON       the whole HELLO payload as given (replaces the four above)
Session (after an accepted HELLO):
  --config JSON      STREAM_CONFIG to send first
  --video FILE       an Annex-B H.264 file: parameter sets as VIDEO_CONFIG, then
                     each picture (one slice each) as VIDEO_FRAME
  --fps N            pace of --video (default 30)
  --mic-seconds S    S seconds of a 440 Hz tone as MIC_AUDIO, 48 kHz mono s16le;
                     picture and tone go out together, in real time
  --status JSON      a PHONE_STATUS to send
  --text T           a TEXT packet (transfer connections)
  --seconds S        then stay S seconds, answering PINGs (default 1)
  --no-bye           hang up without BYE
  --from A,B,...     as a stranger: connect from these local addresses, and
  --hold N           hold N idle connections from each, re-opening what the
                     PC closes, until killed; or
  --churn            connect and close as fast as it can, until killed
  --hello-bytes B    each held connection sends all but the last byte of a
                     HELLO of B bytes
Output, one line each: "REPLY {json}", "PACKET kind=K len=N [text]" for each
packet received afterwards, "END {reason}".
Exit status: 0 accepted, 2 refused (or busy), 1 any other failure.
)";

// Gives the payload as text for the PACKET line, or an empty string when it holds a control byte
// or is longer than 200 bytes. Rejecting newlines keeps each packet on one output line. The cast
// to unsigned char matters where char is signed: UTF-8 bytes above 0x7f would otherwise be
// negative and count as control bytes.
std::string printable(const Packet& p) {
  std::string t = payload_text(p);
  for (char c : t)
    if (static_cast<unsigned char>(c) < 0x20) return "";
  return t.size() <= 200 ? t : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    std::fputs(kHelp, argc < 3 ? stderr : stdout);
    return argc < 3 ? 1 : 0;
  }
  std::string host = argv[1];
  int port = std::atoi(argv[2]);
  nlohmann::json hello = {{"proto", 1},
                          {"device_id", "testphone"},
                          {"device_name", "Test Phone"},
                          {"model", "testphone"},
                          {"app_version", "1"}};
  std::string hello_text, config, video, status, text;
  double mic_seconds = 0, seconds = 1;
  int fps = 30;
  bool bye = true;
  test::StrangerPlan stranger;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(1);
      }
      return argv[++i];
    };
    if (a == "--id")
      hello["device_id"] = next();
    else if (a == "--name")
      hello["device_name"] = next();
    else if (a == "--pin")
      hello["pin"] = next();
    else if (a == "--purpose")
      hello["purpose"] = next();
    else if (a == "--hello")
      hello_text = next();
    else if (a == "--config")
      config = next();
    else if (a == "--video")
      video = next();
    else if (a == "--fps")
      fps = std::max(1, std::atoi(next().c_str()));
    else if (a == "--mic-seconds")
      mic_seconds = std::atof(next().c_str());
    else if (a == "--status")
      status = next();
    else if (a == "--text")
      text = next();
    else if (a == "--seconds")
      seconds = std::atof(next().c_str());
    else if (a == "--no-bye")
      bye = false;
    else if (a == "--from") {
      std::string list = next();
      for (size_t at = 0; at <= list.size();) {
        size_t comma = std::min(list.find(',', at), list.size());
        stranger.from.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (a == "--hold")
      stranger.hold = std::atoi(next().c_str());
    else if (a == "--churn")
      stranger.churn = true;
    else if (a == "--hello-bytes")
      stranger.hello_bytes = static_cast<uint32_t>(std::atol(next().c_str()));
    else {
      std::fprintf(stderr, "unknown option %s\n%s", a.c_str(), kHelp);
      return 1;
    }
  }

  if (stranger.hold > 0 || stranger.churn) {
    stranger.host = host;
    stranger.port = static_cast<uint16_t>(port);
    if (stranger.from.empty()) stranger.from.push_back("");
    test::run_stranger(stranger);
  }

  auto phone = TestPhone::connect(host, static_cast<uint16_t>(port));
  if (!phone) {
    std::printf("END %s\n", phone.error().message().c_str());
    return 1;
  }
  Status sent = hello_text.empty() ? phone->hello(hello) : phone->send_text(PacketKind::HELLO, hello_text);
  if (!sent) {
    std::printf("END %s\n", sent.error().message().c_str());
    return 1;
  }
  auto reply = phone->read_reply(std::chrono::seconds(12));
  if (!reply) {
    std::printf("END %s\n", reply.error().message().c_str());
    return 1;
  }
  std::printf("REPLY %s\n", reply->dump().c_str());
  std::fflush(stdout);
  if (!reply->value("ok", false)) return 2;

  using Clock = std::chrono::steady_clock;
  // Reads and prints what the PC sends until `until`, answering PINGs; false when the connection ended.
  auto drain_until = [&](Clock::time_point until) -> bool {
    for (;;) {
      auto left = std::chrono::ceil<Millis>(until - Clock::now());
      if (left.count() <= 0) return true;
      auto p = phone->read(left);
      if (!p) {
        if (p.error().message() == "timed out") continue;
        std::printf("END %s\n", p.error().message().c_str());
        return false;
      }
      std::printf("PACKET kind=%u len=%zu %s\n", p->kind, p->payload.size(), printable(*p).c_str());
      std::fflush(stdout);
      if (p->kind == PacketKind::PING) (void)phone->pong(p->payload);
    }
  };
  auto drain = [&](Millis limit) { return drain_until(Clock::now() + limit); };

  if (!config.empty()) (void)phone->send_text(PacketKind::STREAM_CONFIG, config);
  if (!status.empty()) (void)phone->send_text(PacketKind::PHONE_STATUS, status);
  if (!text.empty()) (void)phone->send_json(PacketKind::TEXT, {{"text", text}});

  // Picture and tone go out together, each on its own clock from one start, as a phone
  // captures them: a late send is made up at once, so neither drifts from real time.
  AnnexBStream stream;
  if (!video.empty()) {
    std::ifstream f(video, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    stream = split_annexb(bytes);
    (void)phone->video_config(stream.config);
  }
  const int rate = 48000, chunk = 480;
  const size_t chunks = mic_seconds > 0 ? static_cast<size_t>(std::ceil(mic_seconds * rate / chunk)) : 0;
  const auto frame_time = std::chrono::duration<double>(1.0 / fps);
  const auto chunk_time = std::chrono::duration<double>(double(chunk) / rate);
  auto due = [](Clock::time_point start, std::chrono::duration<double> step, size_t n) {
    return start + std::chrono::duration_cast<Clock::duration>(step * double(n));
  };
  const auto start = Clock::now();
  size_t frame = 0, tone = 0;
  while (frame < stream.units.size() || tone < chunks) {
    const auto next_frame = frame < stream.units.size() ? due(start, frame_time, frame) : Clock::time_point::max();
    const auto next_tone = tone < chunks ? due(start, chunk_time, tone) : Clock::time_point::max();
    if (!drain_until(std::min(next_frame, next_tone))) return 1;
    if (next_frame <= Clock::now()) {
      (void)phone->video_frame(stream.units[frame].data, stream.units[frame].key);
      ++frame;
    }
    if (next_tone <= Clock::now()) {
      const int first = static_cast<int>(tone) * chunk;
      std::vector<uint8_t> pcm;
      for (int i = 0; i < chunk; ++i) {
        auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (first + i) / rate));
        pcm.push_back(static_cast<uint8_t>(s));
        pcm.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
      }
      (void)phone->mic_audio(std::move(pcm));
      ++tone;
    }
  }
  if (!drain(Millis(static_cast<long>(seconds * 1000)))) return 0;
  if (bye) (void)phone->bye();
  std::printf("END %s\n", bye ? "bye" : "hung up");
  return 0;
}
