// The backend health recorder: every 30 s one sample per active proxy host with its backend's
// state ("healthy", "degraded", "down", "unknown" or "empty") and servers up/total, judged from
// the newest metrics snapshot only; samples older than the retention are pruned hourly.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "monitor/collector.h"
#include "safe/safe.h"
#include "store/metrics.h"
#include "store/proxy_hosts.h"

namespace dodive::monitor {

// The state of one host's backend from its configured server count and the snapshot's
// server rows under its backend name (nullptr: none listed).
store::BackendHealthSample JudgeBackend(const std::string& proxyName, size_t configured,
                                        const std::vector<haproxy::BackendServerStatus>* rows);

class HealthRecorder {
 public:
  HealthRecorder(const SnapshotSource* col, store::DB* db,
                 std::chrono::milliseconds interval = std::chrono::seconds(30),
                 std::chrono::hours retention = std::chrono::hours(24 * 7));
  // Runs the loop as the supervised task "health-recorder".
  void Start();
  void Stop();
  // One round; the samples written (empty when the round was skipped).
  std::vector<store::BackendHealthSample> RecordOnce();

 private:
  void loop();
  const SnapshotSource* col_;
  store::DB* db_;
  std::chrono::milliseconds interval_;
  std::chrono::hours retention_;
  safe::StopSignal stop_;
};

}  // namespace dodive::monitor
