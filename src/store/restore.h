// Online restore: a database file from a backup replaces the live one while the process
// keeps running; the same validation decides whether a file is a usable backup.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "store/db.h"

namespace dodive::store {

// Checks that a file is a readable, intact database of this system whose schema is not newer
// than this program knows.
Status ValidateBackup(const std::string& path);
Status validateZervBackup(const std::string& path);

// How many pre-restore copies stay beside the database: a successful restore removes the
// oldest beyond these.
inline constexpr size_t kKeptSafetyCopies = 3;

// What a restore asks of the rows of the upload beyond the store's own checks (the values
// that reach HAProxy's configuration, the certificate files the rows name): run on the
// migrated upload, with the handle's key, before anything live is touched; an error refuses
// the restore with its message. The application's restore roads pass it.
using RowCheck = std::function<Status(DB& upload)>;

// The largest row id and AUTOINCREMENT counter a restore accepts (2^53: far beyond what any
// appliance inserts, and the largest integer a browser's numbers hold exactly). A counter at
// the top of the 64-bit range would make every later insert into its table fail.
inline constexpr int64_t kMaxRestoredRowID = int64_t{1} << 53;

// What a restore did beyond putting the backup in place, for the caller's record of it.
struct RestoreReport {
  // Rows of the live audit log the backup does not hold (written since it was made), carried
  // into the restored database.
  int64_t audit_rows_kept = 0;
};

// Validates the source, brings it to the newest schema and holds it against the schema this
// program makes (any difference refuses it), refuses row ids and AUTOINCREMENT counters above
// kMaxRestoredRowID and counters of tables that are not ours, checks that its sealed values
// open with the handle's key, runs `rows` (when given), keeps a compacted copy of the live database
// beside it
// ("<db>.pre-restore-<stamp>.bak", the newest kKeptSafetyCopies kept), carries the rows of the
// live audit log that the source does not hold into it (the log is the appliance's history,
// not its configuration), moves the source over the live file, migrates it and swaps the
// handle's pool. On failure the previous database is back in place.
Status RestoreFrom(DB& db, const std::string& source, const RowCheck& rows = {},
                   RestoreReport* report = nullptr);

// The checks RestoreFrom makes of `source` before it touches anything live (validation, schema,
// counters, sealed values when `box` is given, `rows`), without restoring: what a restore of it
// would refuse. `source` is migrated in place: pass a copy.
Status CheckUpload(const std::string& source, const std::shared_ptr<secret::Box>& box,
                   const RowCheck& rows = {});

// "VACUUM INTO" a new file that is created empty with mode 0600 first (SQLite itself would
// create it readable for everyone); a non-empty existing target is refused by SQLite.
Status VacuumInto(DB& db, const std::string& target);
Status VacuumInto(Conn& c, const std::string& target);

// The highest applied migration version; 0 when it cannot be read.
int64_t SchemaVersion(DB& db);

// How long a restore waits for connections in use before it gives up (tests shorten it).
void SetRestoreDrainTimeout(std::chrono::milliseconds d);

}  // namespace dodive::store
