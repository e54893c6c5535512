#pragma once
// Who is at the other end of a connection on this machine, and how many
// descriptors the process may hold.
#include <sys/types.h>

#include <optional>

namespace tamsorin {

// The user owning the socket at the other end of the connected TCP socket
// `fd`, when that end is on this machine (a loopback peer): asked of the
// kernel's socket diagnostics, else read from /proc/net/tcp by the
// connection's four addresses. None when neither can tell.
std::optional<uid_t> local_peer_uid(int fd);

// The /proc/net/tcp way alone (exposed for tests).
std::optional<uid_t> local_peer_uid_from_proc(int fd);

// True only when the other end of `fd` is a socket of this process's own user.
bool peer_is_own_user(int fd);

// Raises the soft limit of open files to the hard limit; false when the soft
// limit stays where it was.
bool raise_open_file_limit();

}  // namespace tamsorin
