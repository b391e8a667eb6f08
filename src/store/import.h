// A database from elsewhere taken in as data, row by row: a new database of this program's own
// schema receives the rows of the other one table by table, each row on its own, so that no
// index, trigger, view or row of the other database can refuse the whole or act in this
// process. A row that does not fit (a constraint, a row id out of bounds, the caller's own rule)
// is left out and named.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace dodive::store {

// The tables that hold sign-in state (sessions and the failed sign-ins of the rate limiter):
// never taken from another database. Everyone signs in again.
inline constexpr std::string_view kSignInTables[] = {"sessions", "login_attempts"};

// What a caller adds to the import's own checks.
struct ImportGate {
  // Called right after a row went into `table` of the new database (its row id `rowid`), inside
  // a savepoint of its own: an error leaves the row out, its message the refusal's text ("Zeile
  // in <table>: ..."). May change the row (and only it).
  std::function<Status(DB& fresh, std::string_view table, int64_t rowid)> row;
  // Called once every row of `table` is in: may remove rows, naming each through `refused`. An
  // error of its own (a read that fails) ends the import.
  std::function<Status(DB& fresh, std::string_view table,
                       const std::function<void(std::string)>& refused)>
      table_done;
};

struct ImportReport {
  int64_t rows_taken = 0;
  int64_t rows_left_out = 0;
};

// Makes `target` (which must not exist) a database of this program's own schema (its
// migrations) and takes into it the rows of `source`, read strictly as data (first checked as
// ValidateBackup checks a backup, through the same connection): opened read-only and immutable,
// with SQLite's defensive settings, no trusted schema, no triggers and no views; only
// real tables of this schema's names are read (no index used), only their plain columns that
// this schema has; the sign-in tables not at all. The tables are filled in the order their
// foreign keys need (`first` names tables that go before the others where they may, in that
// order); each row goes in on its own (INSERT OR ABORT, whatever the schema's conflict clauses
// say) and through `gate`; one that does not go in is left out and named through `refused` with
// its reason. The settings the migrations seed stay where the source has no row of their key or
// its row is left out. The AUTOINCREMENT counters are taken up to the source's (within
// kMaxRestoredRowID), so no id the source gave out is given again. Everything goes in as one
// transaction: on an error (not a refusal) nothing is left at `target`. Linear in the rows.
Result<ImportReport> ImportRows(const std::string& source, const std::string& target,
                                const std::vector<std::string>& first, const ImportGate& gate,
                                const std::function<void(std::string)>& refused);

}  // namespace dodive::store
