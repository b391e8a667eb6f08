// Prints two figures:
// - one metrics sample (show stat + show info + parse + one JSON encoding) with 1,000 hosts of
//   two servers each, beside `echo "show stat" | socat stdio UNIX-CONNECT:sock` on the same
//   socket in the same run (goal: ratio <= 1.5);
// - the time to build the /metrics text for that sample.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "../netns.h"
#include "../timing.h"
#include "api/monitor/monitor.h"
#include "haproxy/haproxy_peer.h"
#include "haproxy/manager.h"
#include "monitor/collector.h"
#include "monitor/snapshot.h"
#include "testutil/testutil.h"

using namespace dodive;
using Clock = std::chrono::steady_clock;
using bench::ms;

// Starts HAProxy on a generated configuration, then runs three loops of 50 rounds each: the
// collector with the encoding, the socat command, and the metrics text for the collector's last
// snapshot. Each figure is a mean per round. The goal is only printed: a ratio above it leaves the
// exit code at 0.
int main() {
  if (!bench::EnterPrivateNetns()) {
    std::fprintf(stderr, "needs a private network namespace (run as root)\n");
    return 1;
  }
  testutil::TempDir tmp;
  std::string sock = tmp / "admin.sock";
  std::string cfg = "global\n  stats socket " + sock +
                    " level admin\n  maxconn 2000\n\ndefaults\n  mode http\n  timeout client 5s\n"
                    "  timeout server 5s\n  timeout connect 5s\n\nfrontend fe_http_0-0-0-0-8080\n"
                    "  bind 127.0.0.1:8080\n  default_backend be_http_host-0\n";
  // Host i gets ports 20000 + i and 30000 + i, so host 999 ends at 20999 and 30999 and the two
  // ranges never meet. No server line asks for health checks, so nothing has to listen there. Host
  // 0 must exist, because the frontend names it as its default backend.
  for (int i = 0; i < 1000; ++i) {
    cfg += fmt::format(
        "\nbackend be_http_host-{}\n  server s1 127.0.0.1:{}\n  server s2 127.0.0.1:{}\n", i,
        20000 + i, 30000 + i);
  }
  testutil::WriteFile(tmp / "haproxy.cfg", cfg);
  testutil::HAProxyPeer peer(tmp / "haproxy.cfg", tmp / "haproxy.pid", sock, tmp.str());
  if (!peer.Start()) {
    std::fprintf(stderr, "haproxy did not start:\n%s\n", peer.Log().c_str());
    return 1;
  }
  haproxy::Manager mgr(tmp / "haproxy.cfg", sock);
  monitor::Collector col(&mgr, nullptr, nullptr, monitor::MakeCadence(std::chrono::seconds(1), {}));

  const int rounds = 50;
  size_t bytes = 0;
  (void)col.Collect();  // warm up: the connection and the CPU base
  // The clock starts after the warm-up sample, which is therefore not part of the mean.
  auto t0 = Clock::now();
  monitor::SnapshotPtr last;
  for (int i = 0; i < rounds; ++i) {
    last = col.Collect();
    bytes += monitor::EncodeSnapshot(*last).size();
  }
  double ours = ms(Clock::now() - t0) / rounds;

  // Each round starts a shell and socat anew, so this figure includes their process starts, while
  // the sample above runs inside this process.
  std::string cmd = "echo 'show stat' | socat stdio UNIX-CONNECT:" + sock + " > /dev/null";
  auto t1 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    // The status of a shell pipeline is that of its last command, here socat.
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "socat failed\n");
      return 1;
    }
  }
  double socat = ms(Clock::now() - t1) / rounds;

  api::MetricsInput in;
  in.version = "bench";
  in.commit = "bench";
  in.snapshot = last;
  auto t2 = Clock::now();
  size_t textBytes = 0;
  for (int i = 0; i < rounds; ++i) textBytes += api::renderMetrics(in).size();
  double metrics = ms(Clock::now() - t2) / rounds;

  // The server count is not read from the sample but derived from the two servers written per
  // backend: 1,000 backends print 2,000.
  std::printf("backends %zu, servers %zu, JSON %zu bytes\n", last->Backends.size(),
              last->Backends.size() * 2, bytes / rounds);
  std::printf("one sample (show stat, show info, parse, JSON): %.2f ms\n", ours);
  std::printf("echo \"show stat\" | socat:                       %.2f ms\n", socat);
  std::printf("ratio sample / socat: %.2f (goal <= 1.5)\n", ours / socat);
  std::printf("/metrics text for that sample: %.2f ms (%zu bytes)\n", metrics, textBytes / rounds);
  return 0;
}
