// Start until READY with 1,000 stored hosts: the server process (every host location under a
// temporary root) beside a real HAProxy, timed from the spawn to its "READY=1" on a systemd
// notification socket of its own. The start applies the stored hosts to HAProxy, which runs
// HAProxy's own check of the file; that check is timed alone on the same file and taken out
// (goal: at most 300 ms without it).
//
// Needs haproxy and the right to create a network namespace; run by hand, not by CI:
//   build/bench/start/bench_start_ready [rounds]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../haproxy_root.h"
#include "../timing.h"
#include "exec/exec.h"
#include "haproxy/acl.h"
#include "paths/paths.h"
#include "store/db.h"
#include "store/proxy_hosts.h"
#include "store/users.h"
#include "testutil/server_process.h"
#include "testutil/testutil.h"

using namespace dodive;
using Clock = std::chrono::steady_clock;
using bench::median;
using bench::ms;

namespace {

// One server start: milliseconds from the spawn to READY=1, or -1. The process is stopped
// with SIGTERM afterwards.
double startOnce(const std::string& root, const std::string& dir,
                 const std::vector<std::string>& args) {
  auto t0 = Clock::now();
  testutil::ServerProcess server(dir, {.root = root, .args = args});
  double took = server.Await("READY=1", std::chrono::seconds(60)) ? ms(Clock::now() - t0) : -1;
  server.Stop(SIGTERM, std::chrono::seconds(20));
  if (took < 0 || std::getenv("BENCH_SHOW_LOG")) std::fprintf(stderr, "%s\n", server.Log().c_str());
  ::unlink(server.LogPath().c_str());
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int hosts = 1000;
  const auto env = bench::StartHAProxyRoot();
  if (!env) return 1;
  const testutil::TempDir& tmp = env->tmp;
  const std::string& root = env->root;
  const paths::Paths& p = env->p;
  {
    auto db = store::DB::Open(p.db_path);
    if (!db) return 1;
    // An administrator exists already, so the start hashes no password.
    store::User u;
    u.Username = "admin";
    u.Email = "admin@localhost";
    u.PasswordHash = "$2a$10$abcdefghijklmnopqrstuuXkO2E6bXcN1mGQf3bqAdx5K.1Th4vWq";
    u.Role = "admin";
    (void)store::CreateUser(**db, u);
    for (int i = 1; i <= hosts; ++i) {
      store::ProxyHost h;
      h.Name = "host" + std::to_string(i);
      h.Hostnames = {h.Name + ".bench.test"};
      h.ListenAddress = "127.0.0.1";
      h.ListenPort = 8088;
      (void)store::CreateProxyHost(**db, h);
      store::ProxyBackend b;
      b.Name = "app";
      b.Address = "127.0.0.1";
      b.Port = 9000 + i % 100;
      (void)store::ReplaceBackends(**db, h.ID, {b});
    }
    (*db)->Close();
  }
  const std::vector<std::string> args = testutil::ServerArgs(p, "127.0.0.1:0");

  // The first start deploys the stored hosts; the timed ones start beside a HAProxy that runs
  // them already, as after a restart of the service.
  if (startOnce(root, tmp.str(), args) < 0) return 1;
  std::vector<double> start, check;
  for (int r = 0; r < rounds; ++r) {
    double s = startOnce(root, tmp.str(), args);
    if (s < 0) return 1;
    start.push_back(s);
    auto c0 = Clock::now();
    auto chk = exec::Run({"haproxy", "-c", "-V", "-f", p.haproxy_cfg}, {});
    if (!chk || !chk->Ok()) {
      std::fprintf(stderr, "haproxy -c refused the deployed file\n");
      return 1;
    }
    check.push_back(ms(Clock::now() - c0));
  }
  double ms_start = median(start), ms_check = median(check);
  std::printf("%6s %12s %16s %20s\n", "hosts", "READY ms", "haproxy -c ms", "READY - check ms");
  std::printf("%6d %12.1f %16.1f %20.1f\n", hosts, ms_start, ms_check, ms_start - ms_check);
  std::printf("goal: READY - check <= 300 ms (medians of %d starts)\n", rounds);
  return 0;
}
