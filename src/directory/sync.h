// The directory sync: makes the directory persons of the store follow the directory. Found
// users are created, adopted or updated; directory persons who left or were disabled lose
// their device certificates. A safety brake refuses a result that would retire an
// implausibly large share of the known persons unless an administrator forces it. Runs as
// the supervised task "ldap-sync" on the stored schedule, and on demand.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"
#include "directory/client.h"
#include "safe/safe.h"

namespace dodive::store {
class DB;
}

namespace dodive::directory {

struct Change {
  std::string Kind;  // created, adopted, updated, gone, disabled
  std::string Name;
  std::string Detail;
};

// The outcome of one run (the sync view of the endpoints is built from it).
struct SyncResult {
  clock::TimePoint StartedAt{};
  clock::Duration Duration{};
  int64_t Seen = 0;
  int64_t Created = 0, Updated = 0, Adopted = 0, Gone = 0, Disabled = 0;
  std::vector<Change> Changes;
  std::string Suspect;
  std::string Err;
  bool Applied() const { return Suspect.empty() && Err.empty(); }
};

inline constexpr const char* kBusyText =
    "ein Abgleich läuft bereits — sein Ergebnis erscheint gleich unter „Letzter Lauf“";

// The brake: a reason when the result looks implausible, else empty.
std::string suspicious(int64_t found, int64_t known, int64_t leaving);

class Syncer {
 public:
  using Resync = std::function<Status()>;
  // The search the runs use; tests and benchmarks may pass their own.
  using SearchFn = std::function<Result<std::vector<Entry>>(const Config&, Deadline)>;

  Syncer(store::DB& db, Resync resync, SearchFn search = nullptr);

  // Starts the supervised task "ldap-sync": first run 60 s after start, then by schedule.
  void Start();
  // Fires the stop signal (once).
  void Stop();
  // One run now unless one is in progress (then the busy answer, not stored).
  SyncResult RunNow(bool force);
  // A copy of the most recent run's result.
  SyncResult Last() const;

  // The first wait of the task (60 s in production).
  std::chrono::milliseconds firstWait{std::chrono::seconds(60)};

 private:
  void loop();
  SyncResult runOnce(bool force);
  SyncResult run(bool force);
  Status apply(const Config& cfg, const std::vector<Entry>& users, bool force, SyncResult& res,
               bool& changed);

  store::DB& db_;
  Resync resync_;
  SearchFn search_;
  safe::StopSignal stop_;
  std::once_flag stopOnce_;
  std::mutex runMu_;
  mutable std::mutex lastMu_;
  SyncResult last_;
  // A run changed persons and HAProxy has not taken it yet (also after a later error).
  std::atomic<bool> resyncPending_{false};
};

}  // namespace dodive::directory
