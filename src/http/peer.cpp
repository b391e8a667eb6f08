// Who holds the other end of a connection: the kernel's socket table (sock_diag) names the
// socket of a local peer with its owner and inode, and /proc names the processes that hold it.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace dodive::http {

namespace {

// One endpoint of a TCP connection as sock_diag takes it.
struct Endpoint {
  int family = 0;  // AF_INET or AF_INET6
  uint8_t addr[16] = {};
  uint16_t port = 0;  // network order
  uint32_t scope = 0;
};

std::optional<Endpoint> EndpointOf(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    e.family = AF_INET;
    std::memcpy(e.addr, &a.sin_addr, 4);
    e.port = a.sin_port;
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    e.family = AF_INET6;
    std::memcpy(e.addr, &a.sin6_addr, 16);
    e.port = a.sin6_port;
    e.scope = a.sin6_scope_id;
    return e;
  }
  return std::nullopt;
}

// An IPv4-mapped IPv6 endpoint (a dual-stack listener's view of an IPv4 peer) as IPv4.
Endpoint Unmapped(const Endpoint& e) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (e.family != AF_INET6 || std::memcmp(e.addr, kMapped, 12) != 0) return e;
  Endpoint v4 = e;
  v4.family = AF_INET;
  std::memset(v4.addr, 0, sizeof v4.addr);
  std::memcpy(v4.addr, e.addr + 12, 4);
  v4.scope = 0;
  return v4;
}

bool IsLoopback(const Endpoint& e) {
  if (e.family == AF_INET) return e.addr[0] == 127;
  static const uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(e.addr, kOne, 16) == 0;
}

struct LocalSocket {
  uint32_t uid = 0;
  uint64_t inode = 0;
};

enum class Lookup { kFound, kAbsent, kFailed };

// The socket of this machine whose local end is `self` and whose remote end is `other` (an
// exact lookup in the kernel's table, one request and one answer).
Lookup FindSocket(const Endpoint& self, const Endpoint& other, LocalSocket& out) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return Lookup::kFailed;
  timeval tv{1, 0};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<uint8_t>(self.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = self.port;
  msg.req.id.idiag_dport = other.port;
  std::memcpy(msg.req.id.idiag_src, self.addr, 16);
  std::memcpy(msg.req.id.idiag_dst, other.addr, 16);
  msg.req.id.idiag_if = self.scope;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  Lookup result = Lookup::kFailed;
  if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    if (n > 0) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf);
      for (size_t left = static_cast<size_t>(n); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          result = err->error == -ENOENT ? Lookup::kAbsent : Lookup::kFailed;
          break;
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
          out.uid = m->idiag_uid;
          out.inode = m->idiag_inode;
          result = Lookup::kFound;
          break;
        }
      }
    }
  }
  ::close(nl);
  return result;
}

// The whole small file at `path` (below 4 KiB), or nothing.
std::optional<std::string> ReadSmall(int dir, const char* path) {
  int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Whether the process of the /proc entry `pid` runs under `uid` (any of its real, effective,
// saved and file-system user ids).
bool RunsAs(int proc, const std::string& pid, uint32_t uid) {
  auto status = ReadSmall(proc, (pid + "/status").c_str());
  if (!status) return false;
  size_t at = status->find("\nUid:");
  if (at == std::string::npos) return false;
  std::string_view line(*status);
  line = line.substr(at + 5, line.find('\n', at + 5) - (at + 5));
  while (!line.empty()) {
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos) break;
    line.remove_prefix(b);
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    if (ec != std::errc()) break;
    if (v == uid) return true;
    line.remove_prefix(static_cast<size_t>(p - line.data()));
  }
  return false;
}

enum class Holds { kYes, kNo, kUnseen };

// Whether the process of the /proc entry `pid` holds the socket `inode` among its descriptors.
Holds HoldsSocket(int proc, const std::string& pid, uint64_t inode) {
  int fds = ::openat(proc, (pid + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0) return errno == ENOENT ? Holds::kNo : Holds::kUnseen;  // gone, or not ours to see
  DIR* d = ::fdopendir(fds);
  if (!d) {
    ::close(fds);
    return Holds::kUnseen;
  }
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  Holds found = Holds::kNo;
  char link[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link);
    if (n == static_cast<ssize_t>(want.size()) &&
        std::memcmp(link, want.data(), want.size()) == 0) {
      found = Holds::kYes;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Who among the processes named `program` holds the socket `s`.
PeerHolder HolderOf(const LocalSocket& s, std::string_view program) {
  // No process holds it any more (closed, or in its last state): whose it was is not known.
  if (s.inode == 0) return PeerHolder::kUnseen;
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return PeerHolder::kUnseen;
  DIR* d = ::fdopendir(proc);
  if (!d) {
    ::close(proc);
    return PeerHolder::kUnseen;
  }
  // The processes of that name that run as the socket's owner: only they can have made it.
  std::vector<std::string> candidates;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string pid = e->d_name;
    auto comm = ReadSmall(::dirfd(d), (pid + "/comm").c_str());
    if (!comm) continue;
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    if (*comm == program && RunsAs(::dirfd(d), pid, s.uid)) candidates.push_back(std::move(pid));
  }
  PeerHolder answer = PeerHolder::kOther;
  if (!candidates.empty()) {
    if (s.uid != 0 && s.uid != ::geteuid()) {
      // A user that the program runs as and that is neither this process's nor root's: its
      // sockets are the program's (a process this one could look into anyway only as root).
      answer = PeerHolder::kProgram;
    } else {
      for (const auto& pid : candidates) {
        Holds h = HoldsSocket(::dirfd(d), pid, s.inode);
        if (h == Holds::kYes) {
          answer = PeerHolder::kProgram;
          break;
        }
        if (h == Holds::kUnseen) answer = PeerHolder::kUnseen;
      }
    }
  }
  ::closedir(d);
  return answer;
}

}  // namespace

PeerHolder SocketPeerHeldBy(int fd, std::string_view program) {
  sockaddr_storage self{}, other{};
  socklen_t sl = sizeof self, ol = sizeof other;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &ol) != 0)
    return PeerHolder::kElsewhere;
  auto here = EndpointOf(self), there = EndpointOf(other);
  if (!here || !there) return PeerHolder::kElsewhere;  // not a TCP/IP connection
  // The peer's socket: its local end is the peer's address, its remote end ours. An IPv4 peer
  // of a dual-stack listener has an IPv4 socket; one of a dual-stack client an IPv6 one.
  LocalSocket s;
  Endpoint peer = Unmapped(*there), me = Unmapped(*here);
  Lookup found = FindSocket(peer, me, s);
  if (found == Lookup::kAbsent && peer.family != there->family)
    found = FindSocket(*there, *here, s);
  if (found == Lookup::kAbsent) {
    // A kernel without the TCP part of the socket table answers every lookup with "absent":
    // only when it finds this end of the connection does its answer say something.
    LocalSocket mine;
    if (FindSocket(me, peer, mine) == Lookup::kFound ||
        FindSocket(*here, *there, mine) == Lookup::kFound)
      return PeerHolder::kElsewhere;
    found = Lookup::kFailed;
  }
  if (found == Lookup::kFailed) {
    // The kernel did not tell: a loopback peer is on this machine for certain.
    return IsLoopback(peer) ? PeerHolder::kUnseen : PeerHolder::kElsewhere;
  }
  return HolderOf(s, program);
}

}  // namespace dodive::http
