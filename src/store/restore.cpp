#include "store/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "log/log.h"
#include "store/files.h"
#include "store/migrations.h"
#include "store/open.h"
#include "textfmt/textfmt.h"

namespace dodive::store {

namespace {
std::mutex g_restore_mu;
std::atomic<int64_t> g_drain_ms{10000};
}  // namespace

void SetRestoreDrainTimeout(std::chrono::milliseconds d) {
  g_drain_ms = d.count();
}

Status validateZervBackup(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errf("öffnen: open {}: {}", path, std::strerror(errno));
  char hdr[16];
  size_t got = 0;
  while (got < sizeof hdr) {
    ssize_t n = ::read(fd, hdr + got, sizeof hdr - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Errf("header lesen: read {}: {}", path, std::strerror(e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got < sizeof hdr) return Err("header lesen: unexpected EOF");
  if (std::string_view(hdr, 15) != "SQLite format 3") return Err("keine SQLite-Datei");

  auto c = OpenConn(path, /*read_only_probe=*/true);
  if (!c) return Wrapped(c.error(), "probe-öffnen");
  auto q = (*c)->QueryRow("PRAGMA quick_check");
  if (!q) return Wrapped(q.error(), "integritäts-probe");
  std::string answer = *q ? (*q)->Text(0) : "";
  if (answer != "ok") return Errf("backup ist beschädigt (quick_check: {})", answer);
  auto users = tableExists(**c, "users");
  if (!users) return Wrapped(users.error(), "schema-probe");
  if (!*users) return Err("kein DODI-VE backup (users-tabelle fehlt)");
  auto v = (*c)->QueryRow("SELECT MAX(version) FROM schema_migrations");
  if (v && *v && !(*v)->IsNull(0)) {
    int64_t ver = (*v)->Int(0);
    if (ver > highestMigrationVersion) {
      return Errf(
          "backup verwendet schema v{}, dieses binary kennt nur bis v{} — bitte erst dodi-ve "
          "aktualisieren",
          ver, highestMigrationVersion);
    }
  }
  return {};
}

Status ValidateBackup(const std::string& path) {
  return validateZervBackup(path);
}

int64_t SchemaVersion(DB& db) {
  auto r = db.QueryRow("SELECT COALESCE(MAX(version),0) FROM schema_migrations");
  if (!r || !*r) return 0;
  return (*r)->Int(0);
}

Status VacuumInto(Conn& c, const std::string& target) {
  if (auto f = EnsurePrivateFile(target); !f) return f;
  auto r = c.Exec("VACUUM INTO ?", {target});
  if (!r) return std::unexpected(r.error());
  return {};
}

Status VacuumInto(DB& db, const std::string& target) {
  auto c = db.Conn()->Acquire();
  if (!c) return std::unexpected(c.error());
  return VacuumInto(**c, target);
}

namespace {

// The shape of a schema as the program relies on it: every table with its columns (name,
// declared type, NOT NULL, default, key position) and foreign keys, and every index (its
// table, uniqueness, where it comes from, whether it is partial, and its columns). SQLite's
// own tables are left out.
struct SchemaShape {
  std::map<std::string, std::map<std::string, std::string>> columns;  // table -> column -> def
  std::map<std::string, std::string> foreign_keys;                    // table -> keys
  std::map<std::string, std::string> indexes;                         // name -> definition
};

std::string Quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

Result<SchemaShape> ReadShape(Conn& c) {
  SchemaShape shape;
  auto tables = c.Query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
      "ESCAPE '\\' ORDER BY name");
  if (!tables) return std::unexpected(tables.error());
  for (const auto& t : *tables) {
    std::string table = t.Text(0);
    auto& cols = shape.columns[textfmt::AsciiLower(table)];
    auto info = c.Query("PRAGMA table_info(" + Quoted(table) + ")");
    if (!info) return std::unexpected(info.error());
    for (const auto& col : *info) {
      cols[textfmt::AsciiLower(col.Text("name"))] =
          fmt::format("type {} notnull {} default {} pk {}", textfmt::AsciiLower(col.Text("type")),
                      col.Int("notnull"), col.IsNull("dflt_value") ? "-" : col.Text("dflt_value"),
                      col.Int("pk"));
    }
    auto fks = c.Query("PRAGMA foreign_key_list(" + Quoted(table) + ")");
    if (!fks) return std::unexpected(fks.error());
    std::string keys;
    for (const auto& k : *fks) {
      keys +=
          fmt::format("{} -> {}({}) on delete {} on update {}; ",
                      textfmt::AsciiLower(k.Text("from")), textfmt::AsciiLower(k.Text("table")),
                      textfmt::AsciiLower(k.Text("to")), k.Text("on_delete"), k.Text("on_update"));
    }
    shape.foreign_keys[textfmt::AsciiLower(table)] = keys;
    auto idx = c.Query("PRAGMA index_list(" + Quoted(table) + ")");
    if (!idx) return std::unexpected(idx.error());
    for (const auto& i : *idx) {
      std::string name = i.Text("name");
      auto cols_of = c.Query("PRAGMA index_info(" + Quoted(name) + ")");
      if (!cols_of) return std::unexpected(cols_of.error());
      std::string on;
      for (const auto& ic : *cols_of) on += textfmt::AsciiLower(ic.Text("name")) + ",";
      shape.indexes[textfmt::AsciiLower(name)] =
          fmt::format("on {} ({}) unique {} origin {} partial {}", textfmt::AsciiLower(table), on,
                      i.Int("unique"), i.Text("origin"), i.Int("partial"));
    }
  }
  return shape;
}

// The shape of the schema this program makes: a new database migrated to the newest version
// in a scratch file beside `near`. Made once per process.
Result<SchemaShape> OwnShape(const std::string& near) {
  static std::mutex mu;
  static std::optional<SchemaShape> made;
  std::lock_guard l(mu);
  if (made) return *made;
  std::string scratch = near + ".schema-ref";
  auto drop = [&] {
    ::unlink(scratch.c_str());
    RemoveWalShm(scratch);
  };
  drop();
  auto pool = Pool::Make(scratch, 1);
  Result<SchemaShape> shape = [&]() -> Result<SchemaShape> {
    DB ref(scratch, pool);
    if (auto m = migrate(ref); !m) return std::unexpected(m.error());
    auto c = pool->Acquire();
    if (!c) return std::unexpected(c.error());
    return ReadShape(**c);
  }();
  pool->Close();
  drop();
  if (shape) made = *shape;
  return shape;
}

// Every difference between the upload's shape and ours, as the German reason of the refusal.
// A table that is not ours is refused too: nothing of this program keeps it, and a later
// version's migration that creates a table of the same name would take it over unseen.
Status CompareShape(const SchemaShape& got, const SchemaShape& want) {
  for (const auto& [table, cols] : want.columns) {
    auto it = got.columns.find(table);
    if (it == got.columns.end()) return Errf("tabelle {} fehlt", table);
    for (const auto& [col, def] : cols) {
      auto c = it->second.find(col);
      if (c == it->second.end()) return Errf("spalte {}.{} fehlt", table, col);
      if (c->second != def) return Errf("spalte {}.{} ist anders angelegt", table, col);
    }
    for (const auto& [col, def] : it->second) {
      if (!cols.contains(col)) return Errf("unbekannte spalte {}.{}", table, col);
    }
    if (got.foreign_keys.at(table) != want.foreign_keys.at(table))
      return Errf("fremdschlüssel von {} sind anders angelegt", table);
  }
  for (const auto& [table, cols] : got.columns) {
    if (!want.columns.contains(table)) return Errf("unbekannte tabelle {}", table);
  }
  for (const auto& [name, def] : want.indexes) {
    auto it = got.indexes.find(name);
    if (it == got.indexes.end()) return Errf("index {} fehlt", name);
    if (it->second != def) return Errf("index {} ist anders angelegt", name);
  }
  for (const auto& [name, def] : got.indexes) {
    if (!want.indexes.contains(name)) return Errf("unbekannter index {}", name);
  }
  return {};
}

// Triggers and views run or show what their author wrote; this program makes none, so one in
// an upload is never ours.
Status RefuseForeignCode(Conn& c) {
  auto r = c.QueryRow(
      "SELECT type, name FROM sqlite_master WHERE type IN ('trigger', 'view') ORDER BY type, "
      "name LIMIT 1");
  if (!r) return Wrapped(r.error(), "schema-probe");
  if (!*r) return {};
  bool trigger = (*r)->Text(0) == "trigger";
  return Errf("backup enthält {} {}", trigger ? "einen fremden trigger" : "eine fremde sicht",
              textfmt::Quote((*r)->Text(1)));
}

// Brings the upload to the newest version in place (before anything live is touched) and
// holds its schema against ours. The upload has no trigger left that could run.
Status CheckUploadSchema(const std::string& source) {
  {
    auto c = OpenConn(source, /*read_only_probe=*/true);
    if (!c) return Wrapped(c.error(), "backup-datei ungültig: probe-öffnen");
    if (auto st = RefuseForeignCode(**c); !st) return Wrapped(st.error(), "backup-datei ungültig");
  }
  auto pool = Pool::Make(source, 1);
  Status result = [&]() -> Status {
    DB staging(source, pool);
    if (auto m = migrate(staging); !m) return Wrapped(m.error(), "migrationen nach restore");
    auto want = OwnShape(source);
    if (!want) return Wrapped(want.error(), "vergleichsschema anlegen");
    auto c = pool->Acquire();
    if (!c) return Wrapped(c.error(), "backup-datei ungültig: probe-öffnen");
    auto got = ReadShape(**c);
    if (!got) return Wrapped(got.error(), "backup-datei ungültig: schema-probe");
    if (auto d = CompareShape(*got, *want); !d)
      return Wrapped(d.error(), "backup-datei ungültig: schema weicht ab");
    return {};
  }();
  pool->Close();
  return result;
}

// Puts the pre-restore copy back and opens a pool on it.
void rollbackRestore(DB& db, const std::string& pre) {
  RemoveWalShm(db.Path);
  if (::rename(pre.c_str(), db.Path.c_str()) != 0) (void)copyFile(pre, db.Path);
  auto pool = Pool::Make(db.Path, kPoolConnections);
  if (!pool->Acquire()) {
    log::Warn("restore: previous database could not be reopened after a failed restore");
    return;
  }
  db.SwapPool(pool);
}

}  // namespace

Status RestoreFrom(DB& db, const std::string& source) {
  std::lock_guard lock(g_restore_mu);
  if (auto v = ValidateBackup(source); !v) return Wrapped(v.error(), "backup-datei ungültig");
  if (auto v = CheckUploadSchema(source); !v) return v;

  // A safety copy of an earlier restore in the same second is kept: the new one takes the
  // next free name instead of replacing it. An empty leftover of a failed attempt is reused.
  std::string stamp = LocalStampNow();
  std::string pre = fmt::format("{}.pre-restore-{}.bak", db.Path, stamp);
  for (int n = 2;; ++n) {
    struct stat st {};
    if (::stat(pre.c_str(), &st) != 0 || st.st_size == 0) break;
    pre = fmt::format("{}.pre-restore-{}-{}.bak", db.Path, stamp, n);
  }
  ::unlink(pre.c_str());

  // Stop handing out connections and wait for the ones in use, so that every write that
  // was committed on the live database is in the safety copy and nothing runs on a file
  // that is about to be replaced.
  auto old = db.Conn();
  if (!old->Close(std::chrono::milliseconds(g_drain_ms.load()))) {
    db.SwapPool(Pool::Make(db.Path, kPoolConnections));
    return Err(
        "sicherung der aktuellen db: datenbank ist noch in benutzung, bitte erneut versuchen");
  }
  {
    auto c = OpenConn(db.Path);
    if (!c) {
      db.SwapPool(Pool::Make(db.Path, kPoolConnections));
      return Wrapped(c.error(), "sicherung der aktuellen db");
    }
    if (auto r = VacuumInto(**c, pre); !r) {
      ::unlink(pre.c_str());
      db.SwapPool(Pool::Make(db.Path, kPoolConnections));
      return Wrapped(r.error(), "sicherung der aktuellen db");
    }
    (void)(*c)->QueryRow("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  RemoveWalShm(db.Path);
  if (::rename(source.c_str(), db.Path.c_str()) != 0) {
    int e = errno;
    rollbackRestore(db, pre);
    return Errf("db-datei austauschen: rename {} {}: {}", source, db.Path, std::strerror(e));
  }
  (void)EnsurePrivateFile(db.Path);

  // The restored file is migrated on a pool of its own before the handle sees it, so that
  // no caller writes into a database that a failed migration would throw away.
  auto fresh = Pool::Make(db.Path, kPoolConnections);
  if (auto c = fresh->Acquire(); !c) {
    fresh->Close();
    rollbackRestore(db, pre);
    return Wrapped(c.error(), "wiederhergestellte db öffnen");
  }
  {
    DB staging(db.Path, fresh);
    if (auto m = migrate(staging); !m) {
      fresh->Close();
      rollbackRestore(db, pre);
      return Wrapped(m.error(), "migrationen nach restore");
    }
  }
  db.SwapPool(fresh);
  return {};
}

}  // namespace dodive::store
