// The main of every test program. Tests start detached threads of the core
// (the server, its sessions, their writers) that outlive the test which
// started them, just as they outlive the program's own main. Like the
// program, a test program therefore ends at once after its last test: the
// exit handlers and static destructors (the loggers among them) must not be
// torn down under a thread that is still running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
