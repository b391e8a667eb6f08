#include "store/restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "log/log.h"
#include "secret/box.h"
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
// declared type, NOT NULL, default, key position, hidden or generated) and foreign keys, every
// index (its table, uniqueness, where it comes from, whether it is partial, and its columns),
// and the full definition text of every table and index, which alone carries CHECK
// constraints, COLLATE, ON CONFLICT clauses and the expressions of generated columns. SQLite's
// statistics tables are left out: they only steer the query planner.
struct SchemaShape {
  std::map<std::string, std::map<std::string, std::string>> columns;       // table -> column -> def
  std::map<std::string, std::string> foreign_keys;                         // table -> keys
  std::map<std::string, std::string> indexes;                              // name -> definition
  std::map<std::pair<std::string, std::string>, std::string> definitions;  // (type, name) -> sql
};

std::string Quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

bool NameChar(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80;
}

// A definition text reduced to its tokens, so that layout cannot differ where meaning does
// not: blanks and comments go, keywords and bare names are lower-cased (SQLite reads both
// without regard to case), and a quoted name that needs no quotes is written bare. String and
// blob literals, numbers and operators stay as written, and a quoted name that is a keyword
// keeps its quotes: no clause can appear or vanish in the reduction.
std::string NormalisedSQL(std::string_view sql) {
  std::vector<std::string> tokens;
  size_t i = 0, n = sql.size();
  auto quoted_name = [&](char close) {
    std::string name;
    size_t j = i + 1;
    for (; j < n; ++j) {
      if (sql[j] == close) {
        if (close != ']' && j + 1 < n && sql[j + 1] == close) {
          name.push_back(close);
          ++j;
          continue;
        }
        break;
      }
      name.push_back(sql[j]);
    }
    i = std::min(j + 1, n);
    name = textfmt::AsciiLower(name);
    bool plain = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
                 std::all_of(name.begin(), name.end(), [](char c) {
                   return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                 });
    if (plain && !sqlite3_keyword_check(name.data(), static_cast<int>(name.size()))) return name;
    std::string out = "\"";
    for (char c : name) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    return out + "\"";
  };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(sql[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      size_t e = sql.find('\n', i);
      i = e == std::string_view::npos ? n : e + 1;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t e = sql.find("*/", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
    } else if (c == '\'' || ((c == 'x' || c == 'X') && i + 1 < n && sql[i + 1] == '\'')) {
      size_t start = i;
      if (c != '\'') ++i;
      size_t j = i + 1;
      for (; j < n; ++j) {
        if (sql[j] != '\'') continue;
        if (j + 1 < n && sql[j + 1] == '\'') {
          ++j;
          continue;
        }
        break;
      }
      i = std::min(j + 1, n);
      std::string lit(sql.substr(start, i - start));
      if (c != '\'') lit[0] = 'x';
      tokens.push_back(std::move(lit));
    } else if (c == '"' || c == '`') {
      tokens.push_back(quoted_name(static_cast<char>(c)));
    } else if (c == '[') {
      tokens.push_back(quoted_name(']'));
    } else if (NameChar(c) ||
               (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(sql[i + 1])))) {
      // Names, keywords and numbers (a number keeps its dot and exponent).
      bool number = std::isdigit(c) || c == '.';
      size_t j = i;
      while (j < n) {
        unsigned char d = static_cast<unsigned char>(sql[j]);
        if (NameChar(d) || (number && d == '.')) {
          ++j;
        } else if (number && (d == '+' || d == '-') && (sql[j - 1] == 'e' || sql[j - 1] == 'E')) {
          ++j;
        } else {
          break;
        }
      }
      tokens.push_back(textfmt::AsciiLower(sql.substr(i, j - i)));
      i = j;
    } else {
      tokens.emplace_back(1, static_cast<char>(c));
      ++i;
    }
  }
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out.push_back(' ');
    out += t;
  }
  return out;
}

Result<SchemaShape> ReadShape(Conn& c) {
  SchemaShape shape;
  auto defs = c.Query(
      "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE type IN ('table', 'index') AND "
      "name NOT LIKE 'sqlite\\_stat%' ESCAPE '\\'");
  if (!defs) return std::unexpected(defs.error());
  for (const auto& d : *defs) {
    shape.definitions[{d.Text(0), textfmt::AsciiLower(d.Text(1))}] =
        "on " + textfmt::AsciiLower(d.Text(2)) + ": " +
        (d.IsNull(3) ? std::string("-") : NormalisedSQL(d.Text(3)));
  }
  auto tables = c.Query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
      "ESCAPE '\\' ORDER BY name");
  if (!tables) return std::unexpected(tables.error());
  for (const auto& t : *tables) {
    std::string table = t.Text(0);
    auto& cols = shape.columns[textfmt::AsciiLower(table)];
    // table_xinfo, unlike table_info, also lists hidden and generated columns.
    auto info = c.Query("PRAGMA table_xinfo(" + Quoted(table) + ")");
    if (!info) return std::unexpected(info.error());
    for (const auto& col : *info) {
      cols[textfmt::AsciiLower(col.Text("name"))] = fmt::format(
          "type {} notnull {} default {} pk {} hidden {}", textfmt::AsciiLower(col.Text("type")),
          col.Int("notnull"), col.IsNull("dflt_value") ? "-" : col.Text("dflt_value"),
          col.Int("pk"), col.Int("hidden"));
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
  // What the column lists cannot show: constraints, collations, conflict clauses, generated
  // expressions, index expressions and conditions.
  auto what = [](const std::string& type) { return type == "index" ? "index" : "tabelle"; };
  for (const auto& [key, def] : want.definitions) {
    auto it = got.definitions.find(key);
    if (it == got.definitions.end()) return Errf("{} {} fehlt", what(key.first), key.second);
    if (it->second != def) return Errf("{} {} ist anders angelegt", what(key.first), key.second);
  }
  for (const auto& [key, def] : got.definitions) {
    if (!want.definitions.contains(key))
      return Errf("{} {} {}", key.first == "index" ? "unbekannter" : "unbekannte", what(key.first),
                  key.second);
  }
  return {};
}

// Every sealed value of the upload must open with the key this database will be read with: a
// database from another appliance, restored without its key, would keep sealed values that
// nothing can open (packages, second factors, provider credentials would all fail).
Status RefuseForeignSeals(Conn& c, const secret::Box& box) {
  std::string failed;
  auto text = [&](std::string_view where, const std::string& v) {
    for (size_t at = v.find(secret::kTextPrefix); at != std::string::npos && failed.empty();
         at = v.find(secret::kTextPrefix, at + 1)) {
      size_t end = at + secret::kTextPrefix.size();
      while (end < v.size() && (std::isalnum(static_cast<unsigned char>(v[end])) || v[end] == '+' ||
                                v[end] == '/' || v[end] == '=')) {
        ++end;
      }
      // Text that only looks like the mark (typed by someone) is no sealed value.
      size_t b64 = at + secret::kTextPrefix.size();
      auto raw = secret::Base64Decode(std::string_view(v).substr(b64, end - b64));
      if (!raw || raw->size() < secret::kNonceSize + secret::kTagSize) continue;
      if (!box.DecryptStringErr(std::string_view(v).substr(at, end - at))) failed = where;
    }
  };
  struct Column {
    const char* where;
    const char* sql;
  };
  static const Column text_columns[] = {
      {"users.totp_secret",
       "SELECT totp_secret FROM users WHERE instr(totp_secret, 'enc:v1:') > 0"},
      {"certificates.dns_credentials",
       "SELECT dns_credentials FROM certificates WHERE instr(dns_credentials, 'enc:v1:') > 0"},
      {"device_enrollments.password_enc",
       "SELECT password_enc FROM device_enrollments WHERE instr(password_enc, 'enc:v1:') > 0"},
      {"device_enrollments.token_enc",
       "SELECT token_enc FROM device_enrollments WHERE instr(token_enc, 'enc:v1:') > 0"},
      {"settings", "SELECT value FROM settings WHERE instr(value, 'enc:v1:') > 0"},
      {"alert_channels", "SELECT config FROM alert_channels WHERE instr(config, 'enc:v1:') > 0"},
  };
  for (const auto& col : text_columns) {
    auto st = c.ForEach(col.sql, {}, [&](const Row& r) {
      text(col.where, r.Text(0));
      return failed.empty();
    });
    if (!st) return Wrapped(st.error(), "schlüssel-probe");
    if (!failed.empty()) break;
  }
  if (failed.empty()) {
    const size_t magic = secret::kBytesMagic.size();
    auto st = c.ForEach(
        "SELECT payload_enc FROM device_enrollments WHERE substr(payload_enc, 1, 8) = "
        "CAST('ZERVENC1' AS BLOB)",
        {}, [&](const Row& r) {
          Blob b = r.Bytes(0);
          if (b.size() < magic || !box.open(b.data() + magic, b.size() - magic))
            failed = "device_enrollments.payload_enc";
          return failed.empty();
        });
    if (!st) return Wrapped(st.error(), "schlüssel-probe");
  }
  if (failed.empty()) return {};
  return Errf(
      "verschlüsselte werte ({}) lassen sich mit dem schlüssel dieses geräts nicht öffnen — das "
      "backup stammt von einem anderen gerät; bitte das Full-Backup mit seinem secret.key "
      "wiederherstellen",
      failed);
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

// Every AUTOINCREMENT table takes its next id above both its counter and its largest id; at
// the top of the 64-bit range each insert fails (the activity log among them: changes would
// go through unrecorded). A counter above the table's largest id is no fault by itself (the
// newest rows were deleted), so both are held against a bound no appliance reaches. A counter
// of a table that is not ours would be taken over by a later migration that creates it.
Status RefuseExhaustedCounters(Conn& c) {
  auto seqs = c.Query(
      "SELECT s.name, typeof(s.seq), CAST(s.seq AS TEXT), m.name IS NOT NULL FROM sqlite_sequence "
      "s LEFT JOIN sqlite_master m ON m.type = 'table' AND m.name = s.name ORDER BY s.name");
  if (!seqs) return Wrapped(seqs.error(), "zähler-probe");
  for (const auto& r : *seqs) {
    std::string table = r.Text(0);
    if (r.Int(3) == 0) {
      return Errf("sqlite_sequence enthält einen zähler für die unbekannte tabelle {}",
                  textfmt::Quote(table));
    }
    if (r.Text(1) != "integer") {
      return Errf("der zähler der tabelle {} ist keine ganze zahl ({})", table, r.Text(2));
    }
  }
  auto over = c.QueryRow(
      "SELECT name, seq FROM sqlite_sequence WHERE seq > ? OR seq < 0 ORDER BY name LIMIT 1",
      {kMaxRestoredRowID});
  if (!over) return Wrapped(over.error(), "zähler-probe");
  if (*over) {
    return Errf(
        "der zähler der tabelle {} steht auf {} (erlaubt: 0 bis {}) — neue zeilen dieser "
        "tabelle ließen sich nicht mehr anlegen",
        (*over)->Text(0), (*over)->Text(1), kMaxRestoredRowID);
  }
  auto tables = c.Query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE '%AUTOINCREMENT%' ORDER "
      "BY name");
  if (!tables) return Wrapped(tables.error(), "zähler-probe");
  for (const auto& t : *tables) {
    std::string table = t.Text(0);
    auto top = c.QueryRow("SELECT MAX(rowid) FROM " + Quoted(table));
    if (!top) return Wrapped(top.error(), "zähler-probe");
    if (*top && !(*top)->IsNull(0) && (*top)->Int(0) > kMaxRestoredRowID) {
      return Errf(
          "die tabelle {} enthält die zeilennummer {} (erlaubt: bis {}) — neue zeilen dieser "
          "tabelle ließen sich nicht mehr anlegen",
          table, (*top)->Int(0), kMaxRestoredRowID);
    }
  }
  return {};
}

// Brings the upload to the newest version in place (before anything live is touched) and
// holds its schema against ours. The upload has no trigger left that could run.
Status CheckUploadSchema(const std::string& source, const std::shared_ptr<secret::Box>& box,
                         const RowCheck& rows) {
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
    if (auto n = RefuseExhaustedCounters(**c); !n)
      return Wrapped(n.error(), "backup-datei ungültig");
    if (box) {
      if (auto k = RefuseForeignSeals(**c, *box); !k)
        return Wrapped(k.error(), "backup-datei ungültig");
    }
    *c = PooledConn();  // the row check takes the pool's one connection
    if (rows) {
      staging.SetSecret(box);
      if (auto st = rows(staging); !st) return Wrapped(st.error(), "backup-datei ungültig");
    }
    return {};
  }();
  pool->Close();
  return result;
}

// Removes the oldest pre-restore copies beside the database, keeping the newest few (the one
// this restore made among them). Failures are logged: the restore itself has succeeded.
void PruneSafetyCopies(const std::string& db_path) {
  size_t cut = db_path.find_last_of('/');
  std::string dir = cut == std::string::npos ? "." : db_path.substr(0, cut);
  if (dir.empty()) dir = "/";
  std::string prefix =
      (cut == std::string::npos ? db_path : db_path.substr(cut + 1)) + ".pre-restore-";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::tuple<int64_t, std::string>> copies;  // (mtime ns, path)
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(".bak")) continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    copies.emplace_back(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, path);
  }
  ::closedir(d);
  if (copies.size() <= kKeptSafetyCopies) return;
  std::sort(copies.begin(), copies.end(), std::greater<>());
  for (size_t i = kKeptSafetyCopies; i < copies.size(); ++i) {
    const std::string& path = std::get<1>(copies[i]);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      log::Warn("restore: old safety copy {} not removed: {}", path, std::strerror(errno));
  }
}

// The audit log is the appliance's history, not part of its configuration: a restore keeps
// every row of the live log that the upload does not hold, so what happened since the backup
// was made (the download that handed out its secrets, the changes since) stays on record. A
// live row counts as held when the upload has a row with the same time, user name, address,
// action, target, detail and changes (the row id is no witness: it differs between two
// appliances, and rows carried by an earlier restore were renumbered); identical rows are
// counted, so the second of two alike rows of one second is carried when the upload holds only
// the first. Carried rows keep their time and are appended in the order they were written; a
// row keeps its user id only where the upload's user of that id has the same name (the name
// stays either way). Run on a connection to the live database once nothing else writes to it,
// so no row written before the swap is lost; the upload is switched to a rollback journal
// first, so the rows are in its main file when it is moved into place. One statement: all
// rows or none. Returns how many rows were carried.
Result<int64_t> CarryAuditTrail(Conn& live, const std::string& upload) {
  if (auto a = live.Exec("ATTACH DATABASE ? AS upload", {upload}); !a)
    return std::unexpected(a.error());
  struct Detach {
    Conn& c;
    ~Detach() { (void)c.Exec("DETACH DATABASE upload"); }
  } detach{live};
  if (auto j = live.QueryRow("PRAGMA upload.journal_mode=DELETE"); !j)
    return std::unexpected(j.error());
  // The upload's rows are counted per key once and joined to the live rows (numbered per key
  // in one sort), so the work grows with the rows, not with the square of the rows that share
  // a second.
  auto r = live.Exec(R"(
WITH live AS (
  SELECT id, user_id, username, ip, action, target, detail, changes, created_at,
         ROW_NUMBER() OVER (PARTITION BY created_at, username, ip, action, target, detail, changes
                            ORDER BY id) AS nth
  FROM main.activity_log),
held AS MATERIALIZED (
  SELECT created_at, username, ip, action, target, detail, changes, COUNT(*) AS n
  FROM upload.activity_log
  GROUP BY created_at, username, ip, action, target, detail, changes)
INSERT INTO upload.activity_log (user_id, username, ip, action, target, detail, changes, created_at)
SELECT CASE WHEN EXISTS (SELECT 1 FROM upload.users u WHERE u.id = l.user_id
                         AND u.username = l.username) THEN l.user_id END,
       l.username, l.ip, l.action, l.target, l.detail, l.changes, l.created_at
FROM live l
LEFT JOIN held h ON h.created_at IS l.created_at AND h.username = l.username AND h.ip = l.ip
                AND h.action = l.action AND h.target = l.target AND h.detail = l.detail
                AND h.changes = l.changes
WHERE l.nth > COALESCE(h.n, 0)
ORDER BY l.id)");
  if (!r) return std::unexpected(r.error());
  return r->rows_affected;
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

Status CheckUpload(const std::string& source, const std::shared_ptr<secret::Box>& box,
                   const RowCheck& rows) {
  std::lock_guard lock(g_restore_mu);
  if (auto v = ValidateBackup(source); !v) return Wrapped(v.error(), "backup-datei ungültig");
  return CheckUploadSchema(source, box, rows);
}

Status RestoreFrom(DB& db, const std::string& source, const RowCheck& rows, RestoreReport* report) {
  std::lock_guard lock(g_restore_mu);
  if (auto v = ValidateBackup(source); !v) return Wrapped(v.error(), "backup-datei ungültig");
  if (auto v = CheckUploadSchema(source, db.SecretBox(), rows); !v) return v;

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
  // that is about to be replaced. Until the handle holds its next pool (the restored one, or
  // the previous database's again), callers that ask for a connection wait for it instead of
  // meeting the closed pool.
  db.BeginSwap();
  struct SwapDone {
    DB& db;
    ~SwapDone() { db.EndSwap(); }
  } swap_done{db};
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
    auto kept = CarryAuditTrail(**c, source);
    if (!kept) {
      ::unlink(pre.c_str());
      c->reset();
      db.SwapPool(Pool::Make(db.Path, kPoolConnections));
      return Wrapped(kept.error(), "audit-log seit dem backup übernehmen");
    }
    if (report) report->audit_rows_kept = *kept;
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
  PruneSafetyCopies(db.Path);
  return {};
}

}  // namespace dodive::store
