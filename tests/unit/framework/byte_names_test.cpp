// File names that are bytes, not UTF-8, written for the page and read back
// from it unchanged; the page's own text is read as it always was.
#include "framework/byte_names.h"

#include <gtest/gtest.h>

#include "util/text.h"

using namespace tamsorin::fw;

namespace {

// The arguments as a command receives them; the refusal's text when refused.
nlohmann::json page_args(const std::string& text) {
  nlohmann::json args = parse_page_json(text);
  auto st = restore_path_bytes(args);
  return st ? args : nlohmann::json(st.error().message());
}

}  // namespace

TEST(ByteNames, EveryNameComesBackAsTheSameBytes) {
  const std::string names[] = {
      "/home/me/plain.txt",
      "/home/me/b cü.txt",
      "/home/me/c\xff.txt",          // Latin-1 from an old disk
      "/home/me/\xc3(",              // a cut sequence
      "/home/me/\xed\xa0\x80.bin",   // an encoded surrogate is not UTF-8 either
      "/home/me/\xc0\xaf overlong",  // nor is an overlong slash
      "/home/me/emoji \xf0\x9f\x98\x80",
      "/home/me/quote\" back\\slash \x01",
      "\x80\x81\xfe",
      "/home/me/\xef\xb7\x90\xc3\xa9",  // the noncharacter that marks a kept byte, before text
      "\xef\xb7\x90\xc2\x80\xef\xb7\x90",
  };
  for (const auto& name : names) {
    const std::string literal = json_string_keeping_bytes(name);
    // What the page is given is text the window can carry: UTF-8 throughout.
    EXPECT_TRUE(tamsorin::valid_utf8(literal)) << literal;
    // The page hands back what it was given, and the bytes are there again.
    EXPECT_EQ(page_args("{\"paths\":[" + literal + "]}"), (nlohmann::json{{"paths", {name}}})) << literal;
    EXPECT_EQ(page_args("{\"path\":" + literal + "}"), (nlohmann::json{{"path", name}})) << literal;
  }
  EXPECT_EQ(json_string_keeping_bytes("c\xff"), "\"c\\udcff\"");
}

TEST(ByteNames, ThePagesOwnTextReadsAsBefore) {
  struct Case {
    const char* text;
    nlohmann::json want;
  } cases[] = {
      {R"(["\ud83d\udc80"])", {"\xf0\x9f\x92\x80"}},  // a pair whose low half is in the kept range
      {R"(["\\udcff"])", {"\\udcff"}},                // an escaped backslash, then letters
      {R"(["\u00ff", "\u0041"])", {"\xc3\xbf", "A"}},
  };
  for (const auto& c : cases) EXPECT_EQ(page_args(c.text), c.want) << c.text;
  EXPECT_TRUE(parse_page_json("{not json").is_discarded());
  EXPECT_TRUE(parse_page_json(R"(["\ud800"])").is_discarded());  // a lone high half stays an error
}

TEST(ByteNames, OnlyFileNamesCarryBytes) {
  struct Case {
    const char* args;
    nlohmann::json want;
  } cases[] = {
      {R"({"paths":["\udcff"],"text":"ok"})", {{"paths", {"\xff"}}, {"text", "ok"}}},
      {R"({"path":"a\udc80"})", {{"path", "a\x80"}}},
      // A name, a text or a nested setting with a lone surrogate is refused whole.
      {R"({"patch":{"pc_name":"PC\udcff"}})", kNotUnicode},
      {R"({"text":"\udc80"})", kNotUnicode},
      {R"({"paths":["\udcff"],"value":["\udcfe"]})", kNotUnicode},
  };
  for (const auto& c : cases) EXPECT_EQ(page_args(c.args), c.want) << c.args;
}
