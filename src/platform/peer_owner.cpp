#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace tamsorin {

namespace {

struct Ends {
  sockaddr_storage local{};  // our end
  sockaddr_storage peer{};   // the end whose owner is wanted
};

std::optional<Ends> ends_of(int fd) {
  Ends e;
  socklen_t a = sizeof e.local, b = sizeof e.peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&e.local), &a) != 0) return std::nullopt;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&e.peer), &b) != 0) return std::nullopt;
  if (e.local.ss_family != e.peer.ss_family) return std::nullopt;
  if (e.local.ss_family != AF_INET && e.local.ss_family != AF_INET6) return std::nullopt;
  return e;
}

// Copies address and port (both in network order) into a diagnostics id half.
void put_end(const sockaddr_storage& ss, __be16& port, __be32 (&addr)[4]) {
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    port = a->sin_port;
    addr[0] = a->sin_addr.s_addr;
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = a->sin6_port;
    std::memcpy(addr, &a->sin6_addr, sizeof(in6_addr));
  }
}

// One exact look-up of the peer's socket: the kernel finds the socket whose
// own address is the peer's and whose remote address is ours.
std::optional<uid_t> ask_sock_diag(const Ends& e) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  timeval tv{1, 0};
  setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<__u8>(e.peer.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  put_end(e.peer, msg.req.id.idiag_sport, msg.req.id.idiag_src);
  put_end(e.local, msg.req.id.idiag_dport, msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> uid;
  if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;  // an error or the end
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The answer must name the very connection asked about.
      if (d->id.idiag_sport == msg.req.id.idiag_sport && d->id.idiag_dport == msg.req.id.idiag_dport &&
          std::memcmp(d->id.idiag_src, msg.req.id.idiag_src, sizeof d->id.idiag_src) == 0 &&
          std::memcmp(d->id.idiag_dst, msg.req.id.idiag_dst, sizeof d->id.idiag_dst) == 0) {
        uid = d->idiag_uid;
      }
      break;
    }
  }
  ::close(nl);
  return uid;
}

// "0100007F:1F90": the address as the kernel prints its 32-bit words, then
// the port in host order.
std::string proc_end(const sockaddr_storage& ss) {
  char buf[64];
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    std::snprintf(buf, sizeof buf, "%08X:%04X", a->sin_addr.s_addr, ntohs(a->sin_port));
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    uint32_t w[4];
    std::memcpy(w, &a->sin6_addr, sizeof w);
    std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(a->sin6_port));
  }
  return buf;
}

std::optional<uid_t> read_proc_net(const Ends& e) {
  std::ifstream in(e.peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  const std::string want_local = proc_end(e.peer), want_remote = proc_end(e.local);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    char local[64], remote[64];
    unsigned state = 0, uid = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid
    if (std::sscanf(line.c_str(), " %*s %63s %63s %x %*s %*s %*s %u", local, remote, &state, &uid) != 4) continue;
    if (want_local == local && want_remote == remote) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> local_peer_uid(int fd) {
  auto e = ends_of(fd);
  if (!e) return std::nullopt;
  if (auto uid = ask_sock_diag(*e)) return uid;
  return read_proc_net(*e);
}

std::optional<uid_t> local_peer_uid_from_proc(int fd) {
  auto e = ends_of(fd);
  if (!e) return std::nullopt;
  return read_proc_net(*e);
}

bool peer_is_own_user(int fd) {
  auto uid = local_peer_uid(fd);
  return uid && *uid == geteuid();
}

bool raise_open_file_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return false;
  rlim_t hard = r.rlim_max;
  r.rlim_cur = hard;
  if (setrlimit(RLIMIT_NOFILE, &r) == 0) return true;
  // An unlimited hard limit is refused as a soft one; the kernel's own
  // ceiling then serves.
  std::ifstream in("/proc/sys/fs/nr_open");
  rlim_t ceiling = 0;
  if (!(in >> ceiling) || ceiling == 0) return false;
  r.rlim_cur = std::min(hard, ceiling);
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

}  // namespace tamsorin
