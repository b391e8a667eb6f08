/*
 * Adapts the monitor's data to the evaluator's own view types: a snapshot is copied field by
 * field, and two factories wrap the live collector and handshake tracker in callables that read
 * them anew on each call.
 */
#include "alert/source.h"

#include "monitor/collector.h"
#include "monitor/error_trackers.h"
#include "monitor/snapshot.h"

namespace dodive::alert {

SnapshotView ViewOf(const monitor::Snapshot& s) {
  SnapshotView v;
  v.ReachedHAProxy = s.StatsRead;
  v.CPUPercent = s.System.CPU;
  v.RAMPercent = s.System.RAM;
  v.DiskPercent = s.System.Disk;
  for (const auto& b : s.Backends) {
    BackendView bv{b.Name, b.DisplayName, {}};
    for (const auto& srv : b.Servers) bv.ServerStatus.push_back(srv.Status);
    v.Backends.push_back(std::move(bv));
  }
  return v;
}

SnapshotSource FromCollector(const monitor::SnapshotSource& col) {
  // Captures the collector by reference. An empty result means there is no snapshot yet, which
  // differs from a snapshot whose StatsRead is false.
  return [&col]() -> std::optional<SnapshotView> {
    auto s = col.Latest();
    if (!s) return std::nullopt;
    return ViewOf(*s);
  };
}

HandshakeSource FromHandshakeTracker(monitor::HandshakeTracker& hs) {
  return [&hs](clock::TimePoint now) {
    std::vector<HandshakeView> out;
    for (const auto& h : hs.Snapshot(now))
      out.push_back({h.IP, h.PerMinute, static_cast<int64_t>(h.Count),
                     static_cast<int64_t>(h.Total), h.LastSeen, h.Frontend});
    return out;
  };
}

}  // namespace dodive::alert
