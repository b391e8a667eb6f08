// Two time series: the backend health history (one sample per active host every pass of the
// health recorder) and the performance metrics of the metrics collector.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "clock/clock.h"
#include "store/db.h"

namespace dodive::store {

struct BackendHealthSample {
  std::string ProxyName;  // the host's HAProxy backend name
  // "healthy", "degraded", "down", "unknown", "empty" or "maint" (every server up or taken out
  // of service on purpose, at least one of them taken out: a planned maintenance; with no server
  // up it served nobody)
  std::string State;
  int64_t UpCount = 0;
  int64_t TotalCount = 0;
  clock::TimePoint RecordedAt{};  // zero: now
};

struct PerformanceMetric {
  int64_t ID = 0;
  int64_t Connections = 0;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t RequestsPerSec = 0;
  double CPUUsage = 0;
  double RAMUsage = 0;
  double DiskUsage = 0;
  clock::TimePoint CreatedAt{};
};

void to_json(nlohmann::json& j, const BackendHealthSample& s);
void to_json(nlohmann::json& j, const PerformanceMetric& m);

Status InsertHealthSample(DB& db, const BackendHealthSample& s);
// One transaction for the whole batch; an empty batch does nothing.
Status InsertHealthSamples(DB& db, const std::vector<BackendHealthSample>& samples);
// Every sample recorded at or after `since`, oldest first.
Result<std::vector<BackendHealthSample>> GetHealthHistory(DB& db, clock::TimePoint since);
Status PruneHealthHistory(DB& db, clock::Duration age);
// Per backend, the newest sample at or after `since` in which it served: "healthy", "degraded",
// or "maint" with a server up (a maintenance of some servers beside others that answer). A
// backend whose every server was in maintenance or drain served nobody.
Result<std::map<std::string, clock::TimePoint>> LastHealthyPerBackend(DB& db,
                                                                      clock::TimePoint since);

Status InsertMetric(DB& db, const PerformanceMetric& m);
// count > 0: the newest `count` rows; otherwise every row created at or after `since`.
// Oldest first either way.
Result<std::vector<PerformanceMetric>> GetMetrics(DB& db, clock::TimePoint since, int count);
Status PruneOldMetrics(DB& db, clock::Duration age);

}  // namespace dodive::store
