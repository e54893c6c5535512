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
  if (!msg.is_discarded()) {
    (void)msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (msg.is_object()) (void)tamsorin::fw::restore_path_bytes(msg);
  }

  // A name the core hands the page comes back as the same bytes, as either
  // kind of path argument.
  const std::string literal = tamsorin::fw::json_string_keeping_bytes(bytes);
  auto args = tamsorin::fw::parse_page_json(R"({"paths":[)" + literal + R"(],"path":)" + literal + "}");
  if (!args.is_object() || !tamsorin::fw::restore_path_bytes(args)) __builtin_trap();
  if (args["paths"].size() != 1 || args["paths"][0].get_ref<const std::string&>() != bytes ||
      args["path"].get_ref<const std::string&>() != bytes)
    __builtin_trap();
  return 0;
}
