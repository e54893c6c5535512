#include "lib/snapshot.h"

#include <mutex>

#include "lib/app_state.h"
#include "net/connect_code.h"
#include "net/lan_addresses.h"

#ifndef TAMSORIN_VERSION
#define TAMSORIN_VERSION "1.2.1"
#endif
#ifndef TAMSORIN_SITE_URL
#define TAMSORIN_SITE_URL ""
#endif

namespace tamsorin {
namespace {

void write_bool(bool b, std::string& out) { out += b ? "true" : "false"; }

void write_optional(const std::optional<std::string>& s, std::string& out) {
  if (s)
    append_json_string(out, *s);
  else
    out += "null";
}

// Writes "{", then each key with its colon on demand, then "}".
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // Returns the output string so that the caller appends the value right there; exactly one value
  // must follow each key. On a fresh object, key("ready") and a true value leave {"ready":true and
  // the next key starts with a comma. The name is written as it is, so it must need no JSON
  // escaping.
  std::string& key(const char* name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return out_;
  }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// The QR picture of a payload. Drawing it costs more than the whole rest of
// a snapshot and the payload changes only with the PIN, the port, the name
// or the addresses, so the last picture is kept with the payload it shows.
std::string qr_svg_for(const std::string& payload) {
  static std::mutex mu;
  static std::string last_payload, last_svg;
  {
    std::lock_guard lk(mu);
    if (!last_svg.empty() && last_payload == payload) return last_svg;
  }
  std::string svg = render_qr_svg(payload);
  std::lock_guard lk(mu);
  last_payload = payload;
  last_svg = svg;
  return svg;
}

}  // namespace

const char* app_version() { return TAMSORIN_VERSION; }
const char* site_url() { return TAMSORIN_SITE_URL; }

StateSnapshot build_state_snapshot(AppState& state) {
  Settings settings = state.settings.get();
  uint16_t port = state.port.get();
  std::string pin = state.pin.get();
  std::vector<Ipv4> addresses = local_ipv4s();

  StateSnapshot s;
  s.qr_payload = build_qr_payload(addresses, port, pin, settings.pc_name);
  s.version = app_version();
  s.site_url = site_url();
  s.os = kOsName;
  s.pc_name = settings.pc_name;
  s.port = port;
  s.pin = std::move(pin);
  for (const auto& a : addresses) s.ips.push_back(a.to_string());
  s.qr_svg = qr_svg_for(s.qr_payload);

  // Each lock is held only to copy its value, and the device checks run with
  // none held: the camera's files and the sound server may be slow, and the
  // media session and the video-out thread must never wait for them.
  s.session = state.session.get();
  s.vcam_device = state.video_stats->vcam_device.get();
  s.vcam_error = state.video_stats->vcam_error.get();
  s.vcam = vcam_status();
  s.audio = current_audio_status();
  s.settings = std::move(settings);
  s.settings_unreadable = state.settings_unreadable;
  s.discovery = state.discovery->get();
  s.attack = state.attack->status();
  return s;
}

void write_vcam_status(const VcamStatus& v, std::string& out) {
  ObjectWriter w(out);
  write_bool(v.ready, w.key("ready"));
  append_json_string(w.key("detail"), v.detail);
  append_json_string(w.key("fix"), v.fix);
  w.close();
}

void write_audio_status(const AudioStatus& a, std::string& out) {
  ObjectWriter w(out);
  write_bool(a.mic_ready, w.key("mic_ready"));
  append_json_string(w.key("mic_detail"), a.mic_detail);
  append_json_string(w.key("mic_fix"), a.mic_fix);
  write_bool(a.speaker_ready, w.key("speaker_ready"));
  append_json_string(w.key("speaker_detail"), a.speaker_detail);
  w.close();
}

std::string write_state_snapshot(StateSnapshot s) {
  std::string out;
  out.reserve(128);
  ObjectWriter w(out);
  append_json_string(w.key("version"), s.version);
  append_json_string(w.key("site_url"), s.site_url);
  append_json_string(w.key("os"), s.os);
  append_json_string(w.key("pc_name"), s.pc_name);
  w.key("port") += std::to_string(s.port);
  append_json_string(w.key("pin"), s.pin);
  w.key("ips") += '[';
  for (size_t i = 0; i < s.ips.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, s.ips[i]);
  }
  out += ']';
  append_json_string(w.key("qr_svg"), s.qr_svg);
  append_json_string(w.key("qr_payload"), s.qr_payload);
  w.key("session") += s.session ? session_info_json(*s.session) : std::string("null");
  settings_to_json(s.settings, w.key("settings"));
  if (s.settings_unreadable) {
    // {"kept": the file's new path or null, "reason": why it could not be read}
    ObjectWriter u(w.key("settings_unreadable"));
    if (s.settings_unreadable->kept.empty())
      u.key("kept") += "null";
    else
      append_json_string(u.key("kept"), s.settings_unreadable->kept.string());
    append_json_string(u.key("reason"), s.settings_unreadable->reason);
    u.close();
  }
  write_vcam_status(s.vcam, w.key("vcam"));
  write_optional(s.vcam_device, w.key("vcam_device"));
  write_optional(s.vcam_error, w.key("vcam_error"));
  write_audio_status(s.audio, w.key("audio"));
  {
    ObjectWriter d(w.key("discovery"));
    write_bool(s.discovery.announced, d.key("announced"));
    append_json_string(d.key("reason"), s.discovery.reason);
    append_json_string(d.key("detail"), s.discovery.detail);
    d.close();
  }
  if (s.attack) {
    ObjectWriter a(w.key("attack"));
    write_bool(s.attack->bounds, a.key("bounds"));
    write_bool(s.attack->pin_budget, a.key("pin_budget"));
    a.key("addresses") += std::to_string(s.attack->addresses);
    a.close();
  } else {
    w.key("attack") += "null";
  }
  w.close();
  return out;
}

}  // namespace tamsorin
