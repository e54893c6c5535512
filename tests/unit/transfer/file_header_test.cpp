/*
 * Checks how the JSON payloads of file transfers are read into plain values. Input that is broken
 * or of the wrong type is not an error for a header: each unusable key falls back to its default
 * on its own. A text message is the exception, as its reader returns nothing when the text is
 * unusable.
 */
#include "transfer/file_header.h"

#include <gtest/gtest.h>

#include <string>

namespace tamsorin {
namespace {

FileHeader read(const std::string& text) {
  return read_file_header({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

TEST(FileHeaderReader, TakesTypedValuesAndDefaultsTheRest) {
  struct Case {
    std::string payload;
    FileHeader want;
  };
  // The expected values follow the field order of `FileHeader`: id, batch, size, batch name, batch
  // files, batch bytes, path. 18446744073709551615 is the largest 64-bit count; one more no longer
  // fits and reads as 0.
  const std::vector<Case> cases = {
      {R"({"id":"f1","batch":"b","path":"a/b.txt","size":5,"batch_name":"n","batch_files":2,"batch_bytes":9})",
       {"f1", "b", 5, "n", 2, 9, "a/b.txt"}},
      // Not JSON, or not an object: every key missing.
      {"not json", {"", "", 0, "", 1, 0, ""}},
      {"[1,2]", {"", "", 0, "", 1, 0, ""}},
      {"", {"", "", 0, "", 1, 0, ""}},
      // The batch falls back to the id, the total to the size.
      {R"({"id":"f2","size":7})", {"f2", "f2", 7, "", 1, 7, ""}},
      // Negative, fractional, exponent and too-large counts are other types.
      {R"({"id":"x","size":-1,"batch_files":1.0,"batch_bytes":1e3})", {"x", "x", 0, "", 1, 0, ""}},
      {R"({"size":18446744073709551615})", {"", "", 18446744073709551615ull, "", 1, 18446744073709551615ull, ""}},
      {R"({"size":18446744073709551616})", {"", "", 0, "", 1, 0, ""}},
      // Strings of the wrong type.
      {R"({"id":5,"batch":null,"path":["a"],"batch_name":true})", {"", "", 0, "", 1, 0, ""}},
  };
  for (const auto& c : cases) {
    FileHeader h = read(c.payload);
    EXPECT_EQ(h.id, c.want.id) << c.payload;
    EXPECT_EQ(h.batch, c.want.batch) << c.payload;
    EXPECT_EQ(h.size, c.want.size) << c.payload;
    EXPECT_EQ(h.batch_name, c.want.batch_name) << c.payload;
    EXPECT_EQ(h.batch_files, c.want.batch_files) << c.payload;
    EXPECT_EQ(h.batch_bytes, c.want.batch_bytes) << c.payload;
    EXPECT_EQ(h.path, c.want.path) << c.payload;
  }
}

TEST(FileHeaderReader, TextAndCancelPayloads) {
  auto bytes = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // The spans only point into these strings, so the strings need names that outlive them. An empty
  // text is a valid message, unlike a number in its place.
  const std::string empty_text = R"({"text":""})", no_text = R"({"text":1})", cancel = R"({"batch":"b7"})";
  EXPECT_EQ(read_text_message(bytes(empty_text)), std::optional<std::string>(""));
  EXPECT_EQ(read_text_message(bytes(no_text)), std::nullopt);
  EXPECT_EQ(read_cancel_batch(bytes(cancel)), "b7");
  EXPECT_EQ(read_cancel_batch(bytes("{}")), "");
}

}  // namespace
}  // namespace tamsorin
