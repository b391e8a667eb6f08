// The integrity probes and the recovery that DB::Open uses.
#pragma once

#include <string>

#include "base/error.h"
#include "store/sql.h"

namespace dodive::store {

// Connections of the store's pool: as many as the web listener has workers for reading
// requests, so that a signed-in page's session check never waits for a connection.
inline constexpr int kPoolConnections = 16;

// "PRAGMA quick_check(1)" on one connection of the pool; an answer other than "ok" is the
// error "quick_check: <answer>" of kind kErrCorrupt.
Status quickCheck(Pool& pool);
// The same on another database file, opened read-only and immutable.
Status quickCheckFile(const std::string& path);
// Copies the newest usable snapshot from "backups/db-*/<name>" over the database; returns the
// snapshot's path.
Result<std::string> recoverFromBackup(const std::string& path);

}  // namespace dodive::store
