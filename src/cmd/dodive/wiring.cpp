#include "cmd/dodive/wiring.h"

#include "alert/evaluator.h"
#include "alert/source.h"

namespace dodive::app {

std::unique_ptr<alert::Evaluator> NewAlertEvaluator(store::DB& db,
                                                    const monitor::SnapshotSource& col,
                                                    monitor::HandshakeTracker& handshakes) {
  auto e = std::make_unique<alert::Evaluator>(db, alert::FromCollector(col));
  e->SetHandshakeSource(alert::FromHandshakeTracker(handshakes));
  return e;
}

}  // namespace dodive::app
