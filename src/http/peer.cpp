// Who holds the other end of a connection: the kernel's socket table (sock_diag) names the
// socket of a local peer with its owner and inode, and /proc names the processes that hold it.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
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

// Whether /proc shows the process of the entry `pid` to this one.
bool Shown(int proc, const std::string& pid) {
  int fd = ::openat(proc, (pid + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

enum class Holds { kYes, kNo, kUnseen };

// Whether the process of the /proc entry `pid` holds the socket `inode` among its descriptors.
Holds HoldsSocket(int proc, const std::string& pid, uint64_t inode) {
  int fds = ::openat(proc, (pid + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0)  // gone (or going), or not ours to see
    return errno == ENOENT || errno == ESRCH ? Holds::kNo : Holds::kUnseen;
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

// Whether the owner of the socket `s` is none of the users the asked processes run as, so that
// the socket is none of theirs although they cannot be seen.
bool OwnerIsNoneOf(const LocalSocket& s, const HolderUsers& users) {
  if (!users) return false;
  auto uids = users();
  return uids && std::find(uids->begin(), uids->end(), s.uid) == uids->end();
}

// Who among the processes `pids` holds the socket `s`.
PeerHolder HolderOf(const LocalSocket& s, const std::vector<int>& pids, const HolderUsers& users) {
  // No process holds it any more (closed, or in its last state): whose it was is not known.
  if (s.inode == 0) return PeerHolder::kUnseen;
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return PeerHolder::kUnseen;
  // The asked processes that run as the socket's owner: only they can have made it. One that
  // runs but that /proc does not show (mounted "hidepid") may be the owner too.
  std::vector<std::string> candidates;
  bool hidden = false;
  for (int pid : pids) {
    std::string p = std::to_string(pid);
    if (pid <= 0) continue;
    if (RunsAs(proc, p, s.uid))
      candidates.push_back(std::move(p));
    else if (!Shown(proc, p) && (::kill(pid, 0) == 0 || errno == EPERM))
      hidden = true;
  }
  // Processes hidden from this one run under another user: a socket of this process's own
  // user is none of theirs, nor one whose owner is none of the users they run as.
  if (candidates.empty() && hidden && s.uid != ::geteuid()) {
    ::close(proc);
    return OwnerIsNoneOf(s, users) ? PeerHolder::kOther : PeerHolder::kUnseen;
  }
  PeerHolder answer = PeerHolder::kOther;
  if (!candidates.empty()) {
    if (s.uid != 0 && s.uid != ::geteuid()) {
      // A user that an asked process runs as and that is neither this process's nor root's:
      // its sockets are theirs (a process this one could look into anyway only as root).
      answer = PeerHolder::kProgram;
    } else {
      for (const auto& pid : candidates) {
        Holds h = HoldsSocket(proc, pid, s.inode);
        if (h == Holds::kYes) {
          answer = PeerHolder::kProgram;
          break;
        }
        if (h == Holds::kUnseen) answer = PeerHolder::kUnseen;
      }
    }
  }
  ::close(proc);
  return answer;
}

// The same lookup as FindSocket in the kernel's table as /proc/net/tcp and /proc/net/tcp6
// show it, for where the socket table does not answer (a unit that allows no netlink socket,
// a sandbox): "sl local rem st tx:rx tr:when retrnsmt uid timeout inode", addresses as the
// words of the address in memory and ports in host order, in hexadecimal.
Lookup FindSocketInProc(const Endpoint& self, const Endpoint& other, LocalSocket& out) {
  const char* path = self.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  FILE* f = std::fopen(path, "re");
  if (!f) return Lookup::kFailed;
  const size_t words = self.family == AF_INET ? 1 : 4;
  auto endpointIs = [&](std::string_view text, const Endpoint& e) {
    size_t colon = text.find(':');
    if (colon != words * 8 || text.size() != colon + 5) return false;
    uint8_t addr[16] = {};
    for (size_t i = 0; i < words; ++i) {
      uint32_t w = 0;
      auto [p, ec] = std::from_chars(text.data() + i * 8, text.data() + i * 8 + 8, w, 16);
      if (ec != std::errc() || p != text.data() + i * 8 + 8) return false;
      std::memcpy(addr + i * 4, &w, 4);
    }
    uint16_t port = 0;
    auto [p, ec] = std::from_chars(text.data() + colon + 1, text.data() + text.size(), port, 16);
    if (ec != std::errc() || p != text.data() + text.size()) return false;
    return port == ntohs(e.port) && std::memcmp(addr, e.addr, words * 4) == 0;
  };
  Lookup result = Lookup::kAbsent;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    std::vector<std::string_view> fields;
    std::string_view rest(line);
    while (fields.size() < 10) {
      size_t b = rest.find_first_not_of(" \t\n");
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      size_t e = rest.find_first_of(" \t\n");
      fields.push_back(rest.substr(0, e));
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e);
    }
    if (fields.size() < 10 || !endpointIs(fields[1], self) || !endpointIs(fields[2], other))
      continue;
    LocalSocket found;
    auto [p1, e1] =
        std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), found.uid);
    auto [p2, e2] =
        std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), found.inode);
    if (e1 != std::errc() || e2 != std::errc()) {
      result = Lookup::kFailed;
      break;
    }
    out = found;
    result = Lookup::kFound;
    break;
  }
  std::fclose(f);
  return result;
}

using Finder = Lookup (*)(const Endpoint&, const Endpoint&, LocalSocket&);

// The peer's socket of the connection between `here` (this end) and `there`, looked up with
// `find`: found, absent (the peer is on another host), or not told.
Lookup PeerSocket(Finder find, const Endpoint& here, const Endpoint& there, LocalSocket& s) {
  // The peer's socket: its local end is the peer's address, its remote end ours. An IPv4 peer
  // of a dual-stack listener has an IPv4 socket; one of a dual-stack client an IPv6 one.
  Endpoint peer = Unmapped(there), me = Unmapped(here);
  Lookup found = find(peer, me, s);
  if (found == Lookup::kAbsent && peer.family != there.family) found = find(there, here, s);
  if (found != Lookup::kAbsent) return found;
  // A table without the TCP part answers every lookup with "absent": only when it finds this
  // end of the connection does its answer say something.
  LocalSocket mine;
  if (find(me, peer, mine) == Lookup::kFound || find(here, there, mine) == Lookup::kFound)
    return Lookup::kAbsent;
  return Lookup::kFailed;
}

}  // namespace

namespace {

PeerHolder HeldByOnce(int fd, const HolderPids& holders, const HolderUsers& users) {
  sockaddr_storage self{}, other{};
  socklen_t sl = sizeof self, ol = sizeof other;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &ol) != 0)
    return PeerHolder::kElsewhere;
  auto here = EndpointOf(self), there = EndpointOf(other);
  if (!here || !there) return PeerHolder::kElsewhere;  // not a TCP/IP connection
  LocalSocket s;
  Lookup found = PeerSocket(FindSocket, *here, *there, s);
  if (found == Lookup::kFailed) found = PeerSocket(FindSocketInProc, *here, *there, s);
  if (found == Lookup::kAbsent) return PeerHolder::kElsewhere;
  if (found == Lookup::kFailed) {
    // Nothing told: a loopback peer is on this machine for certain.
    return IsLoopback(Unmapped(*there)) ? PeerHolder::kUnseen : PeerHolder::kElsewhere;
  }
  auto pids = holders ? holders() : std::optional<std::vector<int>>(std::vector<int>{});
  if (!pids) return OwnerIsNoneOf(s, users) ? PeerHolder::kOther : PeerHolder::kUnseen;
  return HolderOf(s, *pids, users);
}

}  // namespace

PeerHolder SocketPeerHeldBy(int fd, const HolderPids& holders, const HolderUsers& users) {
  // "Not told" may be a passing state (a worker ending while its folder is read, a table read
  // while it changes): it is refused only when a fresh look tells no more.
  PeerHolder h = PeerHolder::kUnseen;
  for (int look = 0; look < 3 && h == PeerHolder::kUnseen; ++look)
    h = HeldByOnce(fd, holders, users);
  return h;
}

}  // namespace dodive::http
