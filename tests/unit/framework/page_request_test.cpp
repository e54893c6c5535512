/*
 * Checks how a requested path and a policy text turn into a response with its status, key, MIME
 * type, body and content security policy. Percent decoding and the merging of hashes into a policy
 * are tested on their own first. For whole requests, Fixture packs plain texts into stored Brotli
 * streams and builds an AssetTable over them, so a body that compares equal has also been through
 * the decoder. The last tests take away the index page and damage streams, to show what happens
 * when a lookup finds nothing usable.
 */
#include "framework/page_request.h"

#include <gtest/gtest.h>

#include "stored_brotli.h"

using namespace tamsorin;
using namespace tamsorin::fw;

namespace {

// Keeps the stream bytes alive beside the table that points into them.
using Files = std::vector<std::pair<std::string, std::string>>;

// The streams are declared before the table, so they are destroyed after it and its entries never
// outlive the bytes they refer to.
struct Fixture {
  std::vector<std::vector<uint8_t>> streams;
  AssetTable table;
  explicit Fixture(const Files& files) {
    std::vector<AssetEntry> entries;
    // With the room reserved up front, adding a stream never moves the ones that earlier entries
    // already refer to.
    streams.reserve(files.size());
    for (const auto& [path, text] : files) {
      streams.push_back(test::stored_brotli(text));
      entries.push_back({path, streams.back()});
    }
    // The script hash belongs to the whole table and is expected on both pages below; the style
    // hash belongs to /docs/index.html and must not turn up in the policy of the home page.
    table = AssetTable(std::move(entries), {{PolicyHash::Kind::Script, "'sha256-AAAA'"}},
                       {{"/index.html", {}}, {"/docs/index.html", {{PolicyHash::Kind::Style, "'sha256-BBBB'"}}}});
  }
};

}  // namespace

// Malformed escapes such as %zz or a cut %4 stay as they are written. Bytes that are not UTF-8
// become U+FFFD, and the overlong form yields three of them, one for each byte.
TEST(PercentDecode, DecodesEscapesAndReplacesBrokenUtf8) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"/logo%2Epng", "/logo.png"},
      {"/a%20b", "/a b"},
      {"/c%C3%BC", "/c\xC3\xBC"},
      {"/%FF", "/\xEF\xBF\xBD"},
      {"/%C3", "/\xEF\xBF\xBD"},
      {"/%zz%4", "/%zz%4"},
      {"/%E0%80%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_lossy(c.in), c.out) << c.in;
}

// A directive gets 'self' only if it lacks it, then its hashes. A directive that is absent is not
// created: a policy with default-src alone comes back unchanged although both kinds of hash are
// given.
TEST(PagePolicy, AddsSelfAndHashesToTheirDirectives) {
  const std::vector<PolicyHash> hashes = {{PolicyHash::Kind::Script, "'sha256-S1'"},
                                          {PolicyHash::Kind::Style, "'sha256-T1'"}};
  struct Case {
    const char *policy, *out;
  } cases[] = {
      {"default-src 'self'; script-src 'self'", "default-src 'self'; script-src 'self' 'sha256-S1'"},
      {"script-src https://x", "script-src https://x 'self' 'sha256-S1'"},
      {"style-src 'self';  img-src data: ;", "style-src 'self' 'sha256-T1'; img-src data:"},
      {"default-src 'self'", "default-src 'self'"},
  };
  for (const auto& c : cases) EXPECT_EQ(csp_for_page(c.policy, hashes), c.out) << c.policy;
}

TEST(PageRequest, ResolvesPathsWithTheirFallbacks) {
  Fixture f(Files{{"/index.html", "<p>home</p>"},
                  {"/styles.css", "body{}"},
                  {"/logo.png", "PNG"},
                  {"/docs/index.html", "<p>docs</p>"},
                  {"/guide.html", "<p>guide</p>"},
                  {"/fonts/a.woff2", "W2"}});
  struct Case {
    const char *path, *key, *mime;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/styles.css", "/styles.css", "text/css"},
      {"/Styles.css", "/index.html", "text/html"},  // exact lookup, last fallback
      {"/fonts/", "/index.html", "text/html"},
      {"/logo%2Epng", "/logo.png", "image/png"},
      {"/index", "/index.html", "text/html"},
      {"/guide", "/guide.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/fonts\\a.woff2", "/fonts/a.woff2", "font/woff2"},
      {"//fonts//a.woff2", "/fonts/a.woff2", "font/woff2"},
      {"/../../etc/passwd", "/index.html", "text/html"},
  };
  const std::optional<std::string> policy = "script-src 'self'; style-src 'self'";
  for (const auto& c : cases) {
    auto r = resolve_page_request(f.table, c.path, policy);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.key, c.key) << c.path;
    EXPECT_EQ(r.mime, c.mime) << c.path;
    EXPECT_EQ(r.csp.has_value(), std::string(c.mime) == "text/html") << c.path;
  }
  EXPECT_EQ(resolve_page_request(f.table, "/styles.css", policy).body, "body{}");
  EXPECT_EQ(*resolve_page_request(f.table, "/", policy).csp, "script-src 'self' 'sha256-AAAA'; style-src 'self'");
  EXPECT_EQ(*resolve_page_request(f.table, "/docs", policy).csp,
            "script-src 'self' 'sha256-AAAA'; style-src 'self' 'sha256-BBBB'");
  // Without a configured policy there is none in the response, even though the table holds hashes
  // for the page.
  EXPECT_FALSE(resolve_page_request(f.table, "/", std::nullopt).csp);
}

// The last fallback is missing here as well, so the answer is 500. The message names the decoded
// path without its leading slash.
TEST(PageRequest, WithoutAnIndexAMissingFileIsAPlainError) {
  Fixture f(Files{{"/app.js", "1"}});
  auto r = resolve_page_request(f.table, "/nothing%20here", std::nullopt);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.mime, "text/plain");
  EXPECT_EQ(r.body, "asset not found: nothing here");
  EXPECT_EQ(resolve_page_request(f.table, "/app.js", std::nullopt).mime, "text/javascript");
}

TEST(Assets, ACorruptStreamCountsAsMissing) {
  // One stored meta-block holds at most 65536 bytes, so this text is split into 65536 and 4464,
  // and the decoder has to join them.
  const std::string text(70000, 'x');  // two meta-blocks
  auto good = test::stored_brotli(text);
  auto cut = good;
  // The end marker takes the last byte, so the cut also loses four bytes of the text.
  cut.resize(cut.size() - 5);
  auto flipped = good;
  flipped[0] = 0xFF;
  AssetTable t({{"/index.html", good}, {"/cut.js", cut}, {"/bad.js", flipped}}, {}, {});
  EXPECT_EQ(t.get_file("/index.html"), text);
  EXPECT_FALSE(t.get_file("/cut.js"));
  EXPECT_FALSE(t.get_file("/bad.js"));
  // A broken file takes the fallbacks like a missing one.
  EXPECT_EQ(resolve_page_request(t, "/cut.js", std::nullopt).key, "/index.html");
  EXPECT_TRUE(t.policy_hashes("/index.html").empty());
}
