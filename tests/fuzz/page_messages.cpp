// The page's side of the bridge. Any message text is parsed or refused without
// a crash, and a name of any bytes that the core hands the page comes back
// from the page as the same bytes, alone and as a command's argument.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/byte_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto msg = tamsorin::fw::parse_page_json(bytes);
  if (!msg.is_discarded()) (void)msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  const std::string literal = tamsorin::fw::json_string_keeping_bytes(bytes);
  auto alone = tamsorin::fw::parse_page_json(literal);
  if (!alone.is_string() || alone.get_ref<const std::string&>() != bytes) __builtin_trap();
  auto call = tamsorin::fw::parse_page_json(R"({"cmd":"reveal_item","args":{"paths":[)" + literal + "]}}");
  if (!call.is_object() || call["args"]["paths"].size() != 1 ||
      call["args"]["paths"][0].get_ref<const std::string&>() != bytes)
    __builtin_trap();
  return 0;
}
