// Web backup and restore on the update page: the database alone (a consistent copy) or the
// full archive with the key file, the device CA and HAProxy's certificates. Restores run
// while the service keeps serving: every file is staged and checked first, installed files
// keep a copy of what they replace, and the database goes last.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/apply.h"
#include "api/certs/certs.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/system/update.h"
#include "backup/archive.h"
#include "deviceca/ca.h"
#include "fsutil/fsutil.h"
#include "haproxy/validate.h"
#include "log/log.h"
#include "paths/paths.h"
#include "pki/bundle.h"
#include "secret/box.h"
#include "store/db.h"
#include "store/restore.h"
#include "textfmt/textfmt.h"

namespace dodive::api {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kPlainRestoreCap = 200ull << 20;
constexpr uint64_t kFullRestoreCap = 500ull << 20;
constexpr uint64_t kDBEntryCap = 500ull << 20;
constexpr uint64_t kKeyEntryCap = 4096;
constexpr uint64_t kCertEntryCap = 2ull << 20;
constexpr uint64_t kCAEntryCap = 1ull << 20;

// Two restores would share the staging folder and the upload file.
std::mutex g_restore_mu;
constexpr std::string_view kRestoreBusy = "Es läuft bereits eine Wiederherstellung.";

std::string DirOf(const std::string& path) {
  auto p = path.rfind('/');
  return p == std::string::npos ? "." : (p == 0 ? "/" : path.substr(0, p));
}

std::string RandomSuffix() {
  std::random_device rd;
  return std::to_string((static_cast<uint64_t>(rd()) << 32) | rd());
}

std::string Stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d_%H%M%S", &tm);
  return buf;
}

// A consistent copy of the database beside it; removed by the caller.
Result<std::string> SnapshotDB(store::DB& db) {
  std::string path = DirOf(db.Path) + "/zerv-snap-" + RandomSuffix() + ".db";
  if (auto st = store::VacuumInto(db, path); !st) {
    ::unlink(path.c_str());
    return std::unexpected(st.error());
  }
  return path;
}

// The stages of saving an upload, as the error's kind: the answer names the stage that failed.
constexpr const char* kUploadTemp = "upload_temp";
constexpr const char* kUploadClose = "upload_close";

// Copies the upload into `dest` (created 0600, must not exist). A failure to create the file has
// the kind kUploadTemp, one to put it on disk or close it kUploadClose; the copy's own failures
// have none.
Status SaveUpload(const FormFile& f, const std::string& dest) {
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Err(textfmt::ErrnoText(errno), kUploadTemp);
  Status st = Ok();
  if (f.path.empty()) {
    if (!fsutil::WriteAll(fd, f.data)) st = Errf("{}", textfmt::ErrnoText(errno));
  } else {
    int in = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      st = Errf("{}", textfmt::ErrnoText(errno));
    } else {
      char buf[1 << 16];
      while (true) {
        ssize_t n = ::read(in, buf, sizeof(buf));
        if (n == 0) break;
        if (n < 0) {
          if (errno == EINTR) continue;
          st = Errf("{}", textfmt::ErrnoText(errno));
          break;
        }
        if (!fsutil::WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)))) {
          st = Errf("{}", textfmt::ErrnoText(errno));
          break;
        }
      }
      ::close(in);
    }
  }
  if (::fsync(fd) != 0 && st) st = Err(textfmt::ErrnoText(errno), kUploadClose);
  if (::close(fd) != 0 && st) st = Err(textfmt::ErrnoText(errno), kUploadClose);
  return st;
}

// The answer's text for a failed SaveUpload: "Temp-Datei: ", `copying` or "Upload schließen: "
// before the error's text.
std::string UploadFailed(const Error& e, std::string_view copying) {
  std::string_view stage = e.Is(kUploadTemp)    ? "Temp-Datei: "
                           : e.Is(kUploadClose) ? "Upload schließen: "
                                                : copying;
  return std::string(stage) + e.message;
}

// How the restore's audit row names the uploaded file: as the browser sent its name, quoted
// and cut to a bound.
std::string UploadName(const FormFile& f) {
  return textfmt::QuoteStart(f.filename, 120);
}

// "1 Eintrag" / "N Einträge" of the audit log carried over by a restore.
std::string KeptAuditText(const store::RestoreReport& rep) {
  return rep.audit_rows_kept == 1
             ? std::string("1 Eintrag des Audit-Logs seit der Sicherung behalten")
             : fmt::format("{} Einträge des Audit-Logs seit der Sicherung behalten",
                           rep.audit_rows_kept);
}

// The installed files of one full restore, each with the copy of what it replaced. Before a
// target is replaced, the copy of what it held is on disk and a line of the manifest in the
// backup folder names both: a restore cut off before its database was swapped in (a kill, a
// power loss) is taken back from there at the next start (RecoverInterruptedRestore). A set
// that is neither committed nor rolled back rolls back when it ends.
class RestoreSet {
 public:
  explicit RestoreSet(std::string backupDir) : backupDir_(std::move(backupDir)) {}
  ~RestoreSet() { Rollback(); }
  RestoreSet(const RestoreSet&) = delete;
  RestoreSet& operator=(const RestoreSet&) = delete;

  // How a target is written, by placing and by taking it back alike: a certificate file as
  // every file HAProxy reads (group haproxy, the bundles' mode), the others with their mode.
  static fsutil::WriteOptions Bundle() { return fsutil::ForHAProxy(pki::kBundleMode); }
  static fsutil::WriteOptions Private(mode_t mode) {
    fsutil::WriteOptions o;
    o.mode = mode;
    return o;
  }

  // Installs `source` at `target` (whole, through a temporary file and a rename).
  Status Place(const std::string& source, const std::string& target,
               const fsutil::WriteOptions& how, mode_t dirMode) {
    std::error_code ec;
    fs::path dir = fs::path(target).parent_path();
    if (!fs::exists(dir, ec)) {
      fs::create_directories(dir, ec);
      if (ec) return Errf("{}: {}", dir.string(), ec.message());
      ::chmod(dir.c_str(), dirMode);
    }
    if (::mkdir(backupDir_.c_str(), 0700) != 0 && errno != EEXIST)
      return Errf("{}: {}", backupDir_, textfmt::ErrnoText(errno));
    std::string backup;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
      // Numbered in the order of placing, then the target's own name: the copy's name fits
      // whatever folder the target lies in (a bundle's name is bounded, its folder is not).
      backup = fmt::format("{}/{}-{}", backupDir_, placed_.size() + 1,
                           fs::path(target).filename().string());
      auto old = fsutil::ReadFile(target);
      fsutil::WriteOptions o;
      o.mode = 0600;
      Status copied =
          old ? fsutil::WriteFileAtomic(backup, *old, o) : Errf("{}", textfmt::ErrnoText(errno));
      if (!copied) return Errf("Rücksicherung von {}: {}", target, copied.error().message);
    } else if (errno != ENOENT) {
      return Errf("{}: {}", target, textfmt::ErrnoText(errno));
    }
    if (auto st = Note(target, backup); !st)
      return Errf("Rücksicherung von {}: {}", target, st.error().message);
    auto data = fsutil::ReadFile(source);
    if (!data) return Errf("{}: {}", source, textfmt::ErrnoText(errno));
    placed_.push_back({target, backup, how});
    if (auto w = fsutil::WriteFileAtomic(target, *data, how); !w) return w;
    return Ok();
  }

  // The placed files stay: the restore is done.
  void Commit() { placed_.clear(); }

  void Rollback() {
    for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) Undo(*it);
    placed_.clear();
  }

  // What a full restore places, the only files the recovery of a cut-off one acts on: the
  // certificate files (by the folder's name rule), the device CA's two files and the key file
  // beside the database.
  struct Targets {
    std::string cert_dir;
    std::string ca_dir;
    std::string key_dir;
  };

  // Takes back what the manifest in `staging`'s rollback folder names (the set of a restore
  // that was cut off), newest first; the number of files put back or removed. The folder may
  // have been written by another user (the service's account, before the service ran as root
  // again): only a target in `t` is acted on and only with a copy in that folder itself; any
  // other line is logged and passed over, never followed. Nothing stops on an error.
  static size_t RollbackFromManifest(const std::string& staging, const Targets& t) {
    const std::string rollback = staging + "/rollback";
    int staging_fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (staging_fd < 0) return 0;
    int fd = ::openat(staging_fd, "rollback", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(staging_fd);
    if (fd < 0) return 0;
    struct CloseFd {
      int fd;
      ~CloseFd() { ::close(fd); }
    } close_rollback{fd};
    auto text = ReadBounded(fd, kManifest, kMaxManifestBytes);
    if (!text) {
      if (text.error().kind != "missing")
        log::Printf("ERROR: full-restore rollback: {}/{}: {}", rollback, kManifest,
                    text.error().message);
      return 0;
    }
    std::vector<Recovered> placed;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      // A line cut off by the crash names nothing that was replaced yet.
      if (!j.is_object() || !j.contains("dest") || !j["dest"].is_string()) continue;
      const std::string dest = j["dest"].get<std::string>();
      const std::string backup =
          j.contains("backup") && j["backup"].is_string() ? j["backup"].get<std::string>() : "";
      const size_t slash = dest.rfind('/');
      Recovered l{slash == std::string::npos ? "" : dest.substr(0, slash),
                  slash == std::string::npos ? dest : dest.substr(slash + 1), "", 0};
      auto mode = PlacedMode(l.dir, l.name, t);
      // The copy of what the target held: "<number>-<its name>" in this folder, nowhere else.
      bool own_copy = backup.empty();
      if (!own_copy && backup.starts_with(rollback + "/")) {
        l.copy = backup.substr(rollback.size() + 1);
        size_t dash = l.copy.find('-');
        own_copy = dash != std::string::npos && dash > 0 &&
                   l.copy.find_first_not_of("0123456789") == dash &&
                   l.copy.substr(dash + 1) == l.name;
      }
      if (!mode || !own_copy) {
        log::Printf(
            "WARN: full-restore rollback: Eintrag übergangen, den eine Wiederherstellung nicht "
            "schreibt: {} (Kopie {})",
            textfmt::Quote(dest), textfmt::Quote(backup));
        continue;
      }
      l.mode = *mode;
      l.haproxy_reads = l.dir == t.cert_dir;
      placed.push_back(std::move(l));
    }
    size_t done = 0;
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
      if (auto st = PutBack(fd, *it); !st)
        log::Printf("ERROR: full-restore rollback: {}/{}: {}", it->dir, it->name,
                    st.error().message);
      else
        ++done;
    }
    return done;
  }

 private:
  struct Placed {
    std::string dest;
    std::string backup;
    fsutil::WriteOptions how;  // as it was placed
  };
  static constexpr const char* kManifest = "manifest";

  // One line of the manifest, on disk before the target is replaced.
  Status Note(const std::string& dest, const std::string& backup) {
    const std::string path = backupDir_ + "/" + kManifest;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return Errf("{}: {}", path, textfmt::ErrnoText(errno));
    std::string line = nlohmann::json{{"dest", dest}, {"backup", backup}}.dump() + "\n";
    bool ok = fsutil::WriteAll(fd, line) && ::fsync(fd) == 0;
    int e = errno;
    ::close(fd);
    if (!ok) return Errf("{}: {}", path, textfmt::ErrnoText(e));
    // The first line also makes the manifest and its folder findable after a crash.
    if (placed_.empty()) {
      DODIVE_TRY(fsutil::SyncDirOf(path));
      return fsutil::SyncDirOf(backupDir_);
    }
    return Ok();
  }

  // The previous content goes back written as the restore wrote the target (the copy itself
  // is the restore's private one: moved back, a bundle would lose the group HAProxy reads it
  // through).
  static void Undo(const Placed& p) {
    if (!p.backup.empty()) {
      auto old = fsutil::ReadFile(p.backup);
      Status st = old ? fsutil::WriteFileAtomic(p.dest, *old, p.how)
                      : Errf("{}", textfmt::ErrnoText(errno));
      if (!st)
        log::Printf("ERROR: full-restore rollback: {} zurücksetzen: {}", p.dest,
                    st.error().message);
    } else if (::unlink(p.dest.c_str()) != 0 && errno != ENOENT) {
      log::Printf("ERROR: full-restore rollback: {} entfernen: {}", p.dest,
                  textfmt::ErrnoText(errno));
    }
  }

  // One file the recovery acts on: its folder and name, the name of its copy in the rollback
  // folder (empty: the restore made it), the mode a restore gives it.
  struct Recovered {
    std::string dir, name, copy;
    mode_t mode = 0;
    bool haproxy_reads = false;  // a certificate file
  };

  // The longest manifest the recovery reads (each line names one placed file) and the
  // largest copy it puts back (more than any file a restore places).
  static constexpr size_t kMaxManifestBytes = 4u << 20;
  static constexpr size_t kMaxCopyBytes = 8u << 20;

  // The mode a full restore gives `dir`/`name` (a certificate file its group's 0640, HAProxy
  // reading it), nothing when a restore never places it.
  static std::optional<mode_t> PlacedMode(const std::string& dir, const std::string& name,
                                          const Targets& t) {
    if (dir == t.cert_dir && pki::Manager::NameOfFile(name)) return pki::kBundleMode;
    if (dir == t.ca_dir && name == "ca.key") return 0600;
    if (dir == t.ca_dir && name == "ca.pem") return 0644;
    if (dir == t.key_dir && name == "secret.key") return 0600;
    return std::nullopt;
  }

  // The regular file `name` in the folder `dir_fd` (never through a link, nor one with another
  // name), at most `max` bytes; kind "missing" when it is not there.
  static Result<std::string> ReadBounded(int dir_fd, const std::string& name, size_t max) {
    int fd =
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
      return errno == ENOENT ? Err("fehlt", "missing") : Errf("{}", textfmt::ErrnoText(errno));
    struct CloseFd {
      int fd;
      ~CloseFd() { ::close(fd); }
    } close_fd{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Err("keine Datei");
    // A second name of another file (a hard link to one of root's) is no copy of the restore's.
    if (st.st_nlink != 1) return Err("eine Datei mit mehreren Namen");
    if (static_cast<uint64_t>(st.st_size) > max) return Errf("größer als {} Bytes", max);
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errf("{}", textfmt::ErrnoText(errno));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    return text;
  }

  // One target of the recovery: removed when the restore made it, else its copy's content in a
  // new file of this process's (a fresh name in the target's folder, owner and mode set anew on
  // the descriptor) renamed over it. Nothing is followed: not a link at the target, its
  // folder's name or the copy.
  static Status PutBack(int rollback_fd, const Recovered& l) {
    int dir = ::open(l.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return Errf("{}: {}", l.dir, textfmt::ErrnoText(errno));
    struct CloseFd {
      int fd;
      ~CloseFd() { ::close(fd); }
    } close_dir{dir};
    if (l.copy.empty()) {
      if (::unlinkat(dir, l.name.c_str(), 0) != 0 && errno != ENOENT)
        return Errf("entfernen: {}", textfmt::ErrnoText(errno));
      return Ok();
    }
    auto old = ReadBounded(rollback_fd, l.copy, kMaxCopyBytes);
    if (!old) return Errf("Kopie {}: {}", l.copy, old.error().message);
    const std::string tmp = "." + l.name + ".rollback-" + RandomSuffix();
    int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Errf("{}: {}", tmp, textfmt::ErrnoText(errno));
    bool ok = true;
    if (l.haproxy_reads)
      fsutil::HandToHAProxy(fd, l.mode);  // as every certificate file
    else
      ok = ::fchmod(fd, l.mode) == 0;
    ok = ok && fsutil::WriteAll(fd, *old) && ::fsync(fd) == 0;
    int e = errno;
    ::close(fd);
    if (ok && ::renameat(dir, tmp.c_str(), dir, l.name.c_str()) == 0) {
      ::fsync(dir);
      return Ok();
    }
    if (ok) e = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return Errf("zurücksetzen: {}", textfmt::ErrnoText(e));
  }

  std::string backupDir_;
  std::vector<Placed> placed_;
};

// A file and the folders of its name on disk (fsync of the file, its folder and the folder
// above).
Status Durable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errf("{}: {}", path, textfmt::ErrnoText(errno));
  bool ok = ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  if (!ok) return Errf("{}: {}", path, textfmt::ErrnoText(e));
  DODIVE_TRY(fsutil::SyncDirOf(path));
  return fsutil::SyncDirOf(fs::path(path).parent_path().string());
}

// The staging folder of the full restore beside the database.
std::string StagingDir(const std::string& db_path) {
  return DirOf(db_path) + "/restore-staging";
}

// A full restore's staging folder left behind by a restore that was cut off: what it placed is
// taken back when its database was not swapped in yet (the staged copy is still there, the
// swap moves it), and the folder goes.
void RecoverStaging(const std::string& staging) {
  std::error_code ec;
  if (!fs::exists(staging, ec)) return;
  if (fs::exists(staging + "/zerv.db", ec)) {
    const RestoreSet::Targets targets{paths::Get().haproxy_certs_dir, deviceca::DefaultDir(),
                                      DirOf(staging)};
    if (size_t n = RestoreSet::RollbackFromManifest(staging, targets); n > 0)
      log::Printf(
          "WARN: full-restore: an interrupted restore was taken back before its database was "
          "swapped in ({} file(s) put back)",
          n);
  }
  fs::remove_all(staging, ec);
}

// Removes a path (file or folder) when the request ends.
struct Cleanup {
  std::string path;
  bool tree = false;
  ~Cleanup() {
    if (path.empty()) return;
    std::error_code ec;
    if (tree)
      fs::remove_all(path, ec);
    else
      fs::remove(path, ec);
  }
};

// Copies one archive entry into the staging folder; an entry of `cap` bytes or more is
// refused.
Status StageEntry(backup::Reader& zr, const backup::EntryInfo& e, const std::string& path,
                  uint64_t cap, mode_t mode) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  ::chmod(fs::path(path).parent_path().c_str(), 0700);
  auto too_large = [&] {
    return Errf("{} ist größer als das erlaubte Maximum ({} Bytes)", e.name, cap);
  };
  if (e.size >= cap) return too_large();
  ::unlink(path.c_str());
  if (auto st = zr.ExtractToPath(e, path, mode, cap - 1); !st) {
    // An entry whose stated size lies is cut off by the reader: still too large. Any other
    // failure (a full disk, a damaged entry) is told as it is.
    if (st.error().Is(backup::kErrEntryTooLarge)) return too_large();
    return st;
  }
  return Ok();
}

}  // namespace

void handleBackupDownload(Server& s, Request& r, Response& w) {
  auto snap = SnapshotDB(*s.db);
  if (!snap) return w.Error(500, "Backup fehlgeschlagen: " + snap.error().message);
  struct stat st {};
  if (::stat(snap->c_str(), &st) != 0) {
    ::unlink(snap->c_str());
    return w.Error(500, fmt::format("Backup fehlgeschlagen: {}", textfmt::ErrnoText(errno)));
  }
  auditDetailText(r, "Sicherung heruntergeladen: nur Datenbank (ohne Schlüssel und Zertifikate)");
  w.WriteHeader(200);
  w.headers.Set("Content-Type", "application/octet-stream");
  w.headers.Set("Content-Disposition",
                "attachment; filename=\"dodi-ve-backup-" + Stamp() + ".db\"");
  w.headers.Set("Cache-Control", "no-store");
  w.filePath = *snap;
  w.removeFileAfter = true;
}

void handleFullBackupDownload(Server& s, Request& r, Response& w) {
  // The archive is finished before the answer starts: whatever goes wrong on the way is a 500
  // with the reason, no file, and an audit row that says so.
  auto fail = [&](std::string text) {
    auditDetailText(r, "Vollständige Sicherung fehlgeschlagen: " + text);
    w.Error(500, text);
  };
  auto snap = SnapshotDB(*s.db);
  if (!snap) return fail("Backup fehlgeschlagen (DB): " + snap.error().message);
  Cleanup drop_snap{*snap};
  const std::string dir = DirOf(s.db->Path);
  std::string zip_path = dir + "/zerv-fullbackup-" + RandomSuffix() + ".zip";
  Cleanup drop_zip{zip_path};
  auto zw = backup::Writer::Create(zip_path);
  if (!zw) return fail("Backup fehlgeschlagen: " + zw.error().message);
  backup::Writer& z = **zw;
  // What the archive holds, for the audit row.
  bool heldKey = false, heldCAKey = false;
  int heldCerts = 0;
  if (auto st = z.AddFile(backup::kEntryDB, *snap); !st) {
    if (st.error().kind == "open")
      log::Printf("WARN: full-backup: open DB snapshot failed: {}", st.error().message);
    else
      log::Printf("WARN: full-backup: DB copy failed mid-stream: {}", st.error().message);
    return fail(
        "Backup fehlgeschlagen (DB): die Kopie der Datenbank ließ sich nicht in das "
        "Archiv aufnehmen: " +
        st.error().message);
  }
  if (auto st = z.AddFile(backup::kEntryKey, dir + "/secret.key"); !st) {
    if (st.error().kind != "open" && st.error().kind != backup::kErrLink) {
      log::Printf("WARN: full-backup: secret.key copy failed mid-stream: {}", st.error().message);
      return fail("Backup fehlgeschlagen: " + st.error().message);
    }
    log::Printf(
        "WARN: full-backup: secret.key not readable ({}) — restore on another host will not "
        "decrypt secrets",
        st.error().message);
  } else {
    heldKey = true;
  }
  const std::string ca_dir = deviceca::DefaultDir();
  for (const char* name : {"ca.key", "ca.pem"}) {
    std::string p = ca_dir + "/" + name;
    if (::access(p.c_str(), F_OK) != 0 && errno == ENOENT) continue;
    if (auto st = z.AddFile(std::string("device-ca/") + name, p); !st) {
      if (st.error().kind == "open" || st.error().kind == backup::kErrLink) {
        log::Printf("WARN: full-backup: {} not readable: {}", p, st.error().message);
        continue;
      }
      log::Printf("WARN: full-backup: device-ca copy failed mid-stream: {}", st.error().message);
      return fail("Backup fehlgeschlagen: " + st.error().message);
    }
    if (std::string_view(name) == "ca.key") heldCAKey = true;
  }
  const std::string certs = paths::Get().haproxy_certs_dir;
  std::vector<std::string> links;
  for (const auto& name : backup::ListPEMFiles(certs, &links)) {
    std::string p = certs + "/" + name;
    if (auto st = z.AddFile(std::string(backup::kCertsPrefix) + name, p); !st) {
      if (st.error().kind == "open" || st.error().kind == backup::kErrLink) {
        log::Printf("WARN: full-backup: skipping {}: {}", p, st.error().message);
        continue;
      }
      log::Printf("WARN: full-backup: cert copy failed mid-stream: {}", st.error().message);
      return fail("Backup fehlgeschlagen: " + st.error().message);
    }
    ++heldCerts;
  }
  for (const auto& name : links)
    log::Printf("WARN: full-backup: skipping {}/{}: a symbolic link, not followed", certs, name);
  // The entries are copied here, each from its file.
  if (auto st = z.Close(); !st) {
    log::Printf("WARN: full-backup: writing the archive failed: {}", st.error().message);
    if (st.error().Is(kErrDiskFull))
      return fail(
          "Backup fehlgeschlagen: Speicher voll — im Datenordner ist kein Platz für das Archiv, "
          "es wurde keine Datei erstellt");
    return fail("Backup fehlgeschlagen: Archiv schreiben: " + st.error().message);
  }
  drop_zip.path.clear();
  std::vector<std::string> held{"Datenbank"};
  held.push_back(heldKey ? "Schlüssel der gespeicherten Geheimnisse"
                         : "ohne Schlüssel der gespeicherten Geheimnisse");
  if (heldCAKey) held.push_back("Schlüssel der Geräte-CA");
  held.push_back(heldCerts == 1 ? std::string("1 Zertifikat")
                                : fmt::format("{} Zertifikate", heldCerts));
  auditDetailText(r, "Vollständige Sicherung heruntergeladen: " + textfmt::Join(held, ", "));
  w.WriteHeader(200);
  w.headers.Set("Content-Type", "application/zip");
  w.headers.Set("Content-Disposition",
                "attachment; filename=\"dodi-ve-full-backup-" + Stamp() + ".zip\"");
  w.headers.Set("Cache-Control", "no-store");
  w.filePath = zip_path;
  w.removeFileAfter = true;
}

namespace {

// What both restore roads hold an upload to before anything is swapped: its rows as the forms
// store them (each host by the form's whole rule, the settings within the forms' bounds), then
// the configuration an apply would render from it against the certificate folder as the
// restore leaves it (a TLS listener without any certificate, ...). The caller holds the apply
// lock, so no apply runs between this check and the restore's own.
store::RowCheck restoredRowCheck(Server& s) {
  return [&s](store::DB& upload) -> Status {
    DODIVE_TRY(haproxy::CheckStoredRows(upload, paths::Get().haproxy_certs_dir));
    if (!s.haproxy) return Ok();
    if (auto st = checkApplicable(upload, *s.haproxy, s.adminBackend()); !st)
      return Wrapped(st.error(), "die Konfiguration aus dem Backup");
    return Ok();
  };
}

}  // namespace

void handleBackupRestore(Server& s, Request& r, Response& w) {
  std::unique_lock lock(g_restore_mu, std::try_to_lock);
  if (!lock) return redirectMsg(w, "error", kRestoreBusy);
  constexpr std::string_view kNoFile = "Keine Datei ausgewählt oder zu groß (max 200 MB)";
  r.body.SetLimit(std::min<uint64_t>(r.body.Limit(), kPlainRestoreCap));
  auto mp = r.Multipart();
  if (!mp) return redirectMsg(w, "error", kNoFile);
  const FormFile* f = (*mp)->File("backup");
  // The form may have been read before this handler (the CSRF gate): the file's own size counts.
  if (!f || f->size == 0 || static_cast<uint64_t>(f->size) > kPlainRestoreCap)
    return redirectMsg(w, "error", kNoFile);
  std::string tmp = s.db->Path + ".restore.tmp";
  ::unlink(tmp.c_str());
  if (auto st = SaveUpload(*f, tmp); !st) {
    ::unlink(tmp.c_str());
    return redirectMsg(w, "error", UploadFailed(st.error(), "Upload: "));
  }
  // From the check of the upload to the apply of the restored state no other apply runs, no
  // change of a host is half done (a change holds the lock from its write to its apply), and no
  // certificate request takes its result over into the restored records.
  auto applyLock = LockApply();
  store::RestoreReport report;
  if (auto st = store::RestoreFrom(*s.db, tmp, restoredRowCheck(s), &report); !st) {
    ::unlink(tmp.c_str());
    log::Printf("ERROR: restore failed, rolled back: {}", st.error().message);
    auditDetail(r, "Datenbank aus {} nicht wiederhergestellt, nichts geändert", UploadName(*f));
    return redirectMsg(w, "error", "Restore fehlgeschlagen: " + st.error().message);
  }
  ::unlink(tmp.c_str());
  auditDetail(r, "Datenbank wiederhergestellt aus {} (nur Datenbank); {}", UploadName(*f),
              KeptAuditText(report));
  settleInterruptedCertRequests(*s.db, kRequestRestored, false);
  if (auto st = s.syncHAProxy(); !st) {
    log::Printf("WARN: haproxy resync after restore: {}", st.error().message);
    return redirectMsg(w, "error",
                       "Datenbank wiederhergestellt, aber HAProxy hat die Konfiguration daraus "
                       "nicht übernommen — es läuft mit der bisherigen weiter: " +
                           st.error().message);
  }
  log::Printf("Database restored successfully via hot-swap.");
  redirectMsg(w, "success", "Datenbank wiederhergestellt — kein Neustart erforderlich.");
}

void handleFullBackupRestore(Server& s, Request& r, Response& w) {
  std::unique_lock lock(g_restore_mu, std::try_to_lock);
  if (!lock) return redirectMsg(w, "error", kRestoreBusy);
  auto fail = [&](std::string_view text) { redirectMsg(w, "error", text); };
  r.body.SetLimit(std::min<uint64_t>(r.body.Limit(), kFullRestoreCap));
  auto mp = r.Multipart();
  if (!mp) return fail("Keine Datei ausgewählt: " + mp.error().message);
  const FormFile* f = (*mp)->File("backup");
  if (!f) return fail("Keine Datei ausgewählt: kein Feld backup");
  if (static_cast<uint64_t>(f->size) > kFullRestoreCap)
    return fail("Keine Datei ausgewählt: größer als 500 MB");

  const std::string dir = DirOf(s.db->Path);
  std::string zip_path = dir + "/zerv-fullrestore-" + RandomSuffix() + ".zip";
  Cleanup drop_zip{zip_path};
  if (auto st = SaveUpload(*f, zip_path); !st)
    return fail(UploadFailed(st.error(), "Upload lesen: "));
  auto zr = backup::Reader::Open(zip_path);
  if (!zr) return fail("Keine gültige ZIP-Datei: " + zr.error().message);

  const std::string staging = StagingDir(s.db->Path);
  RecoverStaging(staging);
  if (::mkdir(staging.c_str(), 0700) != 0)
    return fail(fmt::format("Staging-Verzeichnis: {}", textfmt::ErrnoText(errno)));
  Cleanup drop_staging{staging, true};

  bool have_db = false, have_key = false;
  std::vector<std::string> certs;
  // Certificate files of the archive that are not restored, each with why.
  std::vector<std::string> refused;
  for (const auto& e : (*zr)->Entries()) {
    const std::string& n = e.name;
    if (n.ends_with("/")) continue;
    std::string base = n.substr(n.rfind('/') == std::string::npos ? 0 : n.rfind('/') + 1);
    if (n == backup::kEntryDB) {
      if (auto st = StageEntry(**zr, e, staging + "/zerv.db", kDBEntryCap, 0600); !st)
        return fail("zerv.db entpacken: " + st.error().message);
      have_db = true;
    } else if (n == backup::kEntryKey) {
      if (auto st = StageEntry(**zr, e, staging + "/secret.key", kKeyEntryCap, 0600); !st)
        return fail("secret.key entpacken: " + st.error().message);
      have_key = true;
    } else if (n.starts_with(backup::kCertsPrefix)) {
      auto file = backup::CertEntryFile(n);
      if (!file) {
        log::Printf("WARN: full-restore: skipping suspicious entry {}", textfmt::Quote(n));
        // A certificate file whose name the folder does not take is named in the answer.
        if (n.ends_with(".pem")) refused.push_back(file.error().message);
        continue;
      }
      base = *file;
      if (auto st = StageEntry(**zr, e, staging + "/certs/" + base, kCertEntryCap, 0600); !st)
        return fail("Zertifikat entpacken: " + st.error().message);
      if (std::find(certs.begin(), certs.end(), base) == certs.end()) certs.push_back(base);
    } else if (n.starts_with("device-ca/")) {
      if (base != "ca.key" && base != "ca.pem") {
        log::Printf("WARN: full-restore: skipping suspicious entry {}", textfmt::Quote(n));
        continue;
      }
      if (auto st = StageEntry(**zr, e, staging + "/device-ca/" + base, kCAEntryCap,
                               base == "ca.key" ? 0600 : 0644);
          !st)
        return fail("Geräte-CA entpacken: " + st.error().message);
    }
  }
  if (!have_db)
    return fail(
        "Kein zerv.db in der ZIP-Datei — ist das ein gültiges DODI-VE Full-Backup (erstellt mit "
        "'Full-Backup herunterladen')?");
  if (auto st = store::validateZervBackup(staging + "/zerv.db"); !st)
    return fail("Datenbank im Backup ist nicht brauchbar: " + st.error().message);
  std::shared_ptr<secret::Box> new_box;
  if (have_key) {
    if (auto st = secret::ValidateKeyFile(staging + "/secret.key"); !st)
      return fail("secret.key im Backup ist unbrauchbar: " + st.error().message);
    auto box = secret::Box::Load(staging + "/secret.key", false);
    if (!box) return fail("secret.key im Backup ist unbrauchbar: " + box.error().message);
    new_box = *box;
  }
  const std::string staged_ca = staging + "/device-ca";
  bool ca_key = ::access((staged_ca + "/ca.key").c_str(), R_OK) == 0;
  bool ca_pem = ::access((staged_ca + "/ca.pem").c_str(), R_OK) == 0;
  bool ca_complete = ca_key && ca_pem;
  if (ca_key != ca_pem)
    return fail(std::string("Geräte-CA im Backup: ") +
                (ca_key ? "ca.pem fehlt oder ist unlesbar" : "ca.key fehlt oder ist unlesbar"));
  if (ca_complete) {
    if (auto ca = deviceca::Load(staged_ca); !ca)
      return fail("Geräte-CA im Backup: " + ca.error().message);
  }

  // A bundle HAProxy could not load is not restored: the file in place keeps serving.
  std::erase_if(certs, [&](const std::string& name) {
    auto text = fsutil::ReadFile(staging + "/certs/" + name);
    Status st = text ? pki::CheckBundle(*text) : Errf("{}", textfmt::ErrnoText(errno));
    if (st) return false;
    log::Printf("WARN: full-restore: {} nicht übernommen: {}", name, st.error().message);
    refused.push_back(name + " (" + st.error().message + ")");
    return true;
  });

  const std::string cert_dir = paths::Get().haproxy_certs_dir;
  // From HAProxy's check of the bundles to the apply of the restored state no deploy runs:
  // none loads a bundle that HAProxy has not checked.
  auto applyLock = LockApply();
  if (s.haproxy && !certs.empty()) {
    auto stagedOf = [&](const std::string& name) {
      return StagedBundle{staging + "/certs/" + name, cert_dir + "/" + name};
    };
    std::vector<StagedBundle> all;
    for (const auto& name : certs) all.push_back(stagedOf(name));
    // One check for all; when HAProxy refuses, one for each tells which.
    if (!checkBundlesWithHAProxy(*s.haproxy, all)) {
      std::erase_if(certs, [&](const std::string& name) {
        Status st = checkBundlesWithHAProxy(*s.haproxy, {stagedOf(name)});
        if (st) return false;
        log::Printf("WARN: full-restore: {} nicht übernommen: {}", name, st.error().message);
        // HAProxy's reasons stay in the log: the answer keeps room for the rest.
        refused.push_back(name + " (von HAProxy abgelehnt, Gründe im Log)");
        return true;
      });
    }
  }

  // The staged database tells a restore cut off before its swap (it is still there) from one
  // cut off after it (the swap moved it): it is on disk before anything is placed.
  if (auto st = Durable(staging + "/zerv.db"); !st)
    return fail("Staging-Verzeichnis: " + st.error().message);
  RestoreSet set(staging + "/rollback");
  for (const auto& name : certs) {
    if (auto st = set.Place(staging + "/certs/" + name, cert_dir + "/" + name, RestoreSet::Bundle(),
                            0755);
        !st) {
      set.Rollback();
      return fail("Zertifikat schreiben: " + st.error().message);
    }
  }
  if (ca_complete) {
    const std::string ca_dir = deviceca::DefaultDir();
    for (const char* name : {"ca.pem", "ca.key"}) {
      mode_t mode = std::string_view(name) == "ca.key" ? 0600 : 0644;
      if (auto st = set.Place(staged_ca + "/" + name, ca_dir + "/" + name,
                              RestoreSet::Private(mode), 0700);
          !st) {
        set.Rollback();
        return fail("Geräte-CA schreiben: " + st.error().message);
      }
    }
  }
  if (have_key) {
    if (auto st = set.Place(staging + "/secret.key", dir + "/secret.key", RestoreSet::Private(0600),
                            0700);
        !st) {
      set.Rollback();
      return fail("secret.key schreiben: " + st.error().message);
    }
  }
  auto old_box = s.db->SecretBox();
  // The restored database's sealed values open only with its own key: both change together.
  if (new_box) s.db->SetSecret(new_box);
  store::RestoreReport report;
  if (auto st = store::RestoreFrom(*s.db, staging + "/zerv.db", restoredRowCheck(s), &report);
      !st) {
    if (new_box) s.db->SetSecret(old_box);
    set.Rollback();
    auditDetail(r, "Vollständige Sicherung {} nicht wiederhergestellt, nichts geändert",
                UploadName(*f));
    log::Printf("ERROR: full-restore DB failed, everything rolled back: {}", st.error().message);
    // A file left out can be why (a host whose certificate it was): it is named first, before
    // the answer's length runs out.
    std::string left_out;
    if (!refused.empty())
      left_out = "Nicht verwendbar im Backup: " + textfmt::Join(refused, "; ") + " — ";
    return fail("Datenbank-Restore fehlgeschlagen, nichts übernommen: " + left_out +
                st.error().message);
  }
  set.Commit();
  {
    std::vector<std::string> put{"Datenbank"};
    if (have_key) put.push_back("Schlüssel der gespeicherten Geheimnisse");
    if (ca_complete) put.push_back("Geräte-CA");
    put.push_back(certs.size() == 1 ? std::string("1 Zertifikat")
                                    : fmt::format("{} Zertifikate", certs.size()));
    std::string detail = fmt::format("Vollständige Sicherung wiederhergestellt aus {}: {}",
                                     UploadName(*f), textfmt::Join(put, ", "));
    if (!refused.empty())
      detail += fmt::format(" ({} nicht übernommen)",
                            refused.size() == 1 ? std::string("1 Zertifikat")
                                                : fmt::format("{} Zertifikate", refused.size()));
    auditDetailText(r, detail + "; " + KeptAuditText(report));
  }
  settleInterruptedCertRequests(*s.db, kRequestRestored, false);
  Status applied = s.syncHAProxy();
  if (!applied) log::Printf("WARN: haproxy resync after full restore: {}", applied.error().message);
  log::Printf(
      "Full backup restored: {} cert(s) + database (secret.key restored: {}, device-ca: {}).",
      certs.size(), have_key, ca_complete);
  if (!applied || !refused.empty()) {
    std::string done = fmt::format("Datenbank + {} Zertifikat(e){}{}", certs.size(),
                                   have_key ? " + Verschlüsselungsschlüssel" : "",
                                   ca_complete ? " + Geräte-CA" : "");
    std::string missing;
    if (!refused.empty()) {
      missing += " Nicht übernommen (unbrauchbar, die bisherige Datei bleibt): ";
      for (size_t i = 0; i < refused.size(); ++i) missing += (i ? "; " : "") + refused[i];
      missing += ".";
    }
    if (!applied) {
      missing +=
          " HAProxy hat die wiederhergestellte Konfiguration nicht übernommen — es läuft mit der "
          "bisherigen weiter: " +
          applied.error().message;
    }
    return redirectMsg(
        w, "error",
        "Full-Backup nur teilweise wiederhergestellt — übernommen: " + done + "." + missing);
  }
  if (have_key)
    return redirectMsg(w, "success",
                       fmt::format("Full-Backup wiederhergestellt — Datenbank + {} Zertifikat(e) + "
                                   "Verschlüsselungsschlüssel importiert.",
                                   certs.size()));
  redirectMsg(
      w, "success",
      fmt::format("Full-Backup wiederhergestellt — Datenbank + {} Zertifikat(e) importiert. "
                  "Kein Neustart erforderlich.",
                  certs.size()));
}

void RecoverInterruptedRestore(const std::string& db_path) {
  RecoverStaging(StagingDir(db_path));
  // The uploads of restores that were cut off.
  std::error_code ec;
  fs::remove(db_path + ".restore.tmp", ec);
  for (fs::directory_iterator it(DirOf(db_path), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("zerv-fullrestore-") && name.ends_with(".zip")) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

}  // namespace dodive::api
