/*
 * Copies a proxy host and the rows that refer to it into memory and can write them back later.
 * Each direction runs in one transaction, so the copy shows a single state of the database and a
 * restore takes effect as a whole at its commit. Names of tables and columns come from the schema
 * at run time and are quoted as identifiers, while values are bound as parameters.
 */
#include "store/host_snapshot.h"

#include <fmt/format.h>

#include "store/db.h"

namespace dodive::store {
namespace {

std::string Quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

Args ArgsOf(const Row& row) {
  Args args;
  for (const auto& v : row.Values()) {
    std::visit([&](const auto& x) { args.emplace_back(x); }, v);
  }
  return args;
}

Status InsertRow(Tx& tx, const std::string& table, const Row& row) {
  std::string cols, marks;
  for (const auto& n : row.Names()) {
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += Quoted(n);
    marks += "?";
  }
  auto r = tx.Exec(fmt::format("INSERT INTO {} ({}) VALUES ({})", Quoted(table), cols, marks),
                   ArgsOf(row));
  if (!r) return std::unexpected(r.error());
  return Ok();
}

}  // namespace

Result<HostSnapshot> SnapshotProxyHost(DB& db, int64_t id) {
  auto tx = db.Begin(false);
  if (!tx) return std::unexpected(tx.error());
  HostSnapshot snap;
  snap.ID = id;
  auto host = tx->Query("SELECT * FROM proxy_hosts WHERE id = ?", {id});
  if (!host) return std::unexpected(host.error());
  snap.Existed = !host->empty();
  snap.Host = std::move(*host);
  if (!snap.Existed) return snap;
  // Lists each foreign key that points straight at proxy_hosts. The quotes around from and table
  // are needed because both are SQL keywords.
  auto deps = tx->Query(
      "SELECT m.name AS tbl, f.\"from\" AS col FROM sqlite_master m "
      "JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table' "
      "AND f.\"table\" = 'proxy_hosts' ORDER BY m.name");
  if (!deps) return std::unexpected(deps.error());
  for (const auto& d : *deps) {
    HostSnapshot::Table t{d.Text("tbl"), d.Text("col"), {}};
    auto rows = tx->Query(
        fmt::format("SELECT * FROM {} WHERE {} = ?", Quoted(t.Name), Quoted(t.Column)), {id});
    if (!rows) return std::unexpected(rows.error());
    t.Data = std::move(*rows);
    snap.Tables.push_back(std::move(t));
  }
  return snap;
}

Status RestoreProxyHost(DB& db, const HostSnapshot& snap) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  // Undoes a create. Host is empty in this case, so the call of front() below must not be reached.
  if (!snap.Existed) {
    auto r = tx->Exec("DELETE FROM proxy_hosts WHERE id = ?", {snap.ID});
    if (!r) return std::unexpected(r.error());
    return tx->Commit();
  }
  const Row& host = snap.Host.front();
  auto present = tx->QueryRow("SELECT 1 FROM proxy_hosts WHERE id = ?", {snap.ID});
  if (!present) return std::unexpected(present.error());
  if (*present) {
    // Updated in place: deleting and inserting the record would take rows with it that the
    // snapshot does not need to hold.
    std::string set;
    for (const auto& n : host.Names()) {
      if (!set.empty()) set += ", ";
      set += Quoted(n) + " = ?";
    }
    // The values follow the order of the names in the SET list, and the id comes last for the
    // WHERE clause.
    Args args = ArgsOf(host);
    args.emplace_back(snap.ID);
    auto r = tx->Exec(fmt::format("UPDATE proxy_hosts SET {} WHERE id = ?", set), args);
    if (!r) return std::unexpected(r.error());
  } else {
    DODIVE_TRY(InsertRow(*tx, "proxy_hosts", host));
  }
  // Runs after the host record is in place, since the rows refer to it. Deleting first removes
  // rows added since the snapshot and frees the ids of the old ones, which would otherwise collide
  // on insert.
  for (const auto& t : snap.Tables) {
    auto r = tx->Exec(fmt::format("DELETE FROM {} WHERE {} = ?", Quoted(t.Name), Quoted(t.Column)),
                      {snap.ID});
    if (!r) return std::unexpected(r.error());
    for (const auto& row : t.Data) DODIVE_TRY(InsertRow(*tx, t.Name, row));
  }
  return tx->Commit();
}

}  // namespace dodive::store
