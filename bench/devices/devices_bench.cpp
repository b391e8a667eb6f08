// The device list answer (GET /api/devices: every device view with status, host names and the
// host options, encoded as JSON) at 10,000 devices on 200 hosts, beside the two store reads it
// is built from (ListDeviceCerts + ListProxyHosts) alone; printed as a ratio.
#include <chrono>
#include <cstdio>

#include "api/devices/devices.h"
#include "api/devices/internal.h"
#include "deviceca/ca.h"
#include "http/http.h"
#include "paths/paths.h"
#include "store/db.h"
#include "store/device_certs.h"
#include "store/proxy_hosts.h"
#include "testutil/testutil.h"

using namespace dodive;
using Clock = std::chrono::steady_clock;

int main() {
  testutil::TempDir tmp;
  paths::Set(paths::Paths::UnderRoot(tmp.str()));
  (void)deviceca::Ensure("");
  auto opened = store::DB::Open(tmp / "bench.db");
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 1;
  }
  auto& db = **opened;
  constexpr int kHosts = 200, kDevices = 10000;
  {
    // One transaction holds the 200 hosts, 10,000 devices and 30,000 links. Outside it each insert
    // would commit by itself, and filling the database would take far longer than the measurement.
    auto tx = db.Begin();
    for (int i = 0; i < kHosts; ++i) {
      (void)tx->Exec(
          "INSERT INTO proxy_hosts (name, hostnames, device_cert_access) VALUES (?, ?, 1)",
          {"host" + std::to_string(i), "[\"host" + std::to_string(i) + ".bench.test\"]"});
    }
    // Taken once so that all expiry times share one base: device 0 expires now, device 399 in 399
    // days, and device 400 starts again at now.
    auto now = clock::Now();
    for (int i = 0; i < kDevices; ++i) {
      char serial[40];
      // A 4 and 31 hex digits make 32 characters, which fit the buffer with the terminating zero.
      // Device 255 gets a 4, 29 zeros and FF, so serials differ from device to device.
      std::snprintf(serial, sizeof serial, "4%031X", i);
      (void)tx->Exec(
          "INSERT INTO device_certs (label, platform, serial, fingerprint, cert_pem, not_after, "
          "eas_email) VALUES (?, 'ios', ?, 'sha256:00', '', ?, 'user@example.org')",
          {"Gerät " + std::to_string(i), std::string(serial),
           now + std::chrono::hours(24 * (i % 400))});
      // Device 0 is linked to hosts 1, 14 and 27. The steps of 13 and 26 are not multiples of 200,
      // so the three hosts of a device are distinct. The ids assume rows numbered from 1 in insert
      // order.
      for (int k = 0; k < 3; ++k) {
        (void)tx->Exec("INSERT OR IGNORE INTO device_hosts VALUES (?, ?)",
                       {int64_t(i + 1), int64_t((i * 7 + k * 13) % kHosts + 1)});
      }
    }
    (void)tx->Commit();
  }
  // Returns the fastest of five runs in milliseconds, which leaves out slower runs such as a first
  // one with cold caches.
  auto time = [](auto&& fn) {
    double best = 1e18;
    for (int rep = 0; rep < 5; ++rep) {
      auto t0 = Clock::now();
      fn();
      best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
  };
  // Sums up what both measurements produce, so that the results are used and the exit code can
  // tell whether anything came back.
  size_t bytes = 0;
  double reads = time([&] {
    auto d = store::ListDeviceCerts(db);
    auto h = store::ListProxyHosts(db);
    bytes += d->size() + h->size();
  });
  // Views and options are read anew in each run, which is why they can be moved into the answer.
  // The time covers reading, building and encoding.
  double answer = time([&] {
    auto views = api::deviceViews(db, true);
    auto hosts = api::deviceHostOptions(db);
    api::Response w;
    api::devices::writeOrdered(
        w, {{"devices", std::move(*views)}, {"hosts", std::move(*hosts)}, {"external", false}});
    bytes += w.body.size();
  });
  std::printf("%8s %8s %14s %14s %8s\n", "devices", "hosts", "reads ms", "answer ms", "ratio");
  std::printf("%8d %8d %14.1f %14.1f %8.2f\n", kDevices, kHosts, reads, answer, answer / reads);
  // Exits with 1 when neither the reads nor the answer produced anything, otherwise with 0.
  return bytes == 0;
}
