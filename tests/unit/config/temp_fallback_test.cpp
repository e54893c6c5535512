// The temporary folder is only the fallback of the settings folder: with a
// home for the settings, none is made.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "config/settings.h"
#include "support/process.h"

namespace tamsorin {
namespace {

namespace fs = std::filesystem;

TEST(TempFolder, NotMadeWhileTheSettingsHaveAHome) {
  test::TempDir tmp, config;
  pid_t child = fork();
  if (child == 0) {
    // A process of its own: the folder is chosen once per process.
    setenv("TMPDIR", tmp.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    (void)settings_path();
    (void)load_device_id();
    _exit(fs::is_empty(tmp.path()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a temporary folder was made";
}

}  // namespace
}  // namespace tamsorin
