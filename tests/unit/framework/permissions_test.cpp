/*
 * Checks which commands a page may call and which URLs it may then open. The pattern matcher is
 * tested alone, because windows and URLs are both matched with such patterns. The other tests
 * share the grant built by sample_grant: check_command answers either an error or the list of
 * scopes that apply to the call, and that list is handed to scopes_allow to decide about a URL.
 */
#include "framework/permissions.h"

#include <gtest/gtest.h>

using namespace tamsorin::fw;

// The pattern must cover the whole text and letter case counts. A star may stand for nothing, and
// it may run past an earlier match: in a.b.png it takes a.b, not just a.
TEST(Glob, MatchesStarAsAnyRest) {
  struct Case {
    const char *pattern, *text;
    bool match;
  } cases[] = {
      {"https://*", "https://example.org/a?b", true},
      {"https://*", "https://", true},
      {"https://*", "http://example.org", false},
      {"https://*", "HTTPS://example.org", false},
      {"mailto:*", "mailto:a@b.c", true},
      {"main", "main", true},
      {"main", "main2", false},
      {"ma*n", "maXXn", true},
      {"*.png", "a.b.png", true},
      {"*.png", "a.png.txt", false},
      {"", "", true},
      {"", "x", false},
      {"*", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

namespace {

WindowGrant sample_grant() {
  WindowGrant g;
  g.allowed["event|listen"] = {GrantEntry{true, {"main"}, std::nullopt}};
  // The second entry names scope 1, which is looked up in command_scopes. The first names none and
  // adds nothing, so both entries together give one scope.
  g.allowed["opener|open_url"] = {GrantEntry{true, {"main"}, std::nullopt}, GrantEntry{true, {"main"}, 1}};
  // The pattern ma* does fit the window main, so only the denial below can be the cause of the
  // refusal.
  g.allowed["window|title"] = {GrantEntry{true, {"ma*"}, std::nullopt}};
  g.denied = {"window|title"};
  g.command_scopes[1] = Scope{{"https://*"}, {}};
  g.global_scopes["opener"] = Scope{{"mailto:*", "tel:*", "http://*", "https://*"}, {"https://blocked.example/*"}};
  return g;
}

}  // namespace

TEST(Grant, RefusesWhatIsNotGrantedToThisWindowAndOrigin) {
  const WindowGrant g = sample_grant();
  struct Case {
    const char *plugin, *command, *window;
    bool local, allowed;
  } cases[] = {
      {"event", "listen", "main", true, true},
      {"event", "listen", "main", false, false},  // a page from elsewhere gets nothing
      {"event", "listen", "other", true, false},  // another window
      {"window", "close", "main", true, false},   // never granted
      {"window", "title", "main", true, false},   // denied wins
      {"opener", "open_url", "main", true, true},
      {"opener", "open_url", "main", false, false},
  };
  for (const auto& c : cases) {
    auto r = check_command(g, c.plugin, c.command, CallOrigin{c.window, c.local});
    EXPECT_EQ(r.ok(), c.allowed) << c.plugin << "|" << c.command << " from " << c.window;
    if (!r.ok()) {
      EXPECT_NE(r.error().message().find("not allowed"), std::string::npos);
    }
  }
}

TEST(Grant, OpenerScopesComeFromTheEntriesAndThePlugin) {
  auto scopes = check_command(sample_grant(), "opener", "open_url", CallOrigin{"main", true});
  ASSERT_TRUE(scopes);
  ASSERT_EQ(scopes->size(), 2u);  // scope 1, then the plugin's global scope
  // It is enough that one scope allows a URL: http is found in the plugin's scope alone. An
  // exception counts across scopes, since scope 1 by itself would let blocked.example through. The
  // text is not trimmed, so a leading space spoils the match.
  struct Case {
    const char* url;
    bool open;
  } cases[] = {
      {"https://example.org/", true},
      {"http://example.org/", true},
      {"mailto:a@b.c", true},
      {"tel:+123", true},
      {"file:///etc/passwd", false},
      {"ftp://example.org/", false},
      {"javascript:alert(1)", false},
      {"https://blocked.example/x", false},
      {"", false},
      {"data:text/html,hi", false},
      {" https://example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scopes_allow(*scopes, c.url), c.open) << c.url;
}
