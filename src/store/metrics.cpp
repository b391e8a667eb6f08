#include "store/metrics.h"

#include <nlohmann/json.hpp>

#include "store/detail/records.h"
#include "textfmt/textfmt.h"

namespace dodive::store {

namespace {

constexpr const char* kInsertSample =
    "INSERT INTO backend_health_history (proxy_name, state, up_count, total_count, recorded_at) "
    "VALUES (?, ?, ?, ?, ?)";

Args SampleArgs(const BackendHealthSample& s) {
  auto at = s.RecordedAt == clock::TimePoint{} ? clock::Now() : s.RecordedAt;
  return {s.ProxyName, s.State, s.UpCount, s.TotalCount, detail::Plain(at)};
}

constexpr const char* kMetricColumns =
    "id, connections, bytes_in, bytes_out, requests_per_sec, cpu_usage, ram_usage, disk_usage, "
    "created_at";

PerformanceMetric ScanMetric(const Row& r) {
  PerformanceMetric m;
  m.ID = r.Int(0);
  m.Connections = r.Int(1);
  m.BytesIn = r.Int(2);
  m.BytesOut = r.Int(3);
  m.RequestsPerSec = r.Int(4);
  m.CPUUsage = r.Real(5);
  m.RAMUsage = r.Real(6);
  m.DiskUsage = r.Real(7);
  m.CreatedAt = detail::TimeAt(r, 8);
  return m;
}

}  // namespace

void to_json(nlohmann::json& j, const BackendHealthSample& s) {
  j = nlohmann::json{{"proxy", s.ProxyName},
                     {"state", s.State},
                     {"up", s.UpCount},
                     {"total", s.TotalCount},
                     {"recorded_at", detail::JsonTime(s.RecordedAt)}};
}

void to_json(nlohmann::json& j, const PerformanceMetric& m) {
  j = nlohmann::json{{"id", m.ID},
                     {"connections", m.Connections},
                     {"bytes_in", m.BytesIn},
                     {"bytes_out", m.BytesOut},
                     {"requests_per_sec", m.RequestsPerSec},
                     {"cpu_usage", m.CPUUsage},
                     {"ram_usage", m.RAMUsage},
                     {"disk_usage", m.DiskUsage},
                     {"created_at", detail::JsonTime(m.CreatedAt)}};
}

Status InsertHealthSample(DB& db, const BackendHealthSample& s) {
  return detail::ExecStatus(db.Exec(kInsertSample, SampleArgs(s)));
}

Status InsertHealthSamples(DB& db, const std::vector<BackendHealthSample>& samples) {
  if (samples.empty()) return {};
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  for (const auto& s : samples) {
    if (auto r = tx->Exec(kInsertSample, SampleArgs(s)); !r) return std::unexpected(r.error());
  }
  return tx->Commit();
}

Result<std::vector<BackendHealthSample>> GetHealthHistory(DB& db, clock::TimePoint since) {
  return detail::QueryList<BackendHealthSample>(
      db,
      "SELECT proxy_name, state, up_count, total_count, recorded_at FROM backend_health_history "
      "WHERE recorded_at >= ? ORDER BY recorded_at, id",
      {detail::Plain(since)}, [](const Row& r) {
        return BackendHealthSample{r.Text(0), r.Text(1), r.Int(2), r.Int(3), detail::TimeAt(r, 4)};
      });
}

Status PruneHealthHistory(DB& db, clock::Duration age) {
  return detail::ExecStatus(
      db.Exec("DELETE FROM backend_health_history WHERE recorded_at < ?", {detail::CutOff(age)}));
}

Result<std::map<std::string, clock::TimePoint>> LastHealthyPerBackend(DB& db,
                                                                      clock::TimePoint since) {
  auto rows = db.Query(
      "SELECT proxy_name, MAX(recorded_at) FROM backend_health_history "
      "WHERE (state IN ('healthy', 'degraded') OR (state = 'maint' AND up_count > 0)) "
      "AND recorded_at >= ? GROUP BY proxy_name",
      {detail::Plain(since)});
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, clock::TimePoint> out;
  for (const auto& r : *rows) {
    if (auto t = textfmt::ParseDBTime(r.Text(1))) out[r.Text(0)] = *t;
  }
  return out;
}

Status InsertMetric(DB& db, const PerformanceMetric& m) {
  return detail::ExecStatus(db.Exec(
      "INSERT INTO performance_metrics (connections, bytes_in, bytes_out, requests_per_sec, "
      "cpu_usage, ram_usage, disk_usage) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {m.Connections, m.BytesIn, m.BytesOut, m.RequestsPerSec, m.CPUUsage, m.RAMUsage,
       m.DiskUsage}));
}

Result<std::vector<PerformanceMetric>> GetMetrics(DB& db, clock::TimePoint since, int count) {
  if (count > 0) {
    return detail::QueryList<PerformanceMetric>(
        db,
        std::string("SELECT * FROM (SELECT ") + kMetricColumns +
            " FROM performance_metrics ORDER BY created_at DESC, id DESC LIMIT ?) "
            "ORDER BY created_at, id",
        {count}, ScanMetric);
  }
  return detail::QueryList<PerformanceMetric>(
      db,
      std::string("SELECT ") + kMetricColumns +
          " FROM performance_metrics WHERE created_at >= ? ORDER BY created_at, id",
      {detail::Plain(since)}, ScanMetric);
}

Status PruneOldMetrics(DB& db, clock::Duration age) {
  return detail::ExecStatus(
      db.Exec("DELETE FROM performance_metrics WHERE created_at < ?", {detail::CutOff(age)}));
}

}  // namespace dodive::store
