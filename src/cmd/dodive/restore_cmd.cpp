// The offline `restore` subcommand: puts the contents of a backup archive back in place.
//
// It works in two phases so that a refused archive changes nothing: first every entry is
// copied to a new file of a fresh name beside its destination (never through what stands at a
// name) and the database copy is checked; only when the store has accepted and swapped in the
// database are the key file, the device CA, the certificates and the HAProxy files renamed over
// the live ones. A key file from another database would leave the live database's sealed
// values unreadable.
//
// Run by root while the service runs as its own account, the whole restore runs as that
// account (the account's folders are its own to write; a link it planted there reaches only
// what it could write itself), and root only opens the archive for it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "api/apply.h"
#include "api/manager_control.h"
#include "backup/archive.h"
#include "cli/flags.h"
#include "cmd/dodive/app.h"
#include "cmd/dodive/backup_paths.h"
#include "cmd/dodive/service_account.h"
#include "haproxy/manager.h"
#include "haproxy/validate.h"
#include "pki/bundle.h"
#include "secret/box.h"
#include "store/db.h"
#include "store/restore.h"
#include "store/users.h"
#include "textfmt/textfmt.h"

namespace dodive::app {
namespace {

// One file waiting beside its destination.
struct Staged {
  std::string entry;
  std::string dest;
  std::string tmp;        // the copy waiting beside dest under a fresh name
  bool required = false;  // a failure to place it stops the restore
};

class Stage {
 public:
  ~Stage() { Discard(); }
  // Removes every temporary file and the directories made for them.
  void Discard() {
    for (const auto& s : files_) ::unlink(s.tmp.c_str());
    files_.clear();
    for (auto it = made_dirs_.rbegin(); it != made_dirs_.rend(); ++it) ::rmdir(it->c_str());
    made_dirs_.clear();
  }
  void Add(Staged s) {
    for (auto& f : files_) {
      if (f.dest == s.dest) {  // a later entry of the same name counts
        ::unlink(f.tmp.c_str());
        f = std::move(s);
        return;
      }
    }
    files_.push_back(std::move(s));
  }
  Status MakeDir(const std::string& dir, mode_t mode) {
    std::vector<std::string> missing;
    std::filesystem::path p(dir);
    while (!p.empty() && !std::filesystem::exists(p)) {
      missing.push_back(p.string());
      if (p == p.parent_path()) break;
      p = p.parent_path();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST)
        return Errf("mkdir {}: {}", *it, std::strerror(errno));
      made_dirs_.push_back(*it);
    }
    return Ok();
  }
  std::vector<Staged>& Files() { return files_; }
  void Keep() { made_dirs_.clear(); }

 private:
  std::vector<Staged> files_;
  std::vector<std::string> made_dirs_;
};

// The restore's own row in the restored database's audit log: the archive as given on the
// command line and what was put back. The database is in place whatever the row's fate: a row
// that cannot be written is said on standard error.
void RecordRestore(const BackupPaths& p, const std::string& zip,
                   const std::vector<std::string>& placed, size_t left_out,
                   const store::RestoreReport& report) {
  size_t certs = 0;
  std::vector<std::string> put{"Datenbank"};
  for (const auto& e : placed) {
    if (e == backup::kEntryKey) put.push_back("Schlüssel der gespeicherten Geheimnisse");
    if (e == backup::kEntryCAKey) put.push_back("Geräte-CA");
    if (e == backup::kEntryHAProxy) put.push_back("HAProxy-Konfiguration");
    if (e == backup::kEntryCrtList) put.push_back("crt-list");
    if (e.starts_with(backup::kCertsPrefix)) ++certs;
  }
  put.push_back(certs == 1 ? std::string("1 Zertifikat") : fmt::format("{} Zertifikate", certs));
  store::ActivityLog row;
  row.Action = "restore";
  row.Target = "Kommandozeile";
  row.Detail = fmt::format("Sicherung wiederhergestellt aus {} (Kommandozeile): {}",
                           textfmt::QuoteStart(zip, 200), textfmt::Join(put, ", "));
  if (left_out > 0) row.Detail += fmt::format(" ({} Datei(en) nicht übernommen)", left_out);
  row.Detail += report.audit_rows_kept == 1
                    ? std::string("; 1 Eintrag des Audit-Logs seit der Sicherung behalten")
                    : fmt::format("; {} Einträge des Audit-Logs seit der Sicherung behalten",
                                  report.audit_rows_kept);
  auto db = store::DB::Open(p.db);
  Status st = db ? store::InsertActivity(**db, row) : Status(std::unexpected(db.error()));
  if (db) (*db)->Close();
  if (!st) std::cerr << "restore: audit log: " << st.error().message << "\n";
}

// The archive at `zip`, or behind `fd` when root opened it for the account.
int RestoreArchive(const BackupPaths& p, const std::string& zip, std::optional<int> fd) {
  auto zr = fd ? backup::Reader::OpenFd(*fd) : backup::Reader::Open(zip);
  if (!zr) {
    Fail("restore: open zip:", zr.error().message);
    return 1;
  }
  backup::Reader& r = **zr;

  // Phase one: copy every entry next to its destination.
  Stage stage;
  std::string db_copy;
  struct Remove {
    std::string* path;
    ~Remove() {
      if (!path->empty()) ::unlink(path->c_str());
    }
  } remove_copy{&db_copy};
  const std::string db_dir = DirOf(p.db);
  if (auto st = stage.MakeDir(db_dir, 0755); !st) {
    Fail("restore: extract db:", st.error().message);
    return 1;
  }
  // Files of the backup that are not put in place: each is named as it is left out, and the
  // restore then ends without "ok" (see the end).
  size_t left_out = 0;
  auto skipped = [&](const std::string& name, const std::string& why) {
    std::cerr << "restore: skipped " << name << ": " << why << "\n";
    ++left_out;
  };
  // Copies an entry beside its destination; optional ones that fail are reported and skipped.
  auto put = [&](const backup::EntryInfo& e, const std::string& dest, mode_t mode, bool required,
                 std::string_view stage_text) -> bool {
    auto tmp = r.ExtractBeside(e, dest, mode);
    if (!tmp) {
      if (required) {
        Fail(stage_text, tmp.error().message);
        return false;
      }
      skipped(e.name, tmp.error().message);
      return true;
    }
    stage.Add({e.name, dest, *tmp, required});
    return true;
  };
  for (const auto& e : r.Entries()) {
    const std::string& n = e.name;
    if (n.ends_with("/")) continue;  // directory entries hold nothing
    if (n == backup::kEntryDB) {
      if (!db_copy.empty()) ::unlink(db_copy.c_str());
      db_copy.clear();
      auto t = r.ExtractTo(e, db_dir);
      if (!t) {
        Fail("restore: extract db:", t.error().message);
        return 1;
      }
      ::chmod(t->c_str(), 0600);
      db_copy = *t;
    } else if (n == backup::kEntryKey) {
      if (!put(e, p.secret_key, 0600, true, "restore: secret.key:")) return 1;
    } else if (n == backup::kEntryHAProxy) {
      put(e, p.haproxy, 0640, false, "");
    } else if (n == backup::kEntryCrtList) {
      put(e, p.crt_list, 0640, false, "");
    } else if (n == backup::kEntryCAKey || n == backup::kEntryCAPem) {
      if (auto st = stage.MakeDir(p.device_ca, 0700); !st) {
        Fail("restore: device-ca:", st.error().message);
        return 1;
      }
      bool key = n == backup::kEntryCAKey;
      std::string dest = p.device_ca + (key ? "/ca.key" : "/ca.pem");
      if (!put(e, dest, key ? 0600 : 0644, true, "restore: " + n + ":")) return 1;
    } else if (n.starts_with(backup::kCertsPrefix)) {
      auto file = backup::CertEntryFile(n);
      if (!file && !n.ends_with(".pem")) {
        std::cerr << "restore: ignored " << n << ": not a certificate file\n";
        continue;
      }
      if (!file) {
        skipped(n, file.error().message);
        continue;
      }
      const std::string& base = *file;
      // A bundle HAProxy could not load stays out: the file in place keeps serving.
      std::string dest = p.cert_dir + "/" + base;
      auto tmp = r.ExtractBeside(e, dest, 0640);
      if (!tmp) {
        skipped(n, tmp.error().message);
        continue;
      }
      std::ifstream in(*tmp, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto st = pki::CheckBundle(text); !st) {
        ::unlink(tmp->c_str());
        skipped(n, st.error().message);
        continue;
      }
      stage.Add({e.name, dest, *tmp, false});
    } else {
      // Readers ignore names they do not know: such an entry is no file of the backup.
      std::cerr << "restore: ignored " << n << ": not part of a backup\n";
    }
  }
  if (db_copy.empty()) {
    Fail("restore:", "archive has no zerv.db");
    return 1;
  }
  // A key file that cannot open anything would make every sealed value of the restored
  // database unreadable: it is checked before anything live is touched, like the database.
  for (const auto& f : stage.Files()) {
    if (f.entry != backup::kEntryKey) continue;
    if (auto st = secret::ValidateKeyFile(f.tmp); !st) {
      Fail("restore: secret.key:", st.error().message);
      return 1;
    }
  }
  // The database is checked before anything live is touched.
  if (auto st = store::ValidateBackup(db_copy); !st) {
    Fail("restore: db restore:", st.error().Wrap("backup-datei ungültig").message);
    return 1;
  }

  // HAProxy's own check of the bundles (the configuration in place, with them loaded on one
  // more TLS bind): a bundle HAProxy refuses stays out, the file in place keeps serving.
  {
    haproxy::Manager mgr(p.haproxy, "");
    auto ctl = api::NewManagerControl(mgr);
    auto isCert = [](const Staged& f) { return f.entry.starts_with(backup::kCertsPrefix); };
    std::vector<api::StagedBundle> bundles;
    for (const auto& f : stage.Files()) {
      if (isCert(f)) bundles.push_back({f.tmp, f.dest});
    }
    Status all = api::checkBundlesWithHAProxy(*ctl, bundles);
    // Without HAProxy no bundle is known to load (nor known not to): the restore changes
    // nothing rather than leave sound certificates out or put unchecked ones in place.
    if (!all && all.error().Is(haproxy::kErrCheckNotRun)) {
      Fail("restore: haproxy check:", all.error().message);
      return 1;
    }
    if (!all) {
      std::erase_if(stage.Files(), [&](const Staged& f) {
        if (!isCert(f)) return false;
        Status st = api::checkBundlesWithHAProxy(*ctl, {{f.tmp, f.dest}});
        if (st) return false;
        ::unlink(f.tmp.c_str());
        skipped(f.entry, st.error().message);
        return true;
      });
    }
  }

  // Phase two: the database through the store's own swap, then the files.
  auto db = store::DB::Open(p.db);
  if (!db) {
    Fail("restore: open db:", db.error().message);
    return 1;
  }
  store::RestoreReport report;
  auto restored = store::RestoreFrom(
      **db, db_copy,
      [&](store::DB& upload) { return haproxy::CheckStoredRows(upload, p.cert_dir); }, &report);
  (*db)->Close();
  if (!restored) {
    Fail("restore: db restore:", restored.error().message);
    return 1;
  }
  db_copy.clear();  // moved into place by the store
  stage.Keep();
  int code = 0;
  std::vector<std::string> placed;
  for (const auto& s : stage.Files()) {
    const std::string& tmp = s.tmp;
    if (::rename(tmp.c_str(), s.dest.c_str()) == 0) {
      placed.push_back(s.entry);
      continue;
    }
    std::string msg = "rename " + tmp + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    if (s.required) {
      Fail(s.entry == backup::kEntryKey ? "restore: secret.key:" : "restore: " + s.entry + ":",
           msg);
      code = 1;
    } else {
      skipped(s.entry, msg);
    }
  }
  stage.Files().clear();
  RecordRestore(p, zip, placed, left_out, report);
  if (code != 0) return code;
  if (left_out > 0) {
    // The database and every other file are in place; the archive was not restored whole.
    Fail("restore: incomplete:",
         fmt::format("the database and the other files are restored, {} file(s) of the backup "
                     "are not (named above)",
                     left_out));
    return 1;
  }
  std::cout << "ok\n";
  return 0;
}

}  // namespace

int RunRestore(const std::vector<std::string>& args) {
  BackupPaths p;
  cli::FlagSet fs("restore");
  DefineBackupFlags(fs, p);
  if (auto code = cli::ParseOrExitCode(fs, args, std::cerr)) return *code == 0 ? 0 : 2;
  if (fs.Args().size() != 1) {
    std::cerr << "usage: dodi-ve restore <zip>\n";
    return 2;
  }
  p.Resolve();
  const std::string& zip = fs.Args()[0];
  auto acct = OfflineAccount();
  if (!acct) {
    Fail("restore:", acct.error().message);
    return 1;
  }
  auto fd = OpenArchiveFor(zip);
  if (!fd) {
    Fail("restore: open zip:", fd.error().message);
    return 1;
  }
  if (!*acct) return RestoreArchive(p, zip, *fd);
  int code = RunAsAccount(**acct, "restore", [&] { return RestoreArchive(p, zip, *fd); });
  ::close(**fd);
  return code;
}

}  // namespace dodive::app
