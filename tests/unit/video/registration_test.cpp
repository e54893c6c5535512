// Camera registration over a fake video4linux tree and a stand-in for the
// elevated command.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/process.h"
#include "video/vcam.h"

namespace fs = std::filesystem;
using namespace tamsorin;

namespace {

// Builds one node as the kernel lays it out: a folder holding a newline-ended name file. The
// max_openers file is the sole difference between a loopback device and a real camera here, so its
// presence alone must decide that question.
void add_device(const fs::path& root, const std::string& node, const std::string& name, bool loopback) {
  fs::create_directories(root / node);
  std::ofstream(root / node / "name") << name << "\n";
  if (loopback) std::ofstream(root / node / "max_openers") << "10\n";
}

// Each test steers the fake system by changing fields, and the callbacks made by sys() capture
// this, so they read those fields when called and not when sys() ran. The defaults describe a
// registration that succeeds: library found, module installed, command exits 0 and the device
// appears.
struct Registration : ::testing::Test {
  VcamSystem sys() {
    VcamSystem s;
    // The path is handed back without a file being created there; only found or not found matters
    // to these tests.
    s.find_library = [this]() -> std::optional<fs::path> {
      if (!library) return std::nullopt;
      return fs::path(dir.path()) / "softcam.so";
    };
    // The call is recorded before anything can fail, so a command that cannot start still counts
    // as one run. A start error returns ahead of add_device and leaves no device behind, while the
    // exit code and the appearance of the device are set independently, which allows exit 0 with
    // no camera.
    s.run = [this](const std::vector<std::string>& argv) -> Result<ProcessExit> {
      runs.push_back(argv);
      if (start_error) return Error("No such file or directory");
      if (creates_device) add_device(sysfs, "video10", "Tamsorin Virtual Camera", true);
      return ProcessExit{exit_code, err};
    };
    s.video4linux = sysfs;
    s.sys_module = dir.path() + "/module";
    s.modules = modules;
    return s;
  }

  // The running kernel's module list as an installed v4l2loopback-dkms leaves it.
  void install_module(const std::string& line) {
    // Opening the file truncates it, so each call replaces the whole list. The mc.ko entry stays
    // in front, which keeps the list from being blank even when line is empty.
    fs::create_directories(modules);
    std::ofstream(modules / "modules.dep") << "kernel/drivers/media/mc/mc.ko:\n" << line << "\n";
  }

  // Runs after the member initialisers, so modules already has its path. Tests that are not about
  // the module start with it installed.
  Registration() { install_module("updates/dkms/v4l2loopback.ko: kernel/drivers/media/v4l2-core/videodev.ko"); }

  // Must stay declared ahead of sysfs and modules: members are initialised in declaration order
  // and both paths are built from this one.
  test::TempDir dir;
  fs::path sysfs = fs::path(dir.path()) / "video4linux";
  fs::path modules = fs::path(dir.path()) / "lib-modules";
  bool library = true, start_error = false, creates_device = true;
  int exit_code = 0;
  std::string err;
  std::vector<std::vector<std::string>> runs;
};

}  // namespace

TEST_F(Registration, RegisteredMeansALabelledLoopbackDevice) {
  struct Case {
    std::string node, name;
    bool loopback, registered;
  };
  const Case cases[] = {
      {"video0", "Tamsorin Virtual Camera", true, true},
      {"video0", "Tamsorin Virtual Camera", false, false},  // a real camera of that name
      {"video3", "Dummy video device (0x0000)", true, false},
  };
  for (const auto& c : cases) {
    // Needed because the first two cases share video0: a max_openers file left by the first would
    // turn the second, a real camera, into a loopback device.
    fs::remove_all(sysfs);
    add_device(sysfs, c.node, c.name, c.loopback);
    EXPECT_EQ(vcam_registered(sys()), c.registered) << c.name << " loopback=" << c.loopback;
  }
  fs::remove_all(sysfs);
  EXPECT_FALSE(vcam_registered(sys()));  // no video4linux folder at all
}

TEST_F(Registration, OnePrivilegedStepWithAFixedScriptAndTheLabelAsItsArgument) {
  auto r = register_vcam(sys());
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "Tamsorin Virtual Camera registered");
  ASSERT_EQ(runs.size(), 1u);
  const auto& argv = runs[0];
  // With sh -c, the word after the script becomes $0 and the next one $1. That puts the label,
  // argv[5], in $1, while argv[4] only fills $0.
  ASSERT_EQ(argv.size(), 6u);
  // Only the file name is compared, so pkexec may be given with or without a directory.
  EXPECT_EQ(fs::path(argv[0]).filename(), "pkexec");
  EXPECT_EQ(argv[1], "/bin/sh");
  EXPECT_EQ(argv[2], "-c");
  EXPECT_EQ(argv[3], kRegistrationScript);
  // The label reaches the script whole, as its first argument, never spliced in.
  EXPECT_EQ(argv[5], "Tamsorin Virtual Camera");
  EXPECT_EQ(std::string(kRegistrationScript).find("Tamsorin"), std::string::npos);
}

TEST(RegistrationScript, TheShellTakesIt) {
  // The script itself runs for real against the driver in the guest test; here
  // only that a shell reads it without a syntax error.
  auto checked = run_process({"sh", "-n", "-c", kRegistrationScript});
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->code, 0) << checked->err;
}

TEST_F(Registration, FailureTexts) {
  struct Case {
    const char* what;
    bool library, start_error, creates_device;
    int exit_code;
    std::string err;
    std::string text;
    // Expected number of elevated commands: 0 where registration has to stop before prompting the
    // user, 1 where the command was tried.
    size_t runs;
  };
  const std::string not_built =
      "The v4l2loopback kernel module is not built for the running kernel. Install it with: sudo apt install "
      "v4l2loopback-dkms linux-headers-$(uname -r)";
  const std::string rejected =
      "Secure Boot refused the v4l2loopback kernel module because its signing key is not enrolled. Enrol the DKMS "
      "key with: sudo mokutil --import /var/lib/dkms/mok.pub, restart the PC, choose \"Enroll MOK\" in the blue "
      "screen that follows, then register again.";
  // Exit codes alone do not settle the text. 127 stands for both a refused password and a missing
  // control tool, and 1 covers Secure Boot, an unbuilt module and everything else, so those rows
  // differ in what standard error says.
  const Case cases[] = {
      {"no library", false, false, true, 0, "", "softcam.so not found", 0},
      {"module loaded by another program that cannot add one", true, false, false, 3, "",
       "Another program loaded the v4l2loopback module, and this version of it cannot add a camera. Close that "
       "program, unload the module (sudo modprobe -r v4l2loopback) and register again.",
       1},
      {"cannot start", true, true, true, 0, "", "failed to start pkexec", 1},
      {"dismissed prompt", true, false, false, 126, "Error executing command as another user: Request dismissed\n",
       "Registration was cancelled or failed.", 1},
      {"refused password", true, false, false, 127,
       "Error executing command as another user: Not authorized\n\n"
       "This incident has been reported.\n",
       "Registration was cancelled or failed.", 1},
      {"no device after success", true, false, false, 0, "", "Registration was cancelled or failed.", 1},
      {"secure boot", true, false, false, 1,
       "modprobe: ERROR: could not insert 'v4l2loopback': Key was rejected by service\n", rejected, 1},
      {"lockdown without a key", true, false, false, 1,
       "modprobe: ERROR: could not insert 'v4l2loopback': Required key not available\n", rejected, 1},
      {"not built for this kernel", true, false, false, 1,
       "modprobe: FATAL: Module v4l2loopback not found in directory /lib/modules/6.1.0-28-amd64\n", not_built, 1},
      {"built for another kernel", true, false, false, 1,
       "modprobe: ERROR: could not insert 'v4l2loopback': Invalid module format\n", not_built, 1},
      {"control tool missing", true, false, false, 127, "v4l2loopback-ctl: not found\n",
       "The v4l2loopback-ctl tool is missing. Install it with: sudo apt install v4l2loopback-utils", 1},
      {"anything else: its last line", true, false, false, 1,
       "mkdir: cannot create directory '/etc/modprobe.d': Read-only file system\n\n",
       "Registration failed: mkdir: cannot create directory '/etc/modprobe.d': Read-only file system", 1},
      {"a failure that says nothing", true, false, false, 1, "", "Registration was cancelled or failed.", 1},
  };
  for (const auto& c : cases) {
    fs::remove_all(sysfs);
    // The fixture lives through the whole table, so without this the count would add up across
    // cases.
    runs.clear();
    library = c.library;
    start_error = c.start_error;
    creates_device = c.creates_device;
    exit_code = c.exit_code;
    err = c.err;
    auto r = register_vcam(sys());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.text) << c.what;
    EXPECT_EQ(runs.size(), c.runs) << c.what;
  }
}

TEST_F(Registration, AModuleThatIsNeitherInstalledNorLoadedNamesThePackage) {
  const std::string missing =
      "The v4l2loopback kernel module is not installed. Install it with: sudo apt install v4l2loopback-dkms "
      "linux-headers-$(uname -r)";
  struct Case {
    const char* what;
    std::string dep_line;
    bool loaded;
    bool available;
  };
  // The module's name has to match whole: .ko and .ko.xz both count, v4l2loopback2.ko does not.
  // The last row has no entry in the list and is available only through its folder in the module
  // tree.
  const Case cases[] = {
      {"installed by dkms", "updates/dkms/v4l2loopback.ko: kernel/drivers/media/v4l2-core/videodev.ko", false, true},
      {"compressed", "updates/dkms/v4l2loopback.ko.xz: kernel/drivers/media/v4l2-core/videodev.ko.xz", false, true},
      {"not installed", "kernel/drivers/media/v4l2-core/videodev.ko: kernel/drivers/media/mc/mc.ko", false, false},
      {"a module with a longer name only", "extra/v4l2loopback2.ko:", false, false},
      {"loaded from elsewhere", "", true, true},
  };
  for (const auto& c : cases) {
    runs.clear();
    fs::remove_all(dir.path() + "/module");
    install_module(c.dep_line);
    if (c.loaded) fs::create_directories(dir.path() + "/module/v4l2loopback");
    EXPECT_EQ(loopback_module_available(sys()), c.available) << c.what;
    auto r = register_vcam(sys());
    if (c.available) {
      EXPECT_TRUE(r) << c.what;
      EXPECT_EQ(runs.size(), 1u) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), missing) << c.what;
      // An absent module must be noticed before the elevated command is reached.
      EXPECT_TRUE(runs.empty()) << c.what << ": no password prompt for nothing";
    }
    // A successful case leaves video10 behind; removing it makes the next case start unregistered.
    fs::remove_all(sysfs);
  }
}

TEST_F(Registration, StartFailureKeepsTheSystemsReasonAsCause) {
  start_error = true;
  auto r = register_vcam(sys());
  ASSERT_FALSE(r);
  // Has to be an ASSERT, as the next line dereferences the cause.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "No such file or directory");
}

TEST_F(Registration, TwoRegistrationsNeverRunAtOnce) {
  std::atomic<int> inside{0}, most{0};
  VcamSystem s = sys();
  // Counts how many calls are inside the command at once; the sleep holds each one there long
  // enough for an unserialised second call to overlap it and raise the count to 2. Exit 1 without
  // a device leaves no camera for the second registration to find.
  s.run = [&](const std::vector<std::string>&) -> Result<ProcessExit> {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --inside;
    return ProcessExit{1, ""};
  };
  std::thread a([&] { (void)register_vcam(s); });
  std::thread b([&] { (void)register_vcam(s); });
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);
}

TEST(RunProcess, ExitCodesStandardErrorAndStartFailures) {
  auto ok = run_process({"true"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->code, 0);
  EXPECT_EQ(ok->err, "");
  auto code = run_process({"sh", "-c", "echo out; echo why >&2; exit 3"});
  ASSERT_TRUE(code);
  EXPECT_EQ(code->code, 3);
  // The word sent to standard output must not show up here.
  EXPECT_EQ(code->err, "why\n");
  // A program that writes more than a pipe holds ends, and its last words are kept.
  auto chatty = run_process({"sh", "-c", "i=0; while [ $i -lt 20000 ]; do echo line $i >&2; i=$((i+1)); done"});
  // The loop writes 208,890 bytes, over three times the 64 KiB limit checked below, so the start
  // has to be dropped and the end kept.
  ASSERT_TRUE(chatty);
  EXPECT_EQ(chatty->code, 0);
  EXPECT_LE(chatty->err.size(), 64u * 1024);
  EXPECT_TRUE(chatty->err.ends_with("line 19999\n"));
  // The argument reaches the program whole: no shell splits it.
  test::TempDir dir;
  // A shell would cut this at the space and the semicolon and run a second touch, leaving a file
  // named pwned in the working directory.
  const std::string odd = dir.path() + "/a b; touch pwned";
  auto touched = run_process({"touch", odd});
  ASSERT_TRUE(touched);
  EXPECT_TRUE(fs::exists(odd));
  EXPECT_FALSE(fs::exists("pwned"));
  // A program that cannot be started gives an error, not a result with an exit code.
  EXPECT_FALSE(run_process({"/nonexistent/program"}));
}

TEST(VcamStatusTest, FourCases) {
  struct Case {
    bool found, registered, module, ready;
    std::string detail, fix;
  };
  // Missing files outrank everything: the second row is registered and still not ready. The last
  // two rows differ only in the module, which decides between offering registration and naming the
  // package to install.
  const Case cases[] = {
      {false, false, true, false, "Virtual camera files are missing. Please reinstall Tamsorin.", "none"},
      {false, true, true, false, "Virtual camera files are missing. Please reinstall Tamsorin.", "none"},
      {true, true, true, true, "Tamsorin Virtual Camera (V4L2)", "none"},
      {true, false, true, false, "Tamsorin Virtual Camera is not registered yet.", "win_register"},
      {true, false, false, false,
       "The v4l2loopback kernel module is not installed. Install it with: sudo apt install v4l2loopback-dkms "
       "linux-headers-$(uname -r)",
       "linux_module"},
  };
  for (const auto& c : cases) {
    auto s = vcam_status(c.found, c.registered, c.module);
    EXPECT_EQ(s.ready, c.ready);
    EXPECT_EQ(s.detail, c.detail);
    EXPECT_EQ(s.fix, c.fix);
  }
}
