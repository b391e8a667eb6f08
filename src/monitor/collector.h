// The metrics collector: samples HAProxy ("show stat", "show info") and the host (CPU, RAM,
// disk) every interval into one Snapshot, publishes it atomically (Latest), hands it to the
// hub of the live stream and stores every few samples as performance history.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "clock/clock.h"
#include "monitor/snapshot.h"
#include "safe/safe.h"

namespace dodive::haproxy {
class Manager;
}
namespace dodive::store {
class DB;
}

namespace dodive::monitor {

class Hub;

// The read side of the collector, for everyone who only needs the newest sample.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // The newest snapshot, or nullptr before the first sample; never blocks.
  virtual SnapshotPtr Latest() const = 0;
};

// The cadence derived from the two interval flags.
struct Cadence {
  std::chrono::nanoseconds interval{std::chrono::seconds(1)};
  int persistEvery = 1;  // every this-many-th sample is stored
  int pruneEvery = 1;    // old rows are pruned after every this-many-th stored sample
};
// interval <= 0 becomes 1 s; persistEvery = max(1, max(db, interval) / interval);
// pruneEvery = max(1, 3600 s / (interval * persistEvery)).
Cadence MakeCadence(std::chrono::nanoseconds statsInterval, std::chrono::nanoseconds dbInterval);

// The request rate between two samples: 0 for the first one and whenever the total went down
// or no time passed; otherwise the difference per second rounded to the nearest whole number.
class RequestRate {
 public:
  int64_t Next(int64_t total, clock::TimePoint t);

 private:
  bool haveBase_ = false;
  int64_t prevTotal_ = 0;
  clock::TimePoint prevTime_{};
};

// Host readers (exposed for tests). Percentages are rounded to two decimals.
double Round2(double x);
// The busy share of all processors since the previous call; 0 on the first call.
double CPUPercent();
// From the text of /proc/stat: (idle, total) of the "cpu " line; zeros when missing.
std::pair<uint64_t, uint64_t> ParseCPUStat(std::string_view procStat);
// From the text of /proc/meminfo: (MemTotal - MemAvailable) / MemTotal * 100; 0 without total.
double RAMPercentFrom(std::string_view meminfo);
double RAMPercent();
// (total - free) / total * 100, 0 when total is 0.
double DiskPercentFrom(uint64_t totalBytes, uint64_t freeBytes);
double DiskPercent(const char* path = "/");

class Collector : public SnapshotSource {
 public:
  Collector(haproxy::Manager* hap, store::DB* db, Hub* hub, Cadence cadence);
  ~Collector() override;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Runs the loop as the supervised task "metrics-collector".
  void Start();
  // Fires the stop signal; the loop ends at its next wait.
  void Stop();
  SnapshotPtr Latest() const override { return latest_.load(); }

  // One sample: HAProxy's statistics and process information (zero and null when HAProxy
  // does not answer), the host figures, the request rate and the two time texts.
  SnapshotPtr Collect();
  // One step of the loop: the periodic socket reset, a sample published through Latest and
  // handed to the hub, and every persistEvery-th sample stored (pruning now and then).
  SnapshotPtr Tick();
  const Cadence& cadence() const { return cadence_; }

 private:
  void loop();

  haproxy::Manager* hap_;
  store::DB* db_;
  Hub* hub_;
  Cadence cadence_;
  std::atomic<SnapshotPtr> latest_;
  safe::StopSignal stop_;
  std::mutex rateMu_;  // the rate base survives a restart of the loop
  RequestRate rate_;
  int64_t n_ = 0, stored_ = 0;  // samples taken and stored since the loop (re)started
};

}  // namespace dodive::monitor
