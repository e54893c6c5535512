/*
 * Turns JSON payloads from the phone into plain values. A payload that is too large, malformed or
 * not an object is treated like an object without keys, so it ends in the same defaults as missing
 * keys and the callers need no error path.
 */
#include "transfer/file_header.h"

#include <optional>
#include <string_view>

#include "server/packet.h"
#include "util/json.h"

namespace tamsorin {

namespace {

json::Value parse_object(uint8_t kind, std::span<const uint8_t> payload) {
  if (!json_payload_fits(kind, payload.size())) return json::Value{};  // refused unread, like one that is not JSON
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!v || !v->is_object()) return json::Value{};  // read as an object without keys
  return std::move(*v);
}

std::optional<std::string> text_of(const json::Value& obj, std::string_view key) {
  // parse_object may return a value that is not an object, so this is checked before looking up a
  // key.
  const json::Value* v = obj.is_object() ? obj.find(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return v->text;
}

// Only an integer written without fraction or exponent that fits in 64 bits.
std::optional<uint64_t> count_of(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.is_object() ? obj.find(key) : nullptr;
  if (!v || v->kind != json::Value::Kind::Unsigned) return std::nullopt;
  return v->uns;
}

}  // namespace

FileHeader read_file_header(std::span<const uint8_t> payload) {
  const json::Value obj = parse_object(PacketKind::FILE_HEADER, payload);
  FileHeader h;
  h.id = text_of(obj, "id").value_or("");
  // A file without batch details forms a batch of its own: id "a" with size 5 gives batch "a", 1
  // file and 5 bytes. The id and size must therefore be read before the fields that fall back on
  // them.
  h.batch = text_of(obj, "batch").value_or(h.id);
  h.size = count_of(obj, "size").value_or(0);
  h.batch_name = text_of(obj, "batch_name").value_or("");
  h.batch_files = count_of(obj, "batch_files").value_or(1);
  h.batch_bytes = count_of(obj, "batch_bytes").value_or(h.size);
  h.path = text_of(obj, "path").value_or("");
  return h;
}

std::optional<std::string> read_text_message(std::span<const uint8_t> payload) {
  // No value means no usable "text" key, which differs from a text that is empty.
  return text_of(parse_object(PacketKind::TEXT, payload), "text");
}

std::string read_cancel_batch(std::span<const uint8_t> payload) {
  return text_of(parse_object(PacketKind::BATCH_CANCEL, payload), "batch").value_or("");
}

}  // namespace tamsorin
