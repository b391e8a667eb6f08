// Opening the store: connection pool, integrity check, recovery from the newest usable
// snapshot, migrations.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "fsutil/fsutil.h"
#include "log/log.h"
#include "store/db.h"
#include "store/files.h"
#include "store/migrations.h"
#include "store/open.h"
#include "store/restore.h"

namespace fs = std::filesystem;

namespace dodive::store {

Status quickCheck(Pool& pool) {
  auto c = pool.Acquire();
  if (!c) return std::unexpected(c.error());
  auto r = (*c)->QueryRow("PRAGMA quick_check(1)");
  if (!r) return std::unexpected(r.error());
  std::string answer = *r ? (*r)->Text(0) : "";
  if (answer != "ok") return Err(fmt::format("quick_check: {}", answer), kErrCorrupt);
  return {};
}

Status quickCheckFile(const std::string& path) {
  auto c = OpenConn(path, /*read_only_probe=*/true);
  if (!c) return std::unexpected(c.error());
  auto r = (*c)->QueryRow("PRAGMA quick_check(1)");
  if (!r) return std::unexpected(r.error());
  std::string answer = *r ? (*r)->Text(0) : "";
  if (answer != "ok") return Err(fmt::format("quick_check: {}", answer), kErrCorrupt);
  return {};
}

bool IsCorruption(const Error& e) {
  return e.Is(kErrCorrupt);
}

Result<std::string> recoverFromBackup(const std::string& path) {
  fs::path live(path);
  fs::path dir = live.parent_path();
  if (dir.empty()) dir = ".";
  fs::path backups = dir / "backups";
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(backups, ec);
  if (ec) {
    return Errf("backup-verzeichnis {} nicht lesbar: {}", backups.string(), ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Errf("backup-verzeichnis {} nicht lesbar: {}", backups.string(), ec.message());
    std::error_code sec;
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    std::string n = it->path().filename().string();
    if (n.rfind("db-", 0) == 0) names.push_back(n);
  }
  std::sort(names.begin(), names.end(), std::greater<>());

  for (const auto& name : names) {
    std::string snap = (backups / name / live.filename()).string();
    struct stat st {};
    if (::lstat(snap.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (auto v = ValidateBackup(snap); !v) {
      log::Printf("[db-recovery] backup {} unbrauchbar: {}", name, v.error().message);
      continue;
    }
    if (auto q = quickCheckFile(snap); !q) {
      log::Printf("[db-recovery] backup {} besteht quick_check nicht: {}", name, q.error().message);
      continue;
    }

    // The snapshot goes to a temporary file beside the database first, so that a failed
    // copy leaves the live file as it was.
    std::string tmp = path + ".recover.tmp";
    if (auto c = copyFile(snap, tmp); !c) {
      ::unlink(tmp.c_str());
      return Errf("backup {} einspielen: {}", name, c.error().message);
    }
    if (auto s = SyncFile(tmp); !s) {
      ::unlink(tmp.c_str());
      return Errf("backup {} einspielen: {}", name, s.error().message);
    }

    // The corrupt database is kept under its own name, together with its write-ahead log
    // (which may hold committed transactions); only the shared-memory index is dropped.
    std::string corrupt = fmt::format("{}.corrupt-{}", path, LocalStampNow());
    bool moved = false;
    if (::rename(path.c_str(), corrupt.c_str()) == 0) {
      moved = true;
    } else if (auto c = copyFile(path, corrupt); !c) {
      log::Printf("[db-recovery] warnung: beschädigte db konnte nicht gesichert werden: {}",
                  c.error().message);
    }
    struct stat wst {};
    if (::lstat((path + "-wal").c_str(), &wst) == 0 && S_ISREG(wst.st_mode)) {
      if (::rename((path + "-wal").c_str(), (corrupt + "-wal").c_str()) != 0) {
        copyFile(path + "-wal", corrupt + "-wal");
      }
      (void)fsutil::ChmodNoFollow(corrupt + "-wal", 0600);
    }
    RemoveWalShm(path);
    if (auto r = RenameDurable(tmp, path); !r) {
      if (moved) ::rename(corrupt.c_str(), path.c_str());
      ::unlink(tmp.c_str());
      return Errf("backup {} einspielen: {}", name, r.error().message);
    }
    log::Printf(
        "[db-recovery] live-DB war beschädigt — backup {} eingespielt; beschädigte datei gesichert "
        "als {}",
        name, corrupt);
    return snap;
  }
  return Errf("kein gültiges backup in {} gefunden", backups.string());
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  if (!dir.empty()) (void)EnsurePrivateDir(dir);
  if (auto f = EnsurePrivateFile(path); !f) return Wrapped(f.error(), "open sqlite");

  auto pool = Pool::Make(path, kPoolConnections);
  if (auto q = quickCheck(*pool); !q) {
    const Error& qe = q.error();
    log::Printf("[db-recovery] quick_check der live-DB fehlgeschlagen: {}", qe.message);
    pool->Close();
    if (!IsCorruption(qe)) {
      // A busy, locked, unreadable or full database is not corrupt: replacing it by a
      // snapshot would throw away good data.
      return Errf("db nicht prüfbar, keine wiederherstellung versucht: {}", qe.message);
    }
    auto snap = recoverFromBackup(path);
    if (!snap) {
      return Errf("db beschädigt und auto-restore fehlgeschlagen ({}); quick_check: {}",
                  snap.error().message, qe.message);
    }
    pool = Pool::Make(path, kPoolConnections);
    if (auto q2 = quickCheck(*pool); !q2) {
      pool->Close();
      return Errf("db auch nach restore aus {} noch beschädigt: {}", *snap, q2.error().message);
    }
    log::Printf("[db-recovery] erfolgreich aus {} wiederhergestellt", *snap);
  }

  auto db = std::make_unique<DB>(path, pool);
  if (auto m = migrate(*db); !m) {
    pool->Close();
    return Wrapped(m.error(), "migrate");
  }
  return db;
}

}  // namespace dodive::store
