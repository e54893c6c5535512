/*
 * Turns the phone's JSON into records and records back into JSON for the page. Reading is driven
 * by tables: each record has a list of fields, a field pairs a name with a function that stores
 * one value, and read_record walks the parsed value against that list. The same list serves
 * objects by name and arrays by position, so its order is part of the format. The first error ends
 * a read and is handed up unchanged. Writing uses ordered_json, which keeps members in the order
 * they are added.
 */
#include "server/records.h"

#include <functional>
#include <limits>
#include <vector>

#include "util/json.h"

namespace tamsorin {
namespace {

using json::Value;

// One member of a record: its name and how to store a value into it.
template <class T>
struct Field {
  const char* name;
  // Gets the whole record rather than one member, so that fields of different types fit in one
  // vector.
  std::function<Status(const Value&, T&)> read;
};

template <class T>
Status read_record(const Value& v, T& out, const char* expected, const std::vector<Field<T>>& fields) {
  if (v.is_object()) {
    // One flag for each known field. A repeated known key fails at its second appearance, while a
    // repeated unknown key matches no field and passes.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : v.members) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (key != fields[i].name) continue;
        if (seen[i]) return json::duplicate_field(key);
        seen[i] = true;
        if (auto s = fields[i].read(member, out); !s) return s;
        break;
      }
    }
    return {};
  }
  if (v.is_array()) {
    if (v.items.size() > fields.size()) {
      return json::invalid_length(v.items.size(),
                                  std::string(expected) + " with " + std::to_string(fields.size()) + " elements");
    }
    // Position i goes to field i. For a VideoCfg, [true, 1280, 720] sets enabled, width and
    // height, and leaves fps and the rest as they were in `out`.
    for (size_t i = 0; i < v.items.size(); ++i) {
      if (auto s = fields[i].read(v.items[i], out); !s) return s;
    }
    return {};
  }
  return json::invalid_type(v, expected);
}

template <class T, class M>
Field<T> text_field(const char* name, M T::*member) {
  return {name, [member](const Value& v, T& out) -> Status {
            auto s = json::read_string(v);
            if (!s) return s.take_error();
            out.*member = std::move(*s);
            return {};
          }};
}

template <class T, class M>
Field<T> bool_field(const char* name, M T::*member) {
  return {name, [member](const Value& v, T& out) -> Status {
            auto b = json::read_bool(v);
            if (!b) return b.take_error();
            out.*member = *b;
            return {};
          }};
}

template <class T, class M>
Field<T> uint_field(const char* name, M T::*member) {
  // The limit follows from the member's own type, so the cast below cannot cut off bits: for the
  // 16-bit channels, 65535 is accepted and 65536 is an error. The type name passed along is chosen
  // from the same limit, and fits 16-bit and 32-bit members.
  constexpr uint64_t max = std::numeric_limits<M>::max();
  return {name, [member](const Value& v, T& out) -> Status {
            auto n = json::read_unsigned(v, max, max == 0xFFFF ? "u16" : "u32");
            if (!n) return n.take_error();
            out.*member = static_cast<M>(*n);
            return {};
          }};
}

Status read_video(const Value& v, VideoCfg& out) {
  // Built on the first call and shared by later ones. Adding a field anywhere but at the end
  // shifts the positions of those after it for a phone that sends an array.
  static const std::vector<Field<VideoCfg>> fields = {
      bool_field("enabled", &VideoCfg::enabled),   uint_field("width", &VideoCfg::width),
      uint_field("height", &VideoCfg::height),     uint_field("fps", &VideoCfg::fps),
      text_field("codec", &VideoCfg::codec),       text_field("facing", &VideoCfg::facing),
      uint_field("rotation", &VideoCfg::rotation),
  };
  return read_record(v, out, "struct VideoCfg", fields);
}

Status read_audio(const Value& v, AudioCfg& out) {
  static const std::vector<Field<AudioCfg>> fields = {
      bool_field("enabled", &AudioCfg::enabled),
      uint_field("rate", &AudioCfg::rate),
      uint_field("channels", &AudioCfg::channels),
  };
  return read_record(v, out, "struct AudioCfg", fields);
}

// Makes a whole record a field of StreamConfig by handing the member to that record's own reader,
// so an inner record may be an array inside an outer object, or the reverse.
template <class T>
Field<StreamConfig> nested(const char* name, T StreamConfig::*member, Status (*read)(const Value&, T&)) {
  return {name, [member, read](const Value& v, StreamConfig& out) { return read(v, out.*member); }};
}

}  // namespace

Result<Hello> read_hello(std::string_view payload) {
  static const std::vector<Field<Hello>> fields = {
      uint_field("proto", &Hello::proto),
      text_field("device_id", &Hello::device_id),
      text_field("device_name", &Hello::device_name),
      text_field("model", &Hello::model),
      text_field("app_version", &Hello::app_version),
      text_field("pin", &Hello::pin),
      text_field("purpose", &Hello::purpose),
  };
  auto v = json::parse(payload);
  if (!v) return v.take_error();
  Hello h;
  // A failed read may already have filled some members; the half-filled record is dropped here and
  // the caller gets the error alone.
  if (auto s = read_record(*v, h, "struct Hello", fields); !s) return s.take_error();
  return h;
}

Result<StreamConfig> read_stream_config(std::string_view payload) {
  static const std::vector<Field<StreamConfig>> fields = {
      nested("video", &StreamConfig::video, &read_video),
      nested("mic", &StreamConfig::mic, &read_audio),
      nested("speaker", &StreamConfig::speaker, &read_audio),
  };
  auto v = json::parse(payload);
  if (!v) return v.take_error();
  StreamConfig c;
  if (auto s = read_record(*v, c, "struct StreamConfig", fields); !s) return s.take_error();
  return c;
}

nlohmann::ordered_json to_json(const VideoCfg& v) {
  return {{"enabled", v.enabled}, {"width", v.width},   {"height", v.height},    {"fps", v.fps},
          {"codec", v.codec},     {"facing", v.facing}, {"rotation", v.rotation}};
}

nlohmann::ordered_json to_json(const AudioCfg& a) {
  return {{"enabled", a.enabled}, {"rate", a.rate}, {"channels", a.channels}};
}

nlohmann::ordered_json to_json(const StreamConfig& c) {
  return {{"video", to_json(c.video)}, {"mic", to_json(c.mic)}, {"speaker", to_json(c.speaker)}};
}

nlohmann::ordered_json to_json(const SessionInfo& s) {
  // An empty optional becomes JSON null instead of a missing key, so the page finds the same keys
  // in each session.
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["device_id"] = s.device_id;
  j["device_name"] = s.device_name;
  j["model"] = s.model;
  j["app_version"] = s.app_version;
  j["address"] = s.address;
  j["since_ms"] = s.since_ms;
  j["config"] = s.config ? to_json(*s.config) : nullptr;
  j["mic_device"] = opt(s.mic_device);
  j["mic_error"] = opt(s.mic_error);
  j["speaker_device"] = opt(s.speaker_device);
  j["speaker_error"] = opt(s.speaker_error);
  // phone_status is kept as plain nlohmann::json, which sorts its keys, so the phone's own key
  // order is not preserved inside it.
  j["phone_status"] = s.phone_status ? nlohmann::ordered_json(*s.phone_status) : nullptr;
  return j;
}

std::string session_info_json(const SessionInfo& s) {
  try {
    // dump is strict by default and throws on bytes that are not UTF-8, which a device name from
    // the phone could contain.
    return to_json(s).dump();
  } catch (...) {
    // Only a text that is not UTF-8 can fail here; write it with replacements.
    return to_json(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
}

}  // namespace tamsorin
