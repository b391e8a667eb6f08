// Test main for binaries that start real HAProxy processes: the whole binary runs in a network
// namespace of its own with only loopback up, so fixed ports never collide with other tests or
// with the machine.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

bool LoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Listing the tests (CTest's discovery at build time) needs no namespace.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) {
      testing::InitGoogleTest(&argc, argv);
      return RUN_ALL_TESTS();
    }
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr,
                 "unshare(CLONE_NEWNET): %s (these tests need a private network namespace)\n",
                 std::strerror(errno));
    return 1;
  }
  if (!LoopbackUp()) {
    std::fprintf(stderr, "bring up lo: %s\n", std::strerror(errno));
    return 1;
  }
  // The datagram queue of a Unix socket as on a host that systemd started (it raises the
  // kernel's 10 to 512 at boot): HAProxy drops a log line that finds rsyslog's queue full, so
  // with 10 a burst of lines on a busy machine loses some. Set before any socket here exists;
  // the value belongs to this namespace alone.
  if (FILE* f = std::fopen("/proc/sys/net/unix/max_dgram_qlen", "w")) {
    std::fputs("512\n", f);
    std::fclose(f);
  }
  // Tells helpers that this process may change its (own) loopback device.
  ::setenv("DODIVE_PRIVATE_NETNS", "1", 1);
#ifdef DODIVE_TEST_HOSTS
  // Binaries that talk to outside services by name get their own view of /etc/hosts (a private
  // mount namespace) in which those names point at stand-ins on loopback.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "private mount namespace: %s\n", std::strerror(errno));
    return 1;
  }
  std::string hosts = "/tmp/dodive-test-hosts-" + std::to_string(::getpid());
  if (FILE* f = std::fopen(hosts.c_str(), "w")) {
    std::fputs("127.0.0.1 localhost\n::1 localhost\n" DODIVE_TEST_HOSTS "\n", f);
    std::fclose(f);
  }
  bool bound = ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  int bind_errno = errno;
  ::unlink(hosts.c_str());  // the bind mount keeps the file alive
  if (!bound) {
    std::fprintf(stderr, "bind /etc/hosts: %s\n", std::strerror(bind_errno));
    return 1;
  }
#endif
#ifdef DODIVE_TEST_PRIVATE_ETC
  // Binaries that run the privileged host tools write /etc and /run as those tools do: here
  // into a copy-on-write layer over /etc and an empty /run of a private mount namespace, so the
  // machine's own files stay as they are.
  {
    const std::string scratch = "/run/dodive-test-etc";
    const std::string opts =
        "lowerdir=/etc,upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
    bool ok = ::unshare(CLONE_NEWNS) == 0 &&
              ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0 &&
              ::mkdir(scratch.c_str(), 0700) == 0 &&
              ::mkdir((scratch + "/upper").c_str(), 0755) == 0 &&
              ::mkdir((scratch + "/work").c_str(), 0755) == 0 &&
              ::mount("overlay", "/etc", "overlay", 0, opts.c_str()) == 0;
    if (!ok) {
      std::fprintf(stderr, "private /etc and /run: %s\n", std::strerror(errno));
      return 1;
    }
    ::setenv("DODIVE_PRIVATE_ETC", "1", 1);
  }
#endif
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
