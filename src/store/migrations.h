// The schema: one fixed, ascending list of numbered migrations, applied by `migrate` every
// time the store is opened and after every online restore.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"
#include "store/sql.h"

namespace dodive::store {

struct Migration {
  int version;
  std::string name;
  std::string sql;
};

// The full list, versions 1 to 70 (54 and 58 are never used: development builds recorded
// them, and every version at or below the highest recorded one is skipped).
const std::vector<Migration>& Migrations();

// The placeholder administrator address that the ACME settings start with (seeded by
// migration 4 and used as the code default).
inline constexpr const char* kPlaceholderAdminEmail = "admin@dodive.invalid";

// The highest version in the list; backups of a newer schema are refused.
inline constexpr int highestMigrationVersion = 70;

// Brings the schema up to the newest migration.
Status migrate(DB& db);

// Applies one migration in its own transaction; statements failing because their column,
// table or index exists already are passed over.
Status applyMigration(DB& db, int version, std::string_view name, std::string_view sql);

// The statements of a migration text, split with SQLite's own tokenizer (string literals
// and comments may hold semicolons).
std::vector<std::string> splitSQLStatements(std::string_view text);

Result<bool> tableExists(DB& db, std::string_view name);
Result<bool> tableExists(Conn& c, std::string_view name);
// `table` is always a constant of the program.
Result<bool> columnExists(DB& db, std::string_view table, std::string_view column);
Result<bool> columnExists(Conn& c, std::string_view table, std::string_view column);

}  // namespace dodive::store
