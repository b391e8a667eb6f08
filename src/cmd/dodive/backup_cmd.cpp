// The offline `backup` subcommand: writes or verifies a backup archive, or prints the
// database's schema version.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "backup/archive.h"
#include "cli/flags.h"
#include "cmd/dodive/app.h"
#include "cmd/dodive/backup_paths.h"
#include "haproxy/validate.h"
#include "store/db.h"
#include "store/restore.h"
#include "textfmt/textfmt.h"

namespace dodive::app {

void DefineBackupFlags(cli::FlagSet& fs, BackupPaths& p) {
  std::string device_ca = "/var/lib/dodi-ve/device-ca";
  if (const char* e = std::getenv("ZERV_DEVICE_CA_DIR"); e && *e) device_ca = e;
  fs.String(&p.db, "db", "/var/lib/dodi-ve/zerv.db", "SQLite database path");
  fs.String(&p.cert_dir, "cert-dir", "/etc/haproxy/certs", "certificate directory");
  fs.String(&p.haproxy, "haproxy-cfg", "/etc/haproxy/haproxy.cfg", "haproxy.cfg path");
  fs.String(&p.crt_list, "crt-list", "/etc/haproxy/crt-list.txt", "crt-list path");
  fs.String(&p.device_ca, "device-ca", device_ca, "device certificate authority directory");
}

void BackupPaths::Resolve() {
  secret_key = DirOf(db) + "/secret.key";
}

void Fail(std::string_view stage, std::string_view msg) {
  std::cerr << stage << " " << msg << "\n";
}

namespace {

int WriteBackup(const std::string& out, const BackupPaths& p) {
  auto db = store::DB::Open(p.db);
  if (!db) {
    Fail("backup: open db:", db.error().message);
    return 1;
  }
  std::string snap = DirOf(p.db) + "/zerv-bak-XXXXXX.db";
  int fd = ::mkstemps(snap.data(), 3);
  if (fd < 0) {
    std::string msg = std::strerror(errno);
    (*db)->Close();
    Fail("backup: temp:", msg);
    return 1;
  }
  ::close(fd);
  ::unlink(snap.c_str());
  // The snapshot is created private (0600) before SQLite fills it: it holds every sealed
  // value and password hash of the database.
  auto vac = store::VacuumInto(**db, snap);
  (*db)->Close();
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove_snap{snap};
  if (!vac) {
    Fail("backup: vacuum into:", vac.error().message);
    return 1;
  }

  std::string tmp = out + ".tmp";
  auto w = backup::Writer::Create(tmp);
  if (!w) {
    Fail("backup: create out:", w.error().message);
    return 1;
  }
  auto write_all = [&]() -> Status {
    auto add = [&](std::string_view name, const std::string& src, bool required) -> Status {
      auto st = (*w)->AddFile(name, src);
      if (st || (!required && st.error().Is("open"))) return Ok();
      return st;
    };
    DODIVE_TRY(add(backup::kEntryDB, snap, true));
    DODIVE_TRY(add(backup::kEntryKey, p.secret_key, true));
    DODIVE_TRY(add(backup::kEntryHAProxy, p.haproxy, false));
    DODIVE_TRY(add(backup::kEntryCrtList, p.crt_list, false));
    DODIVE_TRY(add(backup::kEntryCAKey, p.device_ca + "/ca.key", false));
    DODIVE_TRY(add(backup::kEntryCAPem, p.device_ca + "/ca.pem", false));
    for (const auto& name : backup::ListPEMFiles(p.cert_dir)) {
      DODIVE_TRY(add(std::string(backup::kCertsPrefix) + name, p.cert_dir + "/" + name, false));
    }
    return (*w)->Close();
  };
  if (auto st = write_all(); !st) {
    w->reset();
    ::unlink(tmp.c_str());
    Fail("backup:", st.error().message);
    return 1;
  }
  if (::rename(tmp.c_str(), out.c_str()) != 0) {
    std::string msg = std::strerror(errno);
    ::unlink(tmp.c_str());
    Fail("backup: finalize:", msg);
    return 1;
  }
  return 0;
}

int VerifyBackup(const std::string& path, const std::string& cert_dir) {
  auto r = backup::Reader::Open(path);
  if (!r) {
    Fail("verify: open zip:", r.error().message);
    return 1;
  }
  std::string db_copy;
  struct Remove {
    std::string* path;
    ~Remove() {
      if (!path->empty()) ::unlink(path->c_str());
    }
  } remove_copy{&db_copy};
  bool key = false;
  for (const auto& e : (*r)->Entries()) {
    if (e.name == backup::kEntryDB) {
      if (!db_copy.empty()) ::unlink(db_copy.c_str());
      db_copy.clear();
      auto t = (*r)->ExtractTo(e, "");
      if (!t) {
        Fail("verify: extract db:", t.error().message);
        return 1;
      }
      db_copy = *t;
    } else if (e.name == backup::kEntryKey && e.size > 0) {
      key = true;
    }
  }
  if (db_copy.empty()) {
    Fail("verify:", "archive has no zerv.db");
    return 1;
  }
  if (auto st = store::ValidateBackup(db_copy); !st) {
    Fail("verify: db invalid:", st.error().message);
    return 1;
  }
  // What the restore would refuse (its row check with this certificate folder included).
  if (auto st = store::CheckUpload(
          db_copy, nullptr,
          [&](store::DB& upload) { return haproxy::CheckStoredRows(upload, cert_dir); });
      !st) {
    Fail("verify: db invalid:", st.error().message);
    return 1;
  }
  if (!key) {
    Fail("verify:", "archive has no secret.key");
    return 1;
  }
  std::cout << "ok\n";
  return 0;
}

}  // namespace

int RunBackup(const std::vector<std::string>& args) {
  BackupPaths p;
  std::string out, verify;
  bool schema = false;
  cli::FlagSet fs("backup");
  DefineBackupFlags(fs, p);
  fs.String(&out, "out", "", "write the backup zip to this path");
  fs.String(&verify, "verify", "", "verify an existing backup zip (exit 0 = valid)");
  fs.Bool(&schema, "schema-version", false, "print the DB's schema (migration) version and exit");
  if (auto code = cli::ParseOrExitCode(fs, args, std::cerr)) return *code == 0 ? 0 : 2;
  p.Resolve();
  if (schema) {
    auto db = store::DB::Open(p.db);
    if (!db) {
      Fail("backup: open db:", db.error().message);
      return 1;
    }
    std::cout << store::SchemaVersion(**db) << "\n";
    (*db)->Close();
    return 0;
  }
  if (!verify.empty()) return VerifyBackup(verify, p.cert_dir);
  if (!out.empty()) return WriteBackup(out, p);
  std::cerr << "usage: dodi-ve backup (--out <zip> | --verify <zip> | --schema-version)\n";
  return 2;
}

}  // namespace dodive::app
