#include "alert/source.h"

#include "monitor/collector.h"
#include "monitor/snapshot.h"

namespace dodive::alert {

SnapshotView ViewOf(const monitor::Snapshot& s) {
  SnapshotView v;
  v.ReachedHAProxy = s.Info.Pid != 0;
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
  return [&col]() -> std::optional<SnapshotView> {
    auto s = col.Latest();
    if (!s) return std::nullopt;
    return ViewOf(*s);
  };
}

}  // namespace dodive::alert
