// The file helpers: the writer's temporary files, which the settings'
// clean-up finds by the same rule, a rename that never replaces, flushing and
// closing, and making folders.
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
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

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe cannot be flushed to a disk: the flush fails, and the descriptor is
// closed all the same.
TEST(SyncAndClose, ClosesAlsoWhenTheFlushFails) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Status st = sync_and_close(p[1]);
  EXPECT_FALSE(st);
  EXPECT_FALSE(is_open(p[1]));
  ::close(p[0]);

  test::TempDir dir;
  int fd = ::open((fs::path(dir.path()) / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(sync_and_close(fd));
  EXPECT_FALSE(is_open(fd));
}

// Each folder made is reported by its parent, from the top down; folders that
// were there are not.
TEST(MakeDirs, ReportsTheParentOfEveryFolderItMade) {
  test::TempDir dir;
  const fs::path top = dir.path();
  fs::create_directories(top / "a");
  std::vector<fs::path> made_in;
  ASSERT_TRUE(make_dirs(top / "a/b/c", &made_in));
  EXPECT_EQ(made_in, (std::vector<fs::path>{top / "a", top / "a/b"}));
  made_in.clear();
  ASSERT_TRUE(make_dirs(top / "a/b/c", &made_in));
  EXPECT_TRUE(made_in.empty());
  ::close(::open((top / "plain").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  Status st = make_dirs(top / "plain/x", &made_in);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace tamsorin
