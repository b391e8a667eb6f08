#include "store/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "log/log.h"
#include "store/files.h"
#include "store/migrations.h"
#include "store/open.h"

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
