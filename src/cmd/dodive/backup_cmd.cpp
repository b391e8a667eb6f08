// The offline `backup` subcommand: writes or verifies a backup archive, or prints the
// database's schema version.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>

#include "backup/archive.h"
#include "cli/flags.h"
#include "cmd/dodive/app.h"
#include "cmd/dodive/backup_paths.h"
#include "cmd/dodive/service_account.h"
#include "fsutil/fsutil.h"
#include "haproxy/validate.h"
#include "paths/paths.h"
#include "store/db.h"
#include "store/restore.h"
#include "textfmt/textfmt.h"

namespace dodive::app {

void DefineBackupFlags(cli::FlagSet& fs, BackupPaths& p) {
  const paths::Paths& at = paths::Get();
  std::string device_ca = at.device_ca_dir;
  if (const char* e = std::getenv("ZERV_DEVICE_CA_DIR"); e && *e) device_ca = e;
  fs.String(&p.db, "db", at.db_path, "SQLite database path");
  fs.String(&p.cert_dir, "cert-dir", at.haproxy_certs_dir, "certificate directory");
  fs.String(&p.haproxy, "haproxy-cfg", at.haproxy_cfg, "haproxy.cfg path");
  fs.String(&p.crt_list, "crt-list", at.crt_list, "crt-list path");
  fs.String(&p.device_ca, "device-ca", device_ca, "device certificate authority directory");
}

Result<std::optional<int>> OpenArchiveFor(const std::string& path) {
  if (::geteuid() != 0) return std::nullopt;
  auto checked = PathForRoot(path, RootPathUse::kArchive);
  if (!checked) return std::unexpected(checked.error());
  int fd = ::open(checked->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Errf("{}: {}", path, std::strerror(errno));
  // The file opened, as it was judged on the way (its name may change hands in a sticky folder).
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_nlink != 1)) {
    ::close(fd);
    return Errf("{}: keine Datei mit einem Namen — abgebrochen, nichts geändert", path);
  }
  return fd;
}

void BackupPaths::Resolve() {
  // Absolute: a child that runs as the service's account starts in "/".
  for (std::string* path : {&db, &cert_dir, &haproxy, &crt_list, &device_ca}) {
    std::error_code ec;
    if (!path->empty() && (*path)[0] != '/')
      *path = std::filesystem::absolute(*path, ec).lexically_normal().string();
  }
  secret_key = DirOf(db) + "/secret.key";
  grants = DirOf(db) + "/certexport/grants.json";
}

void Fail(std::string_view stage, std::string_view msg) {
  std::cerr << stage << " " << msg << "\n";
}

namespace {

// The certificate-export grants of the data folder, after the certificates: optional like them,
// never through a link, at most as large as a restore reads an entry. Older versions ignore the
// entry.
Status AddGrants(backup::Writer& w, const BackupPaths& p) {
  auto st = w.AddFile(backup::kEntryGrants, p.grants, backup::kMaxFileBytes);
  if (st || st.error().Is("open")) return Ok();
  if (st.error().Is(backup::kErrLink) || st.error().Is(backup::kErrEntryTooLarge)) {
    std::cerr << "backup: Warnung: " << st.error().message << ", nicht gesichert\n";
    return Ok();
  }
  return st;
}

// Writes the archive into `zip`, a file this process made.
int BuildArchive(const std::string& zip, const BackupPaths& p) {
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

  auto w = backup::Writer::Create(zip);
  if (!w) {
    Fail("backup: create out:", w.error().message);
    return 1;
  }
  // No link is followed, in any mode: a link where an optional file or a certificate belongs is
  // left out with a warning (the archive restores without it); one at the database or the key
  // fails the backup.
  auto warn_link = [](std::string_view entry) {
    std::cerr << "backup: Warnung: " << entry
              << " ist ein symbolischer Link — nicht gefolgt, nicht gesichert\n";
  };
  auto write_all = [&]() -> Status {
    auto add = [&](std::string_view name, const std::string& src, bool required) -> Status {
      auto st = (*w)->AddFile(name, src);
      if (st || required) return st;
      if (st.error().Is(backup::kErrLink)) warn_link(name);
      if (st.error().Is("open") || st.error().Is(backup::kErrLink)) return Ok();
      return st;
    };
    DODIVE_TRY(add(backup::kEntryDB, snap, true));
    DODIVE_TRY(add(backup::kEntryKey, p.secret_key, true));
    DODIVE_TRY(add(backup::kEntryHAProxy, p.haproxy, false));
    DODIVE_TRY(add(backup::kEntryCrtList, p.crt_list, false));
    DODIVE_TRY(add(backup::kEntryCAKey, p.device_ca + "/ca.key", false));
    DODIVE_TRY(add(backup::kEntryCAPem, p.device_ca + "/ca.pem", false));
    std::vector<std::string> links;
    for (const auto& name : backup::ListPEMFiles(p.cert_dir, &links)) {
      DODIVE_TRY(add(std::string(backup::kCertsPrefix) + name, p.cert_dir + "/" + name, false));
    }
    for (const auto& name : links) warn_link(std::string(backup::kCertsPrefix) + name);
    DODIVE_TRY(AddGrants(**w, p));
    return (*w)->Close();
  };
  if (auto st = write_all(); !st) {
    w->reset();
    Fail("backup:", st.error().message);
    return 1;
  }
  return 0;
}

// As the service's account: the archive is made in the account's folder beside the database
// and copied into `out`, the output file root opened.
int BuildArchiveInto(int out, const BackupPaths& p) {
  std::string zip = DirOf(p.db) + "/zerv-bak-XXXXXX.zip";
  int fd = ::mkostemps(zip.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    Fail("backup: temp:", std::strerror(errno));
    return 1;
  }
  ::close(fd);
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove_zip{zip};
  if (int code = BuildArchive(zip, p); code != 0) return code;
  int in = ::open(zip.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool ok = in >= 0 && ::ftruncate(out, 0) == 0 && ::lseek(out, 0, SEEK_SET) == 0;
  char buf[1 << 16];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = fsutil::WriteAll(out, std::string_view(buf, static_cast<size_t>(n)));
  }
  ok = ok && ::fsync(out) == 0;
  std::string msg = std::strerror(errno);
  if (in >= 0) ::close(in);
  if (!ok) {
    Fail("backup: write out:", msg);
    return 1;
  }
  return 0;
}

// The archive goes to a new file of a fresh name beside `out` (never through what stands at a
// name) and is renamed over it once whole.
int WriteBackup(const std::string& asked, const BackupPaths& p,
                const std::optional<ServiceAccount>& acct) {
  // Only through folders no one but root may change (when root runs it).
  auto checked = PathForRoot(asked, RootPathUse::kOut);
  if (!checked) {
    Fail("backup: --out", checked.error().message);
    return 1;
  }
  const std::string& out = *checked;
  std::string tmp = out + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    Fail("backup: create out:", std::strerror(errno));
    return 1;
  }
  int code = 0;
  if (acct) {
    code = RunAsAccount(*acct, "backup", [&] { return BuildArchiveInto(fd, p); });
    ::close(fd);
  } else {
    ::close(fd);
    code = BuildArchive(tmp, p);
  }
  if (code != 0) {
    ::unlink(tmp.c_str());
    return code;
  }
  // The archive is on the disk before its name says it is whole, and the name after it.
  int done = ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool synced = done >= 0 && ::fsync(done) == 0;
  std::string msg = std::strerror(errno);
  if (done >= 0) ::close(done);
  if (synced && ::rename(tmp.c_str(), out.c_str()) != 0) {
    synced = false;
    msg = std::strerror(errno);
  }
  if (!synced) {
    ::unlink(tmp.c_str());
    Fail("backup: finalize:", msg);
    return 1;
  }
  if (auto st = fsutil::SyncDirOf(out); !st) {
    Fail("backup: finalize:", st.error().message);
    return 1;
  }
  return 0;
}

// The archive at `path`, or behind `fd` when root opened it for the account.
int VerifyBackup(const std::string& path, std::optional<int> fd, const std::string& cert_dir) {
  auto r = fd ? backup::Reader::OpenFd(*fd) : backup::Reader::Open(path);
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
  if (!schema && verify.empty() && out.empty()) {
    std::cerr << "usage: dodi-ve backup (--out <zip> | --verify <zip> | --schema-version)\n";
    return 2;
  }
  // On a host whose service runs as its own account, the account's folders are read as the
  // account: a link it planted reaches only what it could read itself.
  auto acct = OfflineAccount();
  if (!acct) {
    Fail("backup:", acct.error().message);
    return 1;
  }
  if (schema) {
    auto print = [&] {
      auto db = store::DB::Open(p.db);
      if (!db) {
        Fail("backup: open db:", db.error().message);
        return 1;
      }
      std::cout << store::SchemaVersion(**db) << "\n";
      (*db)->Close();
      return 0;
    };
    return *acct ? RunAsAccount(**acct, "backup", print) : print();
  }
  if (!verify.empty()) {
    auto fd = OpenArchiveFor(verify);
    if (!fd) {
      Fail("verify: open zip:", fd.error().message);
      return 1;
    }
    if (!*acct) return VerifyBackup(verify, *fd, p.cert_dir);
    int code =
        RunAsAccount(**acct, "backup", [&] { return VerifyBackup(verify, *fd, p.cert_dir); });
    ::close(**fd);
    return code;
  }
  return WriteBackup(out, p, *acct);
}

}  // namespace dodive::app
