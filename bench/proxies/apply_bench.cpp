// Time of one apply (store write of a new host, gathering, render, check, deploy and the
// verified reload of a real HAProxy) with 1, 100 and 1,000 stored hosts, beside the time of
// "haproxy -c" alone on the configuration the apply deployed; printed as a ratio.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "api/apply.h"
#include "api/manager_control.h"
#include "exec/exec.h"
#include "haproxy/acl.h"
#include "haproxy/haproxy_peer.h"
#include "haproxy/manager.h"
#include "paths/paths.h"
#include "store/db.h"
#include "store/proxy_hosts.h"
#include "testutil/testutil.h"

using namespace dodive;
using Clock = std::chrono::steady_clock;

namespace {

bool loopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

void addHost(store::DB& db, int i) {
  store::ProxyHost h;
  h.Name = "host" + std::to_string(i);
  h.Hostnames = {h.Name + ".bench.test"};
  h.ListenAddress = "127.0.0.1";
  h.ListenPort = 8088;
  store::CreateProxyHost(db, h);
  store::ProxyBackend b;
  b.Name = "app";
  b.Address = "127.0.0.1";
  b.Port = 9000 + i % 100;
  store::ReplaceBackends(db, h.ID, {b});
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main() {
  if (::unshare(CLONE_NEWNET) != 0 || !loopbackUp()) {
    std::perror("network namespace");
    return 1;
  }
  std::printf("%8s %12s %12s %8s\n", "hosts", "apply ms", "haproxy -c ms", "ratio");
  for (int n : {1, 100, 1000}) {
    testutil::TempDir tmp;
    paths::Set(paths::Paths::UnderRoot(tmp.str()));
    const auto& p = paths::Get();
    std::filesystem::create_directories(p.haproxy_certs_dir);
    std::filesystem::create_directories(p.haproxy_run_dir);
    (void)haproxy::EnsureBannedACL();
    (void)haproxy::EnsureGeoBlockACL();
    (void)haproxy::EnsureACLFiles();
    testutil::WriteFile(p.haproxy_cfg, "global\n    stats socket " + p.haproxy_socket +
                                           " mode 660 level admin\n\ndefaults\n    mode http\n"
                                           "    timeout connect 5s\n    timeout client 30s\n"
                                           "    timeout server 30s\n");
    testutil::HAProxyPeer peer(p.haproxy_cfg, p.haproxy_master_pid, p.haproxy_socket, tmp.str());
    if (!peer.Start()) {
      std::fprintf(stderr, "haproxy did not start\n");
      return 1;
    }
    haproxy::Manager mgr(p.haproxy_cfg, p.haproxy_socket);
    auto control = api::NewManagerControl(mgr);
    auto db = store::DB::Open(tmp / "bench.db");
    if (!db) return 1;
    for (int i = 1; i < n; ++i) addHost(**db, i);
    api::Applier apply(**db, control.get(), {});
    if (!apply.syncHAProxy()) return 1;  // warm: the first deploy of the existing hosts

    auto t0 = Clock::now();
    addHost(**db, n);
    auto st = apply.syncHAProxy();
    auto t1 = Clock::now();
    if (!st) {
      std::fprintf(stderr, "apply: %s\n", st.error().message.c_str());
      return 1;
    }
    auto c0 = Clock::now();
    auto chk = exec::Run({"haproxy", "-c", "-q", "-f", p.haproxy_cfg}, {});
    auto c1 = Clock::now();
    (void)chk;
    std::printf("%8d %12.1f %12.1f %8.2f\n", n, ms(t1 - t0), ms(c1 - c0),
                ms(t1 - t0) / ms(c1 - c0));
    (*db)->Close();
    peer.Stop();
  }
  paths::Set(paths::Paths{});
  return 0;
}
