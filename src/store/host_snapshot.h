// Every stored row of one proxy host, taken before a change so that the change can be taken
// back whole: the host record, its servers, its person and device grants and every other row
// that belongs to the host (found through the foreign keys on proxy_hosts, so a table added
// later is covered without a change here).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/sql.h"

namespace dodive::store {

class DB;

struct HostSnapshot {
  int64_t ID = 0;
  bool Existed = false;   // false: the host did not exist (a create is undone by deleting it)
  std::vector<Row> Host;  // the proxy_hosts row (one, or none)
  // Per dependent table: its name, the column that names the host, and the rows.
  struct Table {
    std::string Name;
    std::string Column;
    Rows Data;
  };
  std::vector<Table> Tables;
};

// Reads every row of host `id` (none when there is no such host).
Result<HostSnapshot> SnapshotProxyHost(DB& db, int64_t id);
// Puts the host back exactly as the snapshot holds it, in one transaction: a host that did not
// exist is deleted (its rows go with it), an existing or deleted one gets its record and every
// dependent row back under the same IDs.
Status RestoreProxyHost(DB& db, const HostSnapshot& snap);

}  // namespace dodive::store
