// The "crowdsec-maintenance" task: every 10 seconds it follows the stored CrowdSec settings,
// polls the decision stream and keeps HAProxy's CrowdSec ACL in step: the file always, the
// running HAProxy first by a reload, afterwards by runtime add/del of the values that came or
// went. Failed polls back off (30 s doubling up to 5 minutes, 15 minutes for a refused key).
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"

namespace dodive::store {
class DB;
}
namespace dodive::haproxy {
class Manager;
}
namespace dodive::safe {
class StopSignal;
}

namespace dodive::crowdsec {

class Client;

// The wait after the n-th failure in a row (n >= 1).
std::chrono::seconds Backoff(int n, bool auth);

class Maintenance {
 public:
  Maintenance(store::DB& db, Client& client, haproxy::Manager& mgr);

  // One tick at `now`.
  void Tick(clock::TimePoint now);
  // Ticks every 10 seconds until the stop signal fires.
  void Run(const safe::StopSignal& stop);

  // For tests: the earliest next poll after a failure, and the values known to be in HAProxy.
  std::optional<clock::TimePoint> RetryAt() const { return retry_; }
  const std::optional<std::set<std::string>>& Applied() const { return applied_; }

 private:
  // Runtime commands for the difference; the values HAProxy holds afterwards.
  std::set<std::string> applyDelta(const std::set<std::string>& applied,
                                   const std::vector<std::string>& list);

  store::DB& db_;
  Client& client_;
  haproxy::Manager& mgr_;
  std::optional<std::set<std::string>> applied_;
  std::optional<clock::TimePoint> retry_;
  int failures_ = 0;
  std::string lastLogged_;
};

}  // namespace dodive::crowdsec
