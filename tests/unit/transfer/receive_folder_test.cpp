/*
 * Checks how a path sent by the phone becomes a place on this disk. The path is split into cleaned
 * parts, each part is made a usable file name, and a name already taken gets a number; the folder
 * they go into comes from the setting or, if that is blank, from the download directory.
 */
#include "transfer/receive_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/process.h"

namespace tamsorin {
namespace {

namespace fs = std::filesystem;

TEST(SafeRelativeParts, SplitsDropsAndCleans) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  // Both slashes separate, and empty, "." and ".." parts are dropped rather than resolved:
  // "a/../../b" gives a, b. The length 10 is passed because a string built from the literal alone
  // would end at its NUL.
  const std::vector<Case> cases = {
      {"a/b\\c", {"a", "b", "c"}},
      {"/a//b/", {"a", "b"}},
      {"./a/../b", {"a", "b"}},
      {"../../x", {"x"}},
      {"", {}},
      {"/./../", {}},
      {"C:\\Windows\\x", {"C_", "Windows", "x"}},
      {"a/../../b", {"a", "b"}},
      {"/etc/passwd", {"etc", "passwd"}},
      {"..\\..\\..\\evil.txt", {"evil.txt"}},
      {"... / . . /ok", {"_", "_", "ok"}},
      {std::string("nul\0byte/x", 10), {"nul_byte", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_relative_parts(c.in), c.out) << c.in;
}

TEST(SanitizeFileName, MapsCharactersTrimsAndGuardsDeviceNames) {
  // Device names are matched without regard to case on the part before the first dot, so
  // "Lpt1.tar.gz" is guarded while "COM10" and "COM0" are not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"...", "_"},
      {" . ", "_"},
      {"name. . ", "name"},
      {".hidden", ".hidden"},
      {"a<b>?.txt", "a_b__.txt"},
      {"a\tb", "a_b"},
      {"x\x7f\xc2\x85y", "x__y"},  // DEL and a C1 control
      {"\xc3\xa9.txt", "\xc3\xa9.txt"},
      {"q:\"|*", "q____"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Lpt1.tar.gz", "_Lpt1.tar.gz"},
      {"nul.", "_nul"},
      {"COM10", "COM10"},
      {"COM0", "COM0"},
      {"CONFIG.SYS", "CONFIG.SYS"},
      {"AUX .txt", "AUX .txt"},
      {"bad\xff", "bad_"},  // not UTF-8: the stray byte never reaches a name
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << in;
}

class UniquePath : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path at(const std::string& name) { return fs::path(dir.path()) / name; }
  void touch(const std::string& name) { std::ofstream(at(name)) << "x"; }
};

// Numbers start at 2 and go before the last extension. The leading dot of ".env" starts no
// extension, so its number goes at the end.
TEST_F(UniquePath, NumbersTakenNames) {
  EXPECT_EQ(unique_path(at("free.txt")), at("free.txt"));
  touch("report.pdf");
  touch("report (2).pdf");
  EXPECT_EQ(unique_path(at("report.pdf")), at("report (3).pdf"));
  touch(".env");
  EXPECT_EQ(unique_path(at(".env")), at(".env (2)"));
  touch("archive.tar.gz");
  EXPECT_EQ(unique_path(at("archive.tar.gz")), at("archive.tar (2).gz"));
  fs::create_directory(at("photos"));
  EXPECT_EQ(unique_path(at("photos")), at("photos (2)"));
}

// A check that follows the link would find nothing and call the name free.
TEST_F(UniquePath, DanglingLinkCountsAsTaken) {
  ASSERT_EQ(::symlink("/nonexistent/target", at("link.txt").c_str()), 0);
  EXPECT_EQ(unique_path(at("link.txt")), at("link (2).txt"));
}

TEST(ReceiveDir, DefaultOnlyForBlankSetting) {
  test::TempDir dl;
  ::setenv("XDG_DOWNLOAD_DIR", dl.path().c_str(), 1);
  const fs::path def = fs::path(dl.path()) / "Tamsorin";
  EXPECT_EQ(receive_dir_from_setting(""), def);
  EXPECT_EQ(receive_dir_from_setting("   "), def);
  // Blanks only matter when there is nothing else: a setting with a path in it is used as it
  // stands, spaces included.
  EXPECT_EQ(receive_dir_from_setting(" /srv/In "), fs::path(" /srv/In "));
  EXPECT_EQ(receive_dir_from_setting("/srv/In"), fs::path("/srv/In"));
  ::unsetenv("XDG_DOWNLOAD_DIR");
}

}  // namespace
}  // namespace tamsorin
