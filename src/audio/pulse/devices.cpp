// Output devices are the server's sinks; a sink's monitor source records what
// it plays.
#include <cstring>

#include "audio/device.h"
#include "audio/pulse/query.h"
#include "util/text.h"

namespace tamsorin {
namespace {

DeviceSampleFormat from_pulse(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16LE:
      return DeviceSampleFormat::I16;
    case PA_SAMPLE_FLOAT32LE:
      return DeviceSampleFormat::F32;
    case PA_SAMPLE_S32LE:
      return DeviceSampleFormat::I32;
    case PA_SAMPLE_U8:
      return DeviceSampleFormat::U8;
    // 24-bit, big-endian and companded forms have no counterpart; the streams
    // ask for float anyway and let the server convert.
    default:
      return DeviceSampleFormat::I32;
  }
}

AudioDevice from_info(const pa_sink_info& i) {
  AudioDevice d;
  d.id = i.name ? i.name : "";
  // A description is whatever the device's driver or the user wrote.
  if (i.description) d.name = utf8_lossy(i.description);
  d.monitor = i.monitor_source_name ? i.monitor_source_name : "";
  d.native = {i.sample_spec.rate, static_cast<uint16_t>(i.sample_spec.channels), from_pulse(i.sample_spec.format)};
  return d;
}

struct SinkList {
  std::vector<AudioDevice> devices;
  bool missing = false;
};

void on_sink(pa_context*, const pa_sink_info* i, int eol, void* ud) {
  auto* list = static_cast<SinkList*>(ud);
  if (eol < 0) list->missing = true;
  if (eol == 0 && i) list->devices.push_back(from_info(*i));
}

void on_server(pa_context*, const pa_server_info* i, void* ud) {
  auto* name = static_cast<std::string*>(ud);
  if (i && i->default_sink_name) *name = i->default_sink_name;
}

}  // namespace

const char* sample_format_name(DeviceSampleFormat f) {
  static constexpr const char* kNames[] = {"I8", "I16", "I32", "I64", "U8", "U16", "U32", "U64", "F32", "F64"};
  return kNames[static_cast<int>(f)];
}

Result<std::vector<AudioDevice>> list_output_devices() {
  pulse::Query q;
  if (auto s = q.connect(); !s) return s.take_error();
  SinkList list;
  if (auto s = q.wait(pa_context_get_sink_info_list(q.context(), on_sink, &list)); !s) return s.take_error();
  return std::move(list.devices);
}

Result<std::optional<AudioDevice>> default_output_device() {
  pulse::Query q;
  if (auto s = q.connect(); !s) return s.take_error();
  std::string name;
  if (auto s = q.wait(pa_context_get_server_info(q.context(), on_server, &name)); !s) return s.take_error();
  if (name.empty()) return std::optional<AudioDevice>();
  SinkList list;
  if (auto s = q.wait(pa_context_get_sink_info_by_name(q.context(), name.c_str(), on_sink, &list)); !s)
    return s.take_error();
  // The default may name a sink that has just gone away.
  if (list.devices.empty()) return std::optional<AudioDevice>();
  return std::optional<AudioDevice>(std::move(list.devices.front()));
}

Result<std::string> device_name(const AudioDevice& device) {
  if (!device.name) return Error("the device has no name");
  return *device.name;
}

Result<DeviceFormat> default_output_format(const AudioDevice& device) {
  if (device.native.sample_rate == 0 || device.native.channel_count == 0)
    return Error("the device reports no usable format");
  return DeviceFormat{device.native.sample_rate, device.native.channel_count, DeviceSampleFormat::F32};
}

}  // namespace tamsorin
