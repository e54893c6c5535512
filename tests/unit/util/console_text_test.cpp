#include "util/console_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tamsorin {
namespace {

TEST(ConsoleText, ControlsTakeTheQuotedFormAndTheRestStays) {
  struct Case {
    std::string in, plain, json;
  };
  const Case cases[] = {
      {"Pixel 7", "Pixel 7", "Pixel 7"},
      {"two\nlines\r", "two\\nlines\\r", "two\\u000alines\\u000d"},
      {"\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}", "\\u001b[2J\\u001b]0;title\\u0007"},
      {"del\x7f c1\xc2\x9b", "del\\u{7f} c1\\u{9b}", "del\\u007f c1\\u009b"},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep\\u{2028}par\\u{2029}", "sep\\u2028par\\u2029"},
      {"bad\xff\xc0\xaf", "bad\uFFFD\uFFFD\uFFFD", "bad\uFFFD\uFFFD\uFFFD"},
      // Letters of any script, quotes and backslashes are not controls.
      {"ফোন \"x\" \\ é", "ফোন \"x\" \\ é", "ফোন \"x\" \\ é"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_controls(c.in), c.plain);
    EXPECT_EQ(escape_controls_json(c.in), c.json);
  }
  // A JSON line stays JSON and reads back as the same text.
  const std::string name = "a\xc2\x85" "b\xe2\x80\xa8" "c\x7f";
  const std::string line = escape_controls_json(nlohmann::json{{"n", name}}.dump());
  for (unsigned char ch : line) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << line;
  EXPECT_EQ(nlohmann::json::parse(line)["n"], name);
}

}  // namespace
}  // namespace tamsorin
