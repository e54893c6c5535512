/*
 * Pins down the strict JSON reader: what it keeps that a looser parser would drop, what it
 * refuses, how deep it nests and how its values are worded in error messages. Failures come back
 * as results carrying a message, so the tests compare exact texts.
 */
#include "util/json.h"

#include <gtest/gtest.h>

using namespace tamsorin;

TEST(StrictJson, KeepsRepeatedKeysAndTellsIntegersFromFloats) {
  auto v = json::parse(R"( {"a":1,"a":-2,"b":90.0,"c":9e1,"d":"x\u00e9\ud83d\ude00"} )");
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->members.size(), 5u);
  EXPECT_EQ(v->members[0].second.kind, json::Value::Kind::Unsigned);
  EXPECT_EQ(v->members[1].second.kind, json::Value::Kind::Negative);
  EXPECT_EQ(v->members[2].second.kind, json::Value::Kind::Float);
  EXPECT_EQ(v->members[3].second.kind, json::Value::Kind::Float);
  // The escaped surrogate pair is joined into one code point, U+1F600, stored as four UTF-8 bytes.
  EXPECT_EQ(v->members[4].second.text, "x\xC3\xA9\xF0\x9F\x98\x80");
  // Lookup by name gives the first of the repeated keys, 1 and not -2.
  EXPECT_EQ(v->find("a")->uns, 1u);
}

TEST(StrictJson, RefusesWhatAGeneralParserWouldLetThrough) {
  // Among these are a byte order mark, a raw control character inside a string, a broken UTF-8
  // sequence and a lone surrogate escape.
  const char* bad[] = {"", "   ", "\xEF\xBB\xBF{}", "{} x", "{}{}", "[1,]", "{\"a\":1,}", "01", "1.",
                       "\"\x01\"", "\"\xC3\x28\"", "\"\\ud800\"", "nul", "{'a':1}", "[1 2]"};
  for (const char* text : bad) EXPECT_FALSE(json::parse(text)) << "accepted: " << text;
  EXPECT_TRUE(json::parse(" {}\r\n\t"));
}

TEST(StrictJson, NestingIsLimitedTo64) {
  std::string ok = std::string(64, '[') + std::string(64, ']');
  std::string deep = std::string(65, '[') + std::string(65, ']');
  EXPECT_TRUE(json::parse(ok));
  auto r = json::parse(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("recursion limit exceeded"), std::string::npos);
  // A hostile depth must not exhaust the stack.
  EXPECT_FALSE(json::parse(std::string(1000000, '[')));
}

TEST(StrictJson, DescribesFoundValuesForErrorTexts) {
  struct Case {
    const char* text;
    const char* description;
  } cases[] = {
      {"null", "null"},           {"true", "boolean `true`"},  {"5", "integer `5`"},
      {"-1", "integer `-1`"},     {"90.0", "floating point `90.0`"}, {"9e1", "floating point `90.0`"},
      {"1.5", "floating point `1.5`"}, {"\"ab\"", "string \"ab\""}, {"[]", "sequence"},
      {"{}", "map"},
  };
  // Numbers are described from their value, not their spelling: 9e1 reads as `90.0`.
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(json::describe(*v), c.description);
  }
  auto n = json::parse("-1");
  // An integer outside the range is an invalid value, while a string is an invalid type even when
  // it holds digits.
  EXPECT_EQ(json::read_unsigned(*n, 65535, "u16").error().message(), "invalid value: integer `-1`, expected u16");
  auto s = json::parse("\"5\"");
  EXPECT_EQ(json::read_unsigned(*s, 65535, "u16").error().message(), "invalid type: string \"5\", expected u16");
}
