/*
 * Each round of the loop waits for the stop signal or the next deadline, then runs Tick, which has
 * Collect build a snapshot, publishes it, hands it to the hub and on some rounds writes it to the
 * store. Two figures need a memory between samples: the CPU share uses a base kept for the whole
 * process, the request rate one kept in the collector, each behind its own mutex. An additional
 * call of Collect therefore moves both bases and shortens the span the next sample covers. The
 * sample counters have no lock and belong to the task that runs Tick.
 */
#include "monitor/collector.h"

#include <sys/statvfs.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "haproxy/manager.h"
#include "monitor/hub.h"
#include "store/metrics.h"
#include "textfmt/textfmt.h"

namespace dodive::monitor {

using namespace std::chrono_literals;

// All divisions round down. With 2 s and 5 s, persistEvery is 5 / 2 = 2, so a row is stored every
// 4 s, and pruneEvery is 3600 / 4 = 900 stored rows. Raising the store interval to at least the
// sample interval and the lower bound of 1 keep both counts usable as divisors in Tick.
Cadence MakeCadence(std::chrono::nanoseconds statsInterval, std::chrono::nanoseconds dbInterval) {
  Cadence c;
  c.interval = statsInterval > 0ns ? statsInterval : std::chrono::nanoseconds(1s);
  auto d = std::max(dbInterval, c.interval);
  c.persistEvery = std::max<int64_t>(1, d / c.interval);
  auto perPrune = c.interval * c.persistEvery;
  c.pruneEvery = std::max<int64_t>(1, std::chrono::nanoseconds(3600s) / perPrune);
  return c;
}

// From 100 to 107 requests in 2 s is 3.5 per second, which rounds to 4. The base moves even when
// the answer is 0, so after a counter restart the next call already measures from the new, lower
// total.
int64_t RequestRate::Next(int64_t total, clock::TimePoint t) {
  int64_t r = 0;
  if (haveBase_) {
    double dt = std::chrono::duration<double>(t - prevTime_).count();
    int64_t delta = total - prevTotal_;
    if (dt > 0 && delta >= 0) r = static_cast<int64_t>(std::floor(double(delta) / dt + 0.5));
  }
  prevTotal_ = total;
  prevTime_ = t;
  haveBase_ = true;
  return r;
}

double Round2(double x) {
  return std::round(x * 100) / 100;
}

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The whole field has to be digits: trailing characters, a sign or a number too large for 64 bits
// give 0.
uint64_t parseU64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return 0;
  return v;
}

// Blank-separated fields of one line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// One base for all callers of CPUPercent, read and replaced together under cpuMu.
std::mutex cpuMu;
bool cpuHaveBase = false;
uint64_t cpuPrevIdle = 0, cpuPrevTotal = 0;

}  // namespace

std::pair<uint64_t, uint64_t> ParseCPUStat(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // The blank after "cpu" selects the summary line and passes over "cpu0", "cpu1" and so on.
    if (!line.starts_with("cpu ")) continue;
    auto f = fields(line);
    uint64_t total = 0, idle = 0;
    for (size_t i = 1; i < f.size(); ++i) {
      uint64_t v = parseU64(f[i]);
      total += v;
      // Field 0 is the label, so field 4 is the idle time: "cpu 10 0 10 80" gives idle 80 and
      // total 100.
      if (i == 4) idle = v;
    }
    return {idle, total};
  }
  return {0, 0};
}

// The counters only grow from boot, so the share comes from their differences: idle going from 800
// to 950 while the total goes from 1000 to 1200 is 150 of 200 idle, hence 25 percent busy. Two
// calls with no counter movement between them give 0 rather than a division by zero.
double CPUPercent() {
  auto [idle, total] = ParseCPUStat(readFile("/proc/stat"));
  std::lock_guard l(cpuMu);
  if (!cpuHaveBase) {
    cpuHaveBase = true;
    cpuPrevIdle = idle;
    cpuPrevTotal = total;
    return 0;
  }
  uint64_t dIdle = idle - cpuPrevIdle, dTotal = total - cpuPrevTotal;
  cpuPrevIdle = idle;
  cpuPrevTotal = total;
  if (dTotal == 0) return 0;
  return (1.0 - double(dIdle) / double(dTotal)) * 100.0;
}

// Both figures carry the same unit, which cancels out: 16000 total with 4000 available is 75.
// Without a MemAvailable line nothing counts as available and the result is 100.
double RAMPercentFrom(std::string_view text) {
  std::map<std::string, uint64_t, std::less<>> kv;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    auto f = fields(line);
    if (f.size() < 2) continue;
    std::string_view key = f[0];
    if (key.ends_with(':')) key.remove_suffix(1);
    kv[std::string(key)] = parseU64(f[1]);
  }
  auto t = kv.find("MemTotal");
  if (t == kv.end() || t->second == 0) return 0;
  auto a = kv.find("MemAvailable");
  double avail = a == kv.end() ? 0 : double(a->second);
  return (double(t->second) - avail) / double(t->second) * 100.0;
}

double RAMPercent() {
  return RAMPercentFrom(readFile("/proc/meminfo"));
}

double DiskPercentFrom(uint64_t total, uint64_t freeBytes) {
  if (total == 0) return 0;
  return (double(total) - double(freeBytes)) / double(total) * 100.0;
}

double DiskPercent(const char* path) {
  struct statvfs st {};
  if (::statvfs(path, &st) != 0) return 0;
  // Block counts are in units of f_frsize; f_bsize stands in when that is 0. Because f_bavail
  // leaves out blocks reserved for root, reserved space counts as used.
  uint64_t bs = st.f_frsize ? st.f_frsize : st.f_bsize;
  return DiskPercentFrom(uint64_t(st.f_blocks) * bs, uint64_t(st.f_bavail) * bs);
}

Collector::Collector(haproxy::Manager* hap, store::DB* db, Hub* hub, Cadence cadence)
    : hap_(hap), db_(db), hub_(hub), cadence_(cadence) {}

Collector::~Collector() = default;

void Collector::Start() {
  // The task keeps a bare pointer to the collector, which must live until the loop has returned;
  // Stop only fires the signal and does not wait.
  safe::GoSupervised("metrics-collector", [this] { loop(); });
}

void Collector::Stop() {
  stop_.Fire();
}

SnapshotPtr Collector::Collect() {
  auto s = std::make_shared<Snapshot>();
  if (hap_) {
    if (auto st = hap_->GetFullStats()) {
      s->Stats = st->Aggregate;
      s->Frontends = std::move(st->Frontends);
      s->Backends = std::move(st->Backends);
      // Tells a real reading of zero from statistics that could not be read.
      s->StatsRead = true;
    }
    if (auto info = hap_->GetInfo()) s->Info = std::move(*info);
  }
  s->System.CPU = Round2(CPUPercent());
  s->System.RAM = Round2(RAMPercent());
  s->System.Disk = Round2(DiskPercent("/"));
  // One time serves the rate and both texts, so they describe the same moment.
  clock::TimePoint now = clock::Now();
  {
    std::lock_guard l(rateMu_);
    s->Stats.RequestsPerSec = rate_.Next(s->Stats.ReqTotal, now);
  }
  s->Time = textfmt::FormatLocal(now, "%H:%M:%S");
  s->TimeISO = textfmt::FormatRFC3339(now);
  return s;
}

SnapshotPtr Collector::Tick() {
  // At 1 s this is every 30th sample; above 30 s the quotient is 0 and becomes 1, since it is a
  // divisor below. The interval itself must be positive, which MakeCadence ensures.
  const int64_t resetEvery =
      std::max<int64_t>(1, std::chrono::nanoseconds(30s) / cadence_.interval);
  if (n_ > 0 && n_ % resetEvery == 0 && hap_) hap_->ResetSocket();
  SnapshotPtr s = Collect();
  // Published before the broadcast, so whoever reacts to the broadcast finds this sample or a
  // newer one in Latest.
  latest_.store(s);
  if (hub_) hub_->Broadcast(*s);
  ++n_;
  if (n_ % cadence_.persistEvery == 0 && db_) {
    store::PerformanceMetric m;
    m.Connections = s->Stats.Connections;
    m.BytesIn = s->Stats.BytesIn;
    m.BytesOut = s->Stats.BytesOut;
    m.RequestsPerSec = s->Stats.RequestsPerSec;
    m.CPUUsage = s->System.CPU;
    m.RAMUsage = s->System.RAM;
    m.DiskUsage = s->System.Disk;
    // Store failures leave the live stream untouched; nothing is retried.
    (void)store::InsertMetric(*db_, m);
    // Counts attempts, failed inserts included, so pruning keeps its rhythm.
    ++stored_;
    if (stored_ % cadence_.pruneEvery == 0)
      (void)store::PruneOldMetrics(*db_, std::chrono::hours(24 * 7));
  }
  return s;
}

// A supervised restart begins counting afresh. Deadlines advance by whole intervals, so the time a
// Tick takes does not add up as drift. With 1 s, if the Tick of second 10 ends at 12.5, the one
// due at 11 runs at once, the one due at 12 is dropped and the next is set for 13.5.
void Collector::loop() {
  n_ = 0;
  stored_ = 0;
  auto next = std::chrono::steady_clock::now() + cadence_.interval;
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        next - std::chrono::steady_clock::now());
    if (stop_.WaitFor(std::max(wait, std::chrono::milliseconds(0)))) return;
    next += cadence_.interval;
    // A late tick is dropped rather than caught up, as a ticker does.
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now + cadence_.interval;
    Tick();
  }
}

}  // namespace dodive::monitor
