// The file helpers' own names: the writer's temporary files, which the
// settings' clean-up finds by the same rule, and a rename that never
// replaces.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/process.h"

namespace tamsorin {
namespace {

namespace fs = std::filesystem;

TEST(Files, TemporaryNamesAreKnownByTheSameRule) {
  for (int i = 0; i < 50; ++i) {
    const fs::path tmp = temp_file_for("/x/settings.json");
    EXPECT_EQ(tmp.parent_path(), "/x");
    EXPECT_TRUE(is_temp_file_for(tmp.filename().string(), "settings.json")) << tmp;
    EXPECT_FALSE(is_temp_file_for(tmp.filename().string(), "settings.jso")) << tmp;
  }
  for (const char* other : {"settings.json", "settings.json.tmp-0123ABCD", "settings.json.tmp-0123abc",
                            "settings.json.tmp-0123abcde", "settings.json.tmq-0123abcd", "xsettings.json.tmp-0123abcd"})
    EXPECT_FALSE(is_temp_file_for(other, "settings.json")) << other;
}

TEST(Files, RenameNeverReplacesATakenName) {
  test::TempDir dir;
  const fs::path a = fs::path(dir.path()) / "a", b = fs::path(dir.path()) / "b";
  std::ofstream(a) << "one";
  std::ofstream(b) << "two";
  auto r = rename_unless_taken(a, b);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(*read_file(b), "two");
  fs::remove(b);
  r = rename_unless_taken(a, b);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(*read_file(b), "one");
  EXPECT_FALSE(rename_unless_taken(a, b));  // gone: an error, not "taken"
}

}  // namespace
}  // namespace tamsorin
