// For benches that start a real HAProxy: a private network namespace with its loopback up, so
// the bench's listeners and checks stay off the host's network.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace dodive::bench {

// Moves the process into a new network namespace and brings its loopback up; false when either
// fails. Needs root, unless `viaUserNamespace` lets an unprivileged run make a user namespace
// first.
inline bool EnterPrivateNetns(bool viaUserNamespace = false) {
  if (::unshare(CLONE_NEWNET) != 0 &&
      (!viaUserNamespace || ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0))
    return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace dodive::bench
