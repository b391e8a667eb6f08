// Prints three comparisons:
// - lines per second of the collector's read-and-parse path (64 KiB reads, every tracker
//   attached, one thread) over a generated 1 M-line file, beside `wc -l` and an awk pass
//   printing field 6 of the same file, and the share of reading, splitting and parsing alone;
//   then the same file once more against a store in which the file's 5,000 serials are
//   devices, so that the sightings are written (last seen, event, usage);
//   with `parse --rounds N` the first two passes, wc -l and awk run N times (fresh trackers each
//   round), every round is printed and then the best and the median of each, so that steps of
//   a few per cent can be told from the noise of a shared machine;
// - resident memory after 10 M lines with more keys than every cap, beside after 1 M;
// - one /ws/live frame with 10,000 devices in the store beside sqlite3 reading the device and
//   person tables.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/monitor/monitor.h"
#include "api/server.h"
#include "monitor/device_trackers.h"
#include "monitor/error_trackers.h"
#include "monitor/follow.h"
#include "monitor/geo_trackers.h"
#include "monitor/log_collector.h"
#include "monitor/logline.h"
#include "store/db.h"
#include "store/device_certs.h"
#include "testutil/testutil.h"

using namespace dodive;
using Clock = std::chrono::steady_clock;

namespace {

double secondsOf(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Lines of every kind the collector meets, with `keys` distinct addresses, backends, paths
// and serials.
void generate(const std::string& path, size_t lines, size_t keys) {
  std::ofstream out(path);
  std::mt19937_64 rng(42);
  std::string buf;
  for (size_t i = 0; i < lines; ++i) {
    uint64_t r = rng();
    size_t k = r % keys;
    std::string ip = fmt::format("10.{}.{}.{}", (k >> 16) & 255, (k >> 8) & 255, k & 255);
    std::string be = fmt::format("be_http_site{}", k % 400);
    int kind = static_cast<int>((r >> 32) % 20);
    const char* pre = "Dec 14 21:00:00 gw haproxy[4242]: ";
    if (kind == 0) {
      buf += fmt::format(
          "{}{}:4711 [14/Dec/2026:21:00:00.123] fe_http_all-443/1: SSL handshake "
          "failure\n",
          pre, ip);
    } else if (kind < 4) {
      buf += fmt::format(
          "{}{}:517 [14/Dec/2026:21:00:00.123] fe_httpcert_site{}~ {}/srv1 0/0/1/{}/13 200 512 - "
          "- ---- 1/1/0/0/0 0/0 {{{:016X}}} \"GET /api/v1/items/{} HTTP/1.1\" 300\n",
          pre, ip, k % 400, be, r % 900, 0xA0000000ull + k % 5000, k % 1000);
    } else {
      int status = kind < 6 ? 502 : kind < 8 ? 404 : 200;
      buf += fmt::format(
          "{}{}:517 [14/Dec/2026:21:00:00.123] fe_http_all-443~ {}/srv1 0/0/1/{}/13 {} 512 - - "
          "---- 1/1/0/0/0 0/0 \"GET /shop/item/{}?page={} HTTP/1.1\"\n",
          pre, ip, be, r % 900, status, k % 3000, r % 7);
    }
    if (buf.size() > (1 << 20)) {
      out << buf;
      buf.clear();
    }
  }
  out << buf;
}

struct Trackers {
  monitor::ConnTracker conns;
  monitor::LatencyTracker latency;
  monitor::RateTracker rates;
  monitor::ErrorTracker errors;
  monitor::HandshakeTracker handshakes{4096};
  monitor::DeviceSeenTracker seen;
  monitor::GeoTracker geo{nullptr, nullptr};
  monitor::BlocklistTracker blk{nullptr, nullptr};
  monitor::LogCollector collector{&conns, &latency, {{"/nonexistent"}}};
  explicit Trackers(store::DB* db) : seen(db) {
    collector.SetRateTracker(&rates);
    collector.SetErrorTracker(&errors);
    collector.SetHandshakeTracker(&handshakes);
    collector.SetDeviceSeenTracker(&seen);
    collector.SetGeoTracker(&geo);
    collector.SetBlocklistTracker(&blk);
  }
};

// The follower's read loop: 64 KiB reads, cut into lines by the follower's own splitter and
// handed on one read at a time.
size_t feedLines(const std::string& path, const monitor::LineSplitter::Lines& lines) {
  int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<char> buf(64 * 1024);
  monitor::LineSplitter split;
  size_t n = 0;
  const monitor::LineSplitter::Lines count = [&](std::span<const std::string_view> ls) {
    n += ls.size();
    lines(ls);
  };
  for (;;) {
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got <= 0) break;
    split.Feed(std::string_view(buf.data(), static_cast<size_t>(got)), count);
  }
  ::close(fd);
  return n;
}

size_t feed(const std::string& path, monitor::LogCollector& c) {
  return feedLines(path, [&c](std::span<const std::string_view> ls) { c.HandleLines(ls); });
}

// The same reads with the tag check and the request-line parse alone (no tracker).
size_t parseAlone(const std::string& path, size_t& requests) {
  return feedLines(path, [&requests](std::span<const std::string_view> ls) {
    for (std::string_view l : ls) {
      auto rec = monitor::haproxyRecord(l);
      monitor::LogView v;
      if (rec && monitor::parseRecordView(*rec, v)) ++requests;
    }
  });
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Round {
  double first = 0, second = 0, wc = 0, awk = 0;  // lines/s, lines/s, s, s
};

// Fresh trackers for each round: the first pass sees every key for the first time, the second
// pass the same file within the minute (devices already written).
Round runRound(const std::string& file, store::DB* db) {
  Round r;
  Trackers t(db);
  size_t lines = 0;
  double first = secondsOf([&] { lines = feed(file, t.collector); });
  r.first = static_cast<double>(lines) / first;
  double second = secondsOf([&] { lines = feed(file, t.collector); });
  r.second = static_cast<double>(lines) / second;
  r.wc = secondsOf([&] { (void)!std::system(("wc -l < '" + file + "' > /dev/null").c_str()); });
  r.awk = secondsOf(
      [&] { (void)!std::system(("awk '{print $6}' '" + file + "' > /dev/null").c_str()); });
  return r;
}

// Best (highest rate, shortest time) and median of one column of the rounds.
std::pair<double, double> bestAndMedian(const std::vector<Round>& rounds, double Round::*field,
                                        bool higherIsBetter) {
  std::vector<double> v;
  for (const Round& r : rounds) v.push_back(r.*field);
  std::sort(v.begin(), v.end());
  double best = higherIsBetter ? v.back() : v.front();
  size_t n = v.size();
  double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {best, median};
}

int runRounds(const std::string& file, store::DB* db, int n) {
  fmt::print("load average before: {}\n", loadAverage());
  std::vector<Round> rounds;
  for (int i = 0; i < n; ++i) {
    Round r = runRound(file, db);
    fmt::print(
        "round {}: first pass {:.0f} lines/s, second pass {:.0f} lines/s, wc -l {:.3f} s, awk "
        "{:.3f} s\n",
        i + 1, r.first, r.second, r.wc, r.awk);
    rounds.push_back(r);
  }
  auto [firstBest, firstMedian] = bestAndMedian(rounds, &Round::first, true);
  auto [secondBest, secondMedian] = bestAndMedian(rounds, &Round::second, true);
  auto [wcBest, wcMedian] = bestAndMedian(rounds, &Round::wc, false);
  auto [awkBest, awkMedian] = bestAndMedian(rounds, &Round::awk, false);
  fmt::print("load average after: {}\n", loadAverage());
  fmt::print(
      "read-and-parse, first pass of {} rounds: best {:.0f} lines/s, median {:.0f} lines/s "
      "(goal >= 2,000,000)\n",
      n, firstBest, firstMedian);
  fmt::print("read-and-parse, second pass: best {:.0f} lines/s, median {:.0f} lines/s\n",
             secondBest, secondMedian);
  fmt::print(
      "wc -l: best {:.3f} s, median {:.3f} s; awk field pass: best {:.3f} s, median {:.3f} "
      "s (the median awk pass takes {:.2f}x the time of the median first pass)\n",
      wcBest, wcMedian, awkBest, awkMedian, awkMedian * firstMedian / 1e6);
  return 0;
}

long rssKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace

// With the argument "parse" only the first comparison runs; "parse --rounds N" repeats its
// first two passes N times and prints the best and the median.
int main(int argc, char** argv) {
  const bool parseOnly = argc > 1 && std::string(argv[1]) == "parse";
  int rounds = 0;
  if (parseOnly && argc > 3 && std::string(argv[2]) == "--rounds") rounds = std::atoi(argv[3]);
  if (parseOnly && argc > 2 && rounds <= 0) {
    fmt::print(stderr, "usage: {} [parse [--rounds N]]\n", argv[0]);
    return 2;
  }
  testutil::TempDir tmp;
  auto db = store::DB::Open(tmp / "bench.db");
  if (!db) {
    fmt::print(stderr, "open db: {}\n", db.error().message);
    return 1;
  }
  std::string file = tmp / "haproxy.log";
  generate(file, 1'000'000, 50'000);
  if (rounds > 0) return runRounds(file, db->get(), rounds);

  Trackers t(db->get());
  size_t lines = 0;
  double ours = secondsOf([&] { lines = feed(file, t.collector); });
  double wc =
      secondsOf([&] { (void)!std::system(("wc -l < '" + file + "' > /dev/null").c_str()); });
  double awk = secondsOf(
      [&] { (void)!std::system(("awk '{print $6}' '" + file + "' > /dev/null").c_str()); });
  fmt::print("read-and-parse: {} lines in {:.3f} s = {:.0f} lines/s (goal >= 2,000,000)\n", lines,
             ours, lines / ours);
  fmt::print("wc -l: {:.3f} s ({:.2f}x ours), awk field pass: {:.3f} s ({:.2f}x ours)\n", wc,
             wc / ours, awk, awk / ours);
  // The same file again within the minute: every device was written once, its sightings now
  // stay pending (the steady state between two writes of a device).
  double again = secondsOf([&] { lines = feed(file, t.collector); });
  fmt::print("read-and-parse, devices already written this minute: {:.3f} s = {:.0f} lines/s\n",
             again, lines / again);

  size_t requests = 0;
  double alone = secondsOf([&] { lines = parseAlone(file, requests); });
  fmt::print(
      "of which reading, splitting and parsing alone (no tracker, {} request lines): {:.3f} s = "
      "{:.0f} lines/s\n",
      requests, alone, lines / alone);

  // The certificate-leg lines' serials as devices of a second store: every due sighting
  // now writes its device's last seen, event and usage.
  {
    auto kdb = store::DB::Open(tmp / "known.db");
    if (!kdb) {
      fmt::print(stderr, "open db: {}\n", kdb.error().message);
      return 1;
    }
    auto tx = (*kdb)->Begin();
    if (!tx) return 1;
    for (int i = 0; i < 5000; ++i) {
      auto st = tx->Exec(
          "INSERT INTO device_certs (label, platform, serial, fingerprint, cert_pem, not_after) "
          "VALUES (?, 'ios', ?, ?, '', '2030-01-01 00:00:00')",
          {fmt::format("Gerät {}", i), fmt::format("{:016X}", 0xA0000000ull + i),
           fmt::format("sha256:{:064x}", i + 100000)});
      if (!st) {
        fmt::print(stderr, "insert: {}\n", st.error().message);
        return 1;
      }
    }
    if (!tx->Commit()) return 1;
    Trackers k(kdb->get());
    double known = secondsOf([&] { lines = feed(file, k.collector); });
    auto events = (*kdb)->QueryRow("SELECT COUNT(*) FROM device_cert_events");
    fmt::print(
        "read-and-parse, the 5,000 serials stored devices: {:.3f} s = {:.0f} lines/s ({} device "
        "events written)\n",
        known, lines / known, events && *events ? (*events)->Int(0) : -1);
  }

  if (parseOnly) return 0;

  // Memory: 1 M lines, then 9 M more, with more keys than every cap.
  std::string big = tmp / "big.log";
  generate(big, 1'000'000, 200'000);
  Trackers m(db->get());
  feed(big, m.collector);
  long after1 = rssKB();
  for (int i = 0; i < 9; ++i) feed(big, m.collector);
  long after10 = rssKB();
  fmt::print("RSS after 1 M lines: {} KB, after 10 M: {} KB (difference {} KB)\n", after1, after10,
             after10 - after1);

  // One /ws/live frame with 10,000 devices.
  {
    auto tx = (*db)->Begin();
    if (!tx) return 1;
    for (int i = 0; i < 10000; ++i) {
      auto st = tx->Exec(
          "INSERT INTO device_certs (label, platform, serial, fingerprint, cert_pem, not_after) "
          "VALUES (?, 'ios', ?, ?, '', '2030-01-01 00:00:00')",
          {fmt::format("Gerät {}", i), fmt::format("{:016X}", 0xB0000000ull + i),
           fmt::format("sha256:{:064x}", i)});
      if (!st) {
        fmt::print(stderr, "insert: {}\n", st.error().message);
        return 1;
      }
    }
    if (!tx->Commit()) return 1;
  }
  monitor::RateTracker rates;
  auto now = clock::Now();
  for (int i = 0; i < 10000; ++i)
    rates.Add(fmt::format("{:016X}", 0xB0000000ull + i), "shop", 100, 200, now);
  api::Server::Options o;
  o.db = db->get();
  auto srv = api::Server::New(std::move(o));
  srv->SetRateTracker(&rates);
  std::string frame;
  double one = secondsOf([&] { frame = api::liveSnapshot(*srv, clock::Now()); });
  double sq = secondsOf([&] {
    (void)!std::system(("sqlite3 '" + (tmp / "bench.db") +
                        "' 'SELECT * FROM device_certs; SELECT * FROM persons;' > /dev/null")
                           .c_str());
  });
  fmt::print(
      "/ws/live frame ({} bytes, rates held for at most 4096 devices): {:.1f} ms beside "
      "sqlite3 reading the tables {:.1f} ms (ratio {:.2f})\n",
      frame.size(), one * 1000, sq * 1000, one / sq);
  srv->Stop();
  return 0;
}
