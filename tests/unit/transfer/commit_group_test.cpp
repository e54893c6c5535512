#include "transfer/commit_group.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "transfer_testing.h"

namespace tamsorin {
namespace {

namespace fs = std::filesystem;

// The folders flushed, by path, and whether the flush is made to fail.
std::set<std::string> g_flushed;
bool g_fail = false;
// Each step asked of the disk, in order, with the part files that were left
// then: "data file N", "data all N" (N below the test's folder), "folder
// PATH N" (N in that folder).
std::vector<std::string> g_steps;
fs::path g_top;

fs::path path_of(int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)); }

size_t parts_below(const fs::path& dir, bool deep) {
  size_t n = 0;
  auto count = [&](const fs::directory_entry& e) { n += e.path().string().ends_with(".tamsorin-part"); };
  if (deep)
    for (const auto& e : fs::recursive_directory_iterator(dir)) count(e);
  else
    for (const auto& e : fs::directory_iterator(dir)) count(e);
  return n;
}

Status recording_flush(int dir_fd) {
  const fs::path dir = path_of(dir_fd);
  g_flushed.insert(dir.string());
  g_steps.push_back("folder " + dir.string() + " " + std::to_string(parts_below(dir, false)));
  if (g_fail) return Error("Input/output error (os error 5)");
  return CommitGroup::flush_folder(dir_fd);
}

Status recording_data(int fd, bool whole) {
  g_steps.push_back(std::string(whole ? "data all " : "data file ") + std::to_string(parts_below(g_top, true)));
  return CommitGroup::flush_data(fd, whole);
}

constexpr CommitGroup::Disk kRecording{&recording_data, &recording_flush};

CommitGroup::Entry entry(const fs::path& root, const std::vector<std::string>& folders, const std::string& name,
                         const std::string& bytes) {
  auto f = PartFile::create(root, folders, name, name);
  EXPECT_TRUE(f) << f.error().message();
  EXPECT_EQ(::write(f->fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return CommitGroup::Entry{"b", name, false, std::move(*f)};
}

class CommitGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_flushed.clear();
    g_steps.clear();
    g_fail = false;
    g_top = top;
  }
  test::TempDir dir;
  fs::path top = fs::path(dir.path());
};

// The folders that got a new name and the folders that got a new folder are
// flushed, each once, before the files are reported: a file shown as
// received does not vanish with a folder made for it. The same on the
// group's own thread and, when that cannot start, on the caller's.
TEST_F(CommitGroupTest, FlushesEveryTouchedFolderAndTheParentsOfNewOnes) {
  for (bool own_thread : {true, false}) {
    SCOPED_TRACE(own_thread ? "own thread" : "caller's thread");
    g_flushed.clear();
    const fs::path base = top / (own_thread ? "t" : "c");
    const fs::path root = base / "recv";  // made for the first file too
    fs::create_directories(base);
    CommitGroup g(kRecording);
    if (own_thread) {
      ASSERT_TRUE(g.start_thread());
    }
    ASSERT_TRUE(g.add(entry(root, {"Photos", "2024"}, "x.jpg", "x")));
    ASSERT_TRUE(g.add(entry(root, {"Photos", "2024"}, "y.jpg", "y")));
    ASSERT_TRUE(g.add(entry(root, {}, "top.txt", "t")));
    auto out = g.finish_all();
    ASSERT_EQ(out.size(), 3u);
    for (const auto& o : out) EXPECT_TRUE(o.stored) << o.id;
    EXPECT_EQ(*out[0].stored, root / "Photos/2024/x.jpg");
    EXPECT_EQ(g_flushed, (std::set<std::string>{base.string(), root.string(), (root / "Photos").string(),
                                                (root / "Photos/2024").string()}));
    EXPECT_EQ(test::slurp(root / "Photos/2024/y.jpg"), "y");
    EXPECT_FALSE(g.gathering());
    EXPECT_FALSE(g.in_flight());
  }
}

// A folder made for a file that was not stored is flushed into its parent
// with the next group: a later file lying in it did not make it again.
TEST_F(CommitGroupTest, FoldersOfAFileNotStoredAreFlushedWithTheNextGroup) {
  const fs::path root = top / "recv";
  fs::create_directories(root);
  CommitGroup g(kRecording);
  auto lost = entry(root, {"new"}, "lost.bin", "x");
  g.add_made_folders(lost.file.made_in());
  lost.file.discard();
  ASSERT_TRUE(g.add(entry(root, {"new"}, "kept.bin", "y")));
  auto out = g.finish_all();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].stored);
  EXPECT_EQ(g_flushed, (std::set<std::string>{root.string(), (root / "new").string()}));
}

// A folder flush that fails after the rename: the file is stored all the
// same and reported so, never as failed.
TEST_F(CommitGroupTest, FailedFolderFlushKeepsTheFileStored) {
  for (size_t files : {1u, 2u}) {
    const fs::path root = top / ("r" + std::to_string(files));
    fs::create_directories(root);
    g_fail = true;
    CommitGroup g(kRecording);
    for (size_t i = 0; i < files; ++i) ASSERT_TRUE(g.add(entry(root, {}, "f" + std::to_string(i), "data")));
    auto out = g.finish_all();
    ASSERT_EQ(out.size(), files);
    for (const auto& o : out) {
      ASSERT_TRUE(o.stored) << o.stored.error().message();
      EXPECT_EQ(test::slurp(*o.stored), "data");
    }
    EXPECT_FALSE(g_flushed.empty());
  }
}

// The data first (the file's own flush when it is alone, one of its whole
// file system for many), then every rename, and only then each touched
// folder once, the parents of new folders with them: a folder flushed
// before a rename in it would not hold that name after a power cut.
TEST_F(CommitGroupTest, DataThenEveryRenameThenEachFolderOnce) {
  for (size_t files : {1u, 6u}) {
    SCOPED_TRACE(std::to_string(files) + " files");
    g_steps.clear();
    g_flushed.clear();
    const fs::path root = top / ("r" + std::to_string(files));
    fs::create_directories(root);
    CommitGroup g(kRecording);
    ASSERT_TRUE(g.start_thread());
    // Four in one new folder, the rest beside it.
    for (size_t i = 0; i < files; ++i)
      ASSERT_TRUE(g.add(entry(root, i < 4 ? std::vector<std::string>{"T"} : std::vector<std::string>{},
                              "f" + std::to_string(i), "x")));
    auto out = g.finish_all();
    ASSERT_EQ(out.size(), files);
    for (const auto& o : out) EXPECT_TRUE(o.stored) << o.id;
    std::vector<std::string> want{(files == 1 ? "data file " : "data all ") + std::to_string(files)};
    for (const auto& dir : std::set<std::string>{root.string(), (root / "T").string()})
      want.push_back("folder " + dir + " 0");
    EXPECT_EQ(g_steps, want);
  }
}

// Folders made for files that were never stored are kept once each and
// never pile up: at the bound they are flushed while no file gathers, and
// none is left unflushed when the group is done.
TEST_F(CommitGroupTest, FoldersOfFilesNotStoredStayBoundedAndAreFlushed) {
  const fs::path root = top / "recv";
  std::vector<fs::path> made;
  for (size_t i = 0; i < 3 * CommitGroup::kMaxFolders + 7; ++i) {
    made.push_back(root / ("d" + std::to_string(i)));
    fs::create_directories(made.back());
  }
  CommitGroup g(kRecording);
  ASSERT_TRUE(g.start_thread());
  for (int again = 0; again < 1000; ++again) g.add_made_folders({made[0]});
  EXPECT_EQ(g.folders_waiting(), 1u);
  size_t most = 0;
  for (const auto& dir : made) {
    g.add_made_folders({dir});
    most = std::max(most, g.folders_waiting());
  }
  EXPECT_LT(most, CommitGroup::kMaxFolders);
  EXPECT_TRUE(g.finish_all().empty());
  EXPECT_EQ(g.folders_waiting(), 0u);
  EXPECT_FALSE(g.in_flight());
  // Flushed a file system at a time: a flush for each full set and the rest.
  EXPECT_EQ(std::count(g_steps.begin(), g_steps.end(), "data all 0"), 4);
}

// The window opens with the first file and a full group is due at once.
TEST_F(CommitGroupTest, DueWhenFullOrWhenTheWindowHasPassed) {
  CommitGroup g;
  EXPECT_FALSE(g.due());
  ASSERT_TRUE(g.add(entry(top, {}, "a", "a")));
  EXPECT_LE(g.left(), CommitGroup::kWindow);
  EXPECT_GT(g.left(), MonoClock::duration::zero());
  for (size_t i = 1; i < CommitGroup::kMaxFiles; ++i) ASSERT_TRUE(g.add(entry(top, {}, "n" + std::to_string(i), "n")));
  EXPECT_TRUE(g.due());
  EXPECT_EQ(g.finish_all().size(), CommitGroup::kMaxFiles);

  // One file alone is due once its window has passed.
  ASSERT_TRUE(g.add(entry(top, {}, "late", "l")));
  EXPECT_TRUE(test::eventually([&] { return g.due(); }));
  EXPECT_LE(g.left(), MonoClock::duration::zero());
  EXPECT_EQ(g.finish_all().size(), 1u);
}

}  // namespace
}  // namespace tamsorin
