// The evaluator's view of the metrics collector's newest snapshot.
#pragma once

#include "alert/evaluator.h"

namespace dodive::monitor {
class SnapshotSource;
struct Snapshot;
}  // namespace dodive::monitor

namespace dodive::alert {

SnapshotView ViewOf(const monitor::Snapshot& s);
// A snapshot source over the collector (which must outlive the evaluator).
SnapshotSource FromCollector(const monitor::SnapshotSource& col);

}  // namespace dodive::alert
