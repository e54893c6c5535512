// What the program takes to be its own user's: a socket at the other end of a
// loopback connection, and the temporary folder it falls back on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/folders.h"
#include "platform/peer_owner.h"
#include "platform/socket.h"
#include "support/process.h"

namespace tamsorin {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kOther = 65534;  // nobody

// Returns a connected descriptor that the caller has to close, or -1. It succeeds before anyone
// accepts, since the kernel completes the connection while it waits in the listener's queue.
int connect_loopback(uint16_t port) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(c);
    return -1;
  }
  return c;
}

// A child process becomes another user and connects, then the test connects as itself, and the two
// accepted ends are compared.
TEST(PeerOwner, TellsOurOwnUserFromAnother) {
  if (geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
  auto l = listen_tcp4(0, 8);
  ASSERT_TRUE(l.ok());
  const uint16_t port = *l->local_port();

  // A socket made by another user, held open until we have looked.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // groups.
    if (setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0) _exit(3);
    int c = connect_loopback(port);
    char b = c >= 0 ? 'y' : 'n';
    (void)!write(ready[1], &b, 1);
    (void)!read(done[0], &b, 1);
    // Leaves without running the exit handlers and test code that fork copied from the parent.
    _exit(0);
  }
  char b = 0;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, 'y');
  // Accepted before the test makes its own connection, so the only one waiting is the child's and
  // the two can't be mixed up.
  Socket theirs(::accept4(l->fd(), nullptr, nullptr, SOCK_CLOEXEC));
  Socket mine_client(connect_loopback(port));
  Socket mine(::accept4(l->fd(), nullptr, nullptr, SOCK_CLOEXEC));

  EXPECT_EQ(local_peer_uid(theirs.fd()), std::optional<uid_t>(kOther));
  // The lookup through proc is asked separately and has to agree with the first answer.
  EXPECT_EQ(local_peer_uid_from_proc(theirs.fd()), std::optional<uid_t>(kOther));
  EXPECT_FALSE(peer_is_own_user(theirs.fd()));
  EXPECT_EQ(local_peer_uid(mine.fd()), std::optional<uid_t>(geteuid()));
  EXPECT_EQ(local_peer_uid_from_proc(mine.fd()), std::optional<uid_t>(geteuid()));
  EXPECT_TRUE(peer_is_own_user(mine.fd()));
  // Not a connection at all: nobody's.
  EXPECT_FALSE(peer_is_own_user(l->fd()));

  (void)!write(done[1], "x", 1);
  int status = 0;
  // Comes after the byte written to done, which ends the child's read. The other way round, both
  // processes would wait for each other.
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// Looks at the path itself and not at what a link leads to. A missing path gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(TempFolder, UsesOnlyAPrivateFolderOfOurOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  const std::string uid = std::to_string(getuid());
  struct Case {
    const char* what;
    // Gets the path of the preferred folder, which doesn't exist yet, and sets up the case there.
    std::function<void(const fs::path& named)> prepare;
    bool named_is_used;
  };
  const Case cases[] = {
      {"missing: made private", [](const fs::path&) {}, true},
      {"ours and private", [](const fs::path& n) { ASSERT_EQ(mkdir(n.c_str(), 0700), 0); }, true},
      {"ours but open to others",
       [](const fs::path& n) {
         ASSERT_EQ(mkdir(n.c_str(), 0700), 0);
         // A separate chmod, because the umask would take bits away from a mode given to mkdir.
         ASSERT_EQ(chmod(n.c_str(), 0777), 0);
       },
       false},
      {"another user's",
       [](const fs::path& n) {
         ASSERT_EQ(mkdir(n.c_str(), 0700), 0);
         ASSERT_EQ(chown(n.c_str(), kOther, kOther), 0);
       },
       false},
      {"a link to a private folder of ours",
       [](const fs::path& n) {
         // The target would pass as private and ours, so the case turns on noticing the link
         // itself.
         fs::path real = n.string() + "-real";
         ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
         fs::create_directory_symlink(real, n);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir base;
    // Open to everyone with the sticky bit, as /tmp usually is, so other users could create the
    // named folder first.
    ASSERT_EQ(chmod(base.path().c_str(), 01777), 0);
    setenv("TMPDIR", base.path().c_str(), 1);
    const fs::path named = fs::path(base.path()) / ("Tamsorin-" + uid);
    c.prepare(named);
    // Taken before the call, to show afterwards that a refused folder's mode wasn't changed.
    const mode_t before = mode_of(named);
    const fs::path got = choose_user_temp_dir();
    EXPECT_EQ(mode_of(got), 0700u);
    EXPECT_FALSE(fs::is_symlink(got));
    if (c.named_is_used) {
      EXPECT_EQ(got, named);
    } else {
      // A refused folder leads to another one beside it under the same base, which has to be
      // private too.
      EXPECT_NE(got, named);
      EXPECT_EQ(got.parent_path(), fs::path(base.path()));
      EXPECT_EQ(mode_of(named), before);  // left as it was found
    }
  }
  // The environment belongs to the whole process, and later tests would otherwise still be sent to
  // the last case's folder.
  unsetenv("TMPDIR");
}

}  // namespace
}  // namespace tamsorin
