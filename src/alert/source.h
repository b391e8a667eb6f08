// The evaluator's view of the metrics collector's newest snapshot.
#pragma once

#include "alert/evaluator.h"

namespace dodive::monitor {
class SnapshotSource;
class HandshakeTracker;
struct Snapshot;
}  // namespace dodive::monitor

namespace dodive::alert {

SnapshotView ViewOf(const monitor::Snapshot& s);
// A snapshot source over the collector (which must outlive the evaluator).
SnapshotSource FromCollector(const monitor::SnapshotSource& col);
// A handshake source over the tracker of aborted TLS handshakes (which must outlive the
// evaluator).
HandshakeSource FromHandshakeTracker(monitor::HandshakeTracker& hs);

}  // namespace dodive::alert
