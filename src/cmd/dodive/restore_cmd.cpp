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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "api/apply.h"
#include "api/manager_control.h"
#include "backup/archive.h"
#include "certexport/authkeys.h"
#include "certexport/grants.h"
#include "cli/flags.h"
#include "cmd/dodive/app.h"
#include "cmd/dodive/backup_paths.h"
#include "cmd/dodive/service_account.h"
#include "fsutil/fsutil.h"
#include "haproxy/manager.h"
#include "haproxy/validate.h"
#include "paths/paths.h"
#include "pki/bundle.h"
#include "secret/box.h"
#include "store/db.h"
#include "store/import.h"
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

// What a restore leaves out of the archive, each named as it is left out. With
// --leave-out-refused each is one line "restore: ausgelassen: <entry>: <reason>" on standard
// output and the restore still succeeds; without it a "skipped" line on standard error, and the
// restore ends as incomplete. Files and rows of the database are counted apart.
class LeftOut {
 public:
  explicit LeftOut(bool tolerated) : tolerated_(tolerated) {}
  bool Tolerated() const { return tolerated_; }
  size_t Count() const { return files_ + rows_; }
  size_t Files() const { return files_; }
  size_t Rows() const { return rows_; }
  // `why` in German.
  void Name(std::string_view entry, std::string_view why) {
    ++files_;
    Say(entry, why);
  }
  // A row (or table) of the archive's database.
  void NameRow(std::string_view why) {
    ++rows_;
    Say(backup::kEntryDB, why);
  }
  // An entry that could not be copied out of the archive.
  void NameUnpacked(std::string_view entry, const Error& e) {
    if (!tolerated_) return Name(entry, e.message);
    if (e.Is(backup::kErrEntryTooLarge))
      return Name(entry, fmt::format("größer als {} Bytes", backup::kMaxFileBytes));
    if (e.Is(kErrDiskFull)) return Name(entry, e.message);
    Name(entry, "nicht entpackt: " + e.message);
  }

 private:
  void Say(std::string_view entry, std::string_view why) const {
    if (tolerated_)
      std::cout << "restore: ausgelassen: " << entry << ": " << why << "\n";
    else
      std::cerr << "restore: skipped " << entry << ": " << why << "\n";
  }
  bool tolerated_;
  size_t files_ = 0;
  size_t rows_ = 0;
};

// With --leave-out-refused the archive's database is taken in as data: a new database of this
// program's own schema receives its rows table by table, each row through the restore's row
// rule on its own (haproxy::StoredRowGate); a row that does not go in is left out and named.
// No index, trigger or view of the archive's database is ever run or copied, and sign-in state
// (sessions, failed sign-ins) is not carried: everyone signs in again. Names the users it took
// with their roles. `fresh` is the new database's path (a name not in use).
Status ImportArchiveDatabase(const std::string& db_copy, const std::string& fresh,
                             const std::string& cert_dir, LeftOut& left) {
  const haproxy::StoredRowGate gate(cert_dir);
  store::ImportGate hooks;
  hooks.row = [&](store::DB& db, std::string_view table, int64_t rowid) {
    return gate.Row(db, table, rowid);
  };
  hooks.table_done = [&](store::DB& db, std::string_view table,
                         const std::function<void(std::string)>& refused) {
    return gate.TableDone(db, table, refused);
  };
  auto imported = store::ImportRows(db_copy, fresh, haproxy::StoredRowGate::Order(), hooks,
                                    [&](std::string why) { left.NameRow(why); });
  if (!imported) return std::unexpected(imported.error());
  auto pool = store::Pool::Make(fresh, 1);
  Status listed = [&]() -> Status {
    store::DB db(fresh, pool);
    auto users = store::ListUsers(db);
    if (!users) return Wrapped(users.error(), "benutzer lesen");
    for (const auto& u : *users) {
      std::cout << "restore: Benutzer: " << textfmt::QuoteStart(u.Username, 100) << " ("
                << (u.IsViewer() ? "viewer" : "admin") << ")\n";
    }
    return Ok();
  }();
  pool->Close();
  if (!listed) return listed;
  std::cout << "restore: Anmeldungen nicht übernommen: alle Benutzer melden sich neu an\n";
  return Ok();
}

// The certificate-export grants of the archive, staged beside the live store. Each grant is
// held to the rule the export itself holds it to (Grant::Validate); one that fails is left out
// and named, the others are written as the store writes its file. A file that is no grants
// store at all is left out whole.
void StageGrants(backup::Reader& r, const backup::EntryInfo& e, const std::string& dest,
                 Stage& stage, LeftOut& left) {
  if (auto st = stage.MakeDir(DirOf(dest), 0750); !st) {
    left.Name(e.name, "Ordner nicht angelegt: " + st.error().message);
    return;
  }
  (void)fsutil::ChmodDirNoFollow(DirOf(dest), 02750);  // as the store makes its folder
  auto tmp = r.ExtractBeside(e, dest, 0640);
  if (!tmp) {
    left.NameUnpacked(e.name, tmp.error());
    return;
  }
  auto drop = [&](const std::string& why) {
    ::unlink(tmp->c_str());
    left.Name(e.name, why);
  };
  std::ifstream in(*tmp, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return drop("keine Freigabedatei (kein JSON-Objekt)");
  nlohmann::ordered_json out;
  out["enabled"] = false;
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return drop("keine Freigabedatei (enabled ist kein Wahrheitswert)");
    out["enabled"] = it->get<bool>();
  }
  out["grants"] = nlohmann::ordered_json::object();
  if (auto it = j.find("grants"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return drop("keine Freigabedatei (grants ist kein Objekt)");
    std::map<std::string, certexport::Grant> kept;
    for (const auto& [id, v] : it->items()) {
      auto g = certexport::GrantFromJSON(v);
      Status ok = g ? Ok() : Status(std::unexpected(g.error()));
      if (g && g->ID.empty()) g->ID = id;
      if (g && g->ID != id) ok = Err("ihre ID weicht von ihrem Schlüssel ab");
      if (ok) ok = g->Validate();
      if (!ok) {
        left.Name(e.name,
                  fmt::format("Freigabe {} ungültig: {}", textfmt::Quote(id), ok.error().message));
        continue;
      }
      kept[id] = std::move(*g);
    }
    for (const auto& [id, g] : kept) out["grants"][id] = certexport::GrantToJSON(g);
  }
  std::string data = out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  int fd = ::open(tmp->c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  bool written = fd >= 0 && fsutil::WriteAll(fd, data) && ::fsync(fd) == 0;
  std::string err = std::strerror(errno);
  if (fd >= 0 && ::close(fd) != 0 && written) {
    written = false;
    err = std::strerror(errno);
  }
  if (!written) return drop("nicht geschrieben: " + err);
  stage.Add({e.name, dest, *tmp, false});
}

// The export's authorized_keys beside the restored grants, rendered from them as the web
// process renders it after every change: without it the SSH side would not know the grants.
void SyncAuthorizedKeys(const std::string& grants, LeftOut& left) {
  const paths::Paths& at = paths::Get();
  auto store = std::make_shared<certexport::JSONStore>(grants);
  certexport::Syncer sync(store, at.forced_command, DirOf(grants) + "/authorized_keys",
                          at.haproxy_certs_dir);
  if (auto st = sync.Sync(); !st)
    left.Name("certexport/authorized_keys", "nicht neu geschrieben: " + st.error().message);
}

// The restore's own row in the restored database's audit log: the archive as given on the
// command line and what was put back. The database is in place whatever the row's fate: a row
// that cannot be written is said on standard error.
void RecordRestore(const BackupPaths& p, const std::string& zip,
                   const std::vector<std::string>& placed, const LeftOut& left,
                   const store::RestoreReport& report) {
  size_t certs = 0;
  std::vector<std::string> put{"Datenbank"};
  for (const auto& e : placed) {
    if (e == backup::kEntryKey) put.push_back("Schlüssel der gespeicherten Geheimnisse");
    if (e == backup::kEntryCAKey) put.push_back("Geräte-CA");
    if (e == backup::kEntryHAProxy) put.push_back("HAProxy-Konfiguration");
    if (e == backup::kEntryCrtList) put.push_back("crt-list");
    if (e == backup::kEntryGrants) put.push_back("Freigaben des Zertifikatsexports");
    if (e.starts_with(backup::kCertsPrefix)) ++certs;
  }
  put.push_back(certs == 1 ? std::string("1 Zertifikat") : fmt::format("{} Zertifikate", certs));
  store::ActivityLog row;
  row.Action = "restore";
  row.Target = "Kommandozeile";
  row.Detail = fmt::format("Sicherung wiederhergestellt aus {} (Kommandozeile): {}",
                           textfmt::QuoteStart(zip, 200), textfmt::Join(put, ", "));
  if (left.Files() > 0) row.Detail += fmt::format(" ({} Datei(en) nicht übernommen)", left.Files());
  if (left.Rows() > 0)
    row.Detail += fmt::format(" ({} Zeile(n) der Datenbank nicht übernommen)", left.Rows());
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
int RestoreArchive(const BackupPaths& p, const std::string& zip, std::optional<int> fd,
                   bool leave_out_refused) {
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
  // restore then ends without "ok" unless told to leave out what it refuses (see the end).
  LeftOut left(leave_out_refused);
  auto skipped = [&](const std::string& name, const std::string& why) { left.Name(name, why); };
  // The device CA's key and certificate go in together or not at all.
  bool ca_left_out = false;
  // Copies an entry beside its destination; optional ones that fail are reported and skipped.
  auto put = [&](const backup::EntryInfo& e, const std::string& dest, mode_t mode, bool required,
                 std::string_view stage_text, bool for_haproxy = false) -> bool {
    auto tmp = r.ExtractBeside(e, dest, mode, backup::kMaxFileBytes, for_haproxy);
    if (!tmp) {
      if (required) {
        Fail(stage_text, tmp.error().message);
        return false;
      }
      left.NameUnpacked(e.name, tmp.error());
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
      put(e, p.haproxy, 0640, false, "", true);
    } else if (n == backup::kEntryCrtList) {
      put(e, p.crt_list, 0640, false, "", true);
    } else if (n == backup::kEntryCAKey || n == backup::kEntryCAPem) {
      if (ca_left_out) {
        skipped(n, "gehört zur ausgelassenen Geräte-CA");
        continue;
      }
      if (auto st = stage.MakeDir(p.device_ca, 0700); !st) {
        if (!left.Tolerated()) {
          Fail("restore: device-ca:", st.error().message);
          return 1;
        }
        ca_left_out = true;
        skipped(n, "Ordner der Geräte-CA nicht angelegt: " + st.error().message);
        continue;
      }
      bool key = n == backup::kEntryCAKey;
      std::string dest = p.device_ca + (key ? "/ca.key" : "/ca.pem");
      if (left.Tolerated()) {
        auto tmp = r.ExtractBeside(e, dest, key ? 0600 : 0644);
        if (tmp) {
          stage.Add({e.name, dest, *tmp, true});
          continue;
        }
        ca_left_out = true;
        left.NameUnpacked(n, tmp.error());
        continue;
      }
      if (!put(e, dest, key ? 0600 : 0644, true, "restore: " + n + ":")) return 1;
    } else if (n == backup::kEntryGrants) {
      StageGrants(r, e, p.grants, stage, left);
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
      auto tmp = r.ExtractBeside(e, dest, pki::kBundleMode, backup::kMaxFileBytes, true);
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
  if (ca_left_out) {
    // Half a device CA left out is all of it left out: the file in place of the other half
    // belongs to the CA that stays.
    std::erase_if(stage.Files(), [&](const Staged& f) {
      if (f.entry != backup::kEntryCAKey && f.entry != backup::kEntryCAPem) return false;
      ::unlink(f.tmp.c_str());
      skipped(f.entry, "gehört zur ausgelassenen Geräte-CA");
      return true;
    });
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
  // The database is checked before anything live is touched (a database taken in row by row
  // is checked as data by the import itself: nothing of its schema runs).
  if (auto st = left.Tolerated() ? Ok() : store::ValidateBackup(db_copy); !st) {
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
  if (left.Tolerated()) {
    // The rows come in one by one into a database of root's own making; that file is what the
    // store swaps in, held to every check a restore makes.
    std::string fresh = db_copy + ".import";
    ::unlink(fresh.c_str());
    if (auto st = ImportArchiveDatabase(db_copy, fresh, p.cert_dir, left); !st) {
      (*db)->Close();
      Fail("restore: db import:", st.error().message);
      return 1;
    }
    ::unlink(db_copy.c_str());
    db_copy = fresh;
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
  bool grants = false;
  std::vector<std::string> placed;
  for (const auto& s : stage.Files()) {
    const std::string& tmp = s.tmp;
    if (::rename(tmp.c_str(), s.dest.c_str()) == 0) {
      grants = grants || s.entry == backup::kEntryGrants;
      placed.push_back(s.entry);
      continue;
    }
    std::string msg = "rename " + tmp + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    if (s.required && (s.entry == backup::kEntryKey || !left.Tolerated())) {
      Fail(s.entry == backup::kEntryKey ? "restore: secret.key:" : "restore: " + s.entry + ":",
           msg);
      code = 1;
    } else {
      skipped(s.entry, left.Tolerated() ? "nicht an seinen Platz gebracht: " + msg : msg);
    }
  }
  stage.Files().clear();
  if (grants) SyncAuthorizedKeys(p.grants, left);
  RecordRestore(p, zip, placed, left, report);
  if (code != 0) return code;
  if (left.Count() > 0 && !left.Tolerated()) {
    // The database and every other file are in place; the archive was not restored whole.
    Fail("restore: incomplete:",
         fmt::format("the database and the other files are restored, {} file(s) of the backup "
                     "are not (named above)",
                     left.Count()));
    return 1;
  }
  std::cout << "ok\n";
  return 0;
}

}  // namespace

int RunRestore(const std::vector<std::string>& args) {
  BackupPaths p;
  bool leave_out = false;
  cli::FlagSet fs("restore");
  DefineBackupFlags(fs, p);
  fs.Bool(&leave_out, "leave-out-refused", false,
          "leave out and name what the restore refuses (certificates, rows, grants) instead of "
          "failing; the database is taken in row by row, without sign-in state");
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
  auto restore = [&] { return RestoreArchive(p, zip, *fd, leave_out); };
  // The archive's entry names reach the output: as the account's are, they are passed on as
  // plain text, bounded, also when root restores in this process's own name.
  int code = *acct ? RunAsAccount(**acct, "restore", restore)
                   : (*fd ? RunWithPlainOutput("restore", restore) : restore());
  if (*fd) ::close(**fd);
  return code;
}

}  // namespace dodive::app
