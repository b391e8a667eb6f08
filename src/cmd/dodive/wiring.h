// Services as start-up builds them, so tests build them the same way.
#pragma once

#include <memory>

namespace dodive::store {
class DB;
}
namespace dodive::monitor {
class SnapshotSource;
class HandshakeTracker;
}  // namespace dodive::monitor
namespace dodive::alert {
class Evaluator;
}

namespace dodive::app {

// The alert evaluator over every source its rules read: the collector's newest snapshot and the
// tracker of aborted TLS handshakes (both must outlive it). Not started yet.
std::unique_ptr<alert::Evaluator> NewAlertEvaluator(store::DB& db,
                                                    const monitor::SnapshotSource& col,
                                                    monitor::HandshakeTracker& handshakes);

}  // namespace dodive::app
