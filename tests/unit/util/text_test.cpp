/*
 * Table tests for the small text helpers: quoting for debug output, Base64, trimming and UTF-8
 * checks, random values, and log filters. The helpers are independent of each other and are tested
 * by comparing returned values. Non-ASCII input is mostly written as bytes, so that the expected
 * encoding is visible.
 */
#include <gtest/gtest.h>

#include "util/base64.h"
#include "util/debug_quote.h"
#include "util/log.h"
#include "util/random.h"
#include "util/text.h"

using namespace tamsorin;

TEST(DebugQuote, EscapesLikeTheConsoleShowsThem) {
  // The explicit length 8 keeps the trailing zero byte, which a plain literal would lose. Some
  // literals are split in two because a hex escape would otherwise take the following "b" as
  // another digit.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("t\tr\rn\nz\0", 8), "\"t\\tr\\rn\\nz\\0\""},
      {"\x07", "\"\\u{7}\""},
      {"e\xCC\x81", "\"e\\u{301}\""},         // combining acute accent
      {"\xE2\x80\x8B", "\"\\u{200b}\""},      // zero-width space
      {"C:\\Users\\me", "\"C:\\\\Users\\\\me\""},
      {"\xE0\xA6\xAC\xE0\xA6\xBE", "\"\xE0\xA6\xAC\\u{9be}\""},  // Bengali vowel sign
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},
      // Separators other than the blank, format characters, private use and
      // unassigned code points print as their numbers.
      {"a\xC2\xA0" "b", "\"a\\u{a0}b\""},              // no-break space
      {"\xE3\x80\x80", "\"\\u{3000}\""},              // ideographic space
      {"\xE2\x80\xA8", "\"\\u{2028}\""},              // line separator
      {"\xC2\xAD", "\"\\u{ad}\""},                     // soft hyphen
      {"\xEE\x80\x80", "\"\\u{e000}\""},              // private use
      {"\xCD\xB8", "\"\\u{378}\""},                    // unassigned
      {"\xF4\x8F\xBF\xBF", "\"\\u{10ffff}\""},       // non-character
      // Marks that extend the character before them, wherever in Unicode.
      {"\xE0\xB8\x81\xE0\xB8\xB1", "\"\xE0\xB8\x81\\u{e31}\""},  // Thai vowel sign
      {"\xE1\x80\xAD", "\"\\u{102d}\""},              // Myanmar vowel sign
      {"\xF0\x9D\x85\xA5", "\"\\u{1d165}\""},        // musical stem, a spacing extender
      // What prints as itself: letters, spacing marks, emoji and their tones.
      {"\xE0\xA4\x95\xE0\xA4\xBF", "\"\xE0\xA4\x95\xE0\xA4\xBF\""},  // Devanagari spacing sign
      {"\xE6\x97\xA5\xF0\x9F\x98\x80\xF0\x9F\x8F\xBB", "\"\xE6\x97\xA5\xF0\x9F\x98\x80\xF0\x9F\x8F\xBB\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
  EXPECT_EQ(debug_option(std::nullopt), "None");
  EXPECT_EQ(debug_option(std::string("cam")), "Some(\"cam\")");
  EXPECT_EQ(debug_ok(""), "Ok(\"\")");
  EXPECT_EQ(debug_err("not_connected"), "Err(\"not_connected\")");
}

TEST(Base64, Rfc4648Vectors) {
  // One byte fills two characters and two padding signs: "f" is 01100110, cut into 011001 and 10
  // with four zero bits added, which gives Z and g. Three bytes need no padding.
  std::pair<std::string, std::string> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                 {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                 {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : cases) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    EXPECT_EQ(base64_encode(bytes), out);
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceAndChecksUtf8) {
  // The ideographic space in front and the no-break space behind go along with the ASCII blanks.
  EXPECT_EQ(trim_unicode(" \t\xE3\x80\x80id\xC2\xA0\n"), "id");
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_TRUE(valid_utf8("h\xC3\xA9"));
  // 0xC3 announces a second byte that never comes.
  EXPECT_FALSE(valid_utf8("\xC3"));
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  // A stray byte and a sequence cut off by the end each become one U+FFFD.
  EXPECT_EQ(utf8_lossy("a\xFF" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // No valid sequence starts with ED A0, so each of the three bytes is replaced by itself: three
  // marks, not one.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Random, HexDigitsAndUnbiasedRange) {
  auto h = random_hex(12);
  EXPECT_EQ(h.size(), 12u);
  // The digits are lower case only.
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(random_hex(0), "");
  // The bound itself is excluded, so the draws lie between 0 and 6.
  for (int i = 0; i < 1000; ++i) EXPECT_LT(secure_below(7), 7u);
}

TEST(LogFilter, LongestPrefixWins) {
  using spdlog::level::level_enum;
  // A filter is a comma-separated list of `target=level` entries, and a bare level is the default
  // wherever it stands: with `tamsorin_lib::net=debug,off` the net target still logs at debug. An
  // entry also covers the targets below it, the more specific of two matches wins, and an
  // unreadable filter falls back to info.
  struct Case {
    const char* filter;
    const char* target;
    level_enum level;
  } cases[] = {
      {"info", "tamsorin_lib", spdlog::level::info},
      {"debug", "tamsorin_lib::net", spdlog::level::debug},
      {"warn,tamsorin_lib::net=debug", "tamsorin_lib::net", spdlog::level::debug},
      {"warn,tamsorin_lib::net=debug", "tamsorin_lib::video", spdlog::level::warn},
      {"tamsorin_lib=error,tamsorin_lib::video=trace", "tamsorin_lib::video", spdlog::level::trace},
      {"tamsorin_lib=error", "tamsorin_lib::audio::windows", spdlog::level::err},
      {"tamsorin_lib::net=debug,off", "tamsorin_lib::net", spdlog::level::debug},
      {"bogus", "tamsorin_lib", spdlog::level::info},
  };
  for (const auto& c : cases) EXPECT_EQ(log::level_for(c.filter, c.target), c.level) << c.filter << " " << c.target;
}
