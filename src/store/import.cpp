#include "store/import.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "store/files.h"
#include "store/migrations.h"
#include "store/restore.h"
#include "textfmt/textfmt.h"

namespace dodive::store {

namespace importing {

std::string SqlName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

// A connection that reads the database at `path` as data only: read-only and immutable (no
// journal of its own is looked for), without following a link, defensive (no writes to the
// schema, no shadow tables), with no trust in functions its schema names, with its triggers and
// views switched off, no memory map and every page's cells checked as they are read.
Result<std::unique_ptr<Conn>> OpenAsData(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    if (c == '?' || c == '#' || c == '%')
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else
      uri.push_back(c);
  }
  uri += "?mode=ro&immutable=1";
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      uri.c_str(), &raw,
      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  auto conn = std::make_unique<Conn>(raw);
  if (rc != SQLITE_OK) return std::unexpected(SqliteError(rc, raw ? sqlite3_errmsg(raw) : ""));
  sqlite3_extended_result_codes(raw, 1);
  const int off[] = {SQLITE_DBCONFIG_TRUSTED_SCHEMA, SQLITE_DBCONFIG_ENABLE_TRIGGER,
                     SQLITE_DBCONFIG_ENABLE_VIEW, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION};
  for (int opt : off) {
    int now = -1;
    if (sqlite3_db_config(raw, opt, 0, &now) != SQLITE_OK || now != 0)
      return Errf("einstellung {} nicht gesetzt", opt);
  }
  int defensive = 0;
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, &defensive) != SQLITE_OK ||
      defensive != 1)
    return Err("defensive einstellung nicht gesetzt");
  if (auto s =
          conn->ExecScript("PRAGMA query_only=1; PRAGMA mmap_size=0; PRAGMA cell_size_check=1; "
                           "PRAGMA trusted_schema=0;");
      !s)
    return std::unexpected(s.error());
  return conn;
}

struct Column {
  std::string name;
  int pk = 0;  // position in the primary key, 0 when not part of it
  bool integer = false;
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::set<std::string> parents;  // tables its foreign keys name
};

Result<std::vector<Table>> OwnTables(DB& fresh) {
  auto names = fresh.Query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
      "ESCAPE '\\' AND name != 'schema_migrations' ORDER BY name");
  if (!names) return std::unexpected(names.error());
  std::vector<Table> out;
  for (const auto& n : *names) {
    Table t;
    t.name = n.Text(0);
    auto cols = fresh.Query("PRAGMA table_info(" + SqlName(t.name) + ")");
    if (!cols) return std::unexpected(cols.error());
    for (const auto& c : *cols) {
      t.columns.push_back({c.Text("name"), static_cast<int>(c.Int("pk")),
                           textfmt::AsciiLower(c.Text("type")) == "integer"});
    }
    auto fks = fresh.Query("PRAGMA foreign_key_list(" + SqlName(t.name) + ")");
    if (!fks) return std::unexpected(fks.error());
    for (const auto& k : *fks) {
      if (k.Text("table") != t.name) t.parents.insert(k.Text("table"));
    }
    out.push_back(std::move(t));
  }
  return out;
}

// The tables in an order in which every table comes after those its foreign keys name; among
// the tables that may go next, those of `first` in their order, then by name.
std::vector<const Table*> FillOrder(const std::vector<Table>& tables,
                                    const std::vector<std::string>& first) {
  std::set<std::string> known;
  for (const auto& t : tables) known.insert(t.name);
  auto rank = [&](const Table* t) {
    auto it = std::find(first.begin(), first.end(), t->name);
    return std::pair<size_t, std::string>(it - first.begin(), t->name);
  };
  std::vector<const Table*> order, left;
  for (const auto& t : tables) left.push_back(&t);
  std::set<std::string> done;
  while (!left.empty()) {
    const Table* next = nullptr;
    for (const Table* t : left) {
      bool ready = std::all_of(t->parents.begin(), t->parents.end(), [&](const std::string& p) {
        return done.count(p) > 0 || known.count(p) == 0;
      });
      if (ready && (!next || rank(t) < rank(next))) next = t;
    }
    if (!next) next = left.front();  // a cycle: its rows meet the foreign keys as they are
    order.push_back(next);
    done.insert(next->name);
    std::erase(left, next);
  }
  return order;
}

// What a row is called in a refusal: its primary key, or its place in the source.
std::string RowName(const Table& t, const std::vector<size_t>& taken, const Row& r, int64_t nth) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < taken.size(); ++i) {
    const Column& c = t.columns[taken[i]];
    if (c.pk == 0) continue;
    const auto& v = r.Values()[i];
    std::string shown;
    if (std::holds_alternative<std::nullptr_t>(v))
      shown = "NULL";
    else if (const auto* n = std::get_if<int64_t>(&v))
      shown = std::to_string(*n);
    else
      shown = textfmt::QuoteStart(r.Text(static_cast<int>(i)), 64);
    parts.push_back(c.name + " " + shown);
  }
  if (parts.empty()) return fmt::format("Nr. {}", nth);
  return textfmt::Join(parts, ", ");
}

// The setting rows the migrations seed stay as defaults: a row of the source replaces the one of
// its key; every other table holds only the source's rows.
constexpr std::string_view kSeededDefaults = "settings";

}  // namespace importing

using importing::Column;
using importing::FillOrder;
using importing::kSeededDefaults;
using importing::OpenAsData;
using importing::OwnTables;
using importing::RowName;
using importing::SqlName;
using importing::Table;

Result<ImportReport> ImportRows(const std::string& source, const std::string& target,
                                const std::vector<std::string>& first, const ImportGate& gate,
                                const std::function<void(std::string)>& refused) {
  ImportReport report;
  // What ValidateBackup asks of a backup, asked as data: the header, an intact file, a real
  // users table, a schema this program knows.
  {
    char hdr[16] = {};
    int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Errf("backup-datei ungültig: öffnen: {}", std::strerror(errno));
    ssize_t got = ::read(fd, hdr, sizeof hdr);
    ::close(fd);
    if (got != static_cast<ssize_t>(sizeof hdr) || std::string_view(hdr, 15) != "SQLite format 3")
      return Err("backup-datei ungültig: keine SQLite-Datei");
  }
  auto from = OpenAsData(source);
  if (!from) return std::unexpected(from.error().Wrap("backup-datei ungültig: probe-öffnen"));
  Conn& src = **from;
  {
    auto q = src.QueryRow("PRAGMA quick_check");
    if (!q) return std::unexpected(q.error().Wrap("backup-datei ungültig: integritäts-probe"));
    std::string answer = *q ? (*q)->Text(0) : "";
    if (answer != "ok")
      return Errf("backup-datei ungültig: backup ist beschädigt (quick_check: {})", answer);
  }

  // The source's real tables by their names (names are compared without regard to case, as
  // SQLite reads them); views, virtual and shadow tables are no data of ours.
  std::map<std::string, std::pair<std::string, std::string>> theirs;  // lower -> (name, type)
  {
    auto list = src.Query("PRAGMA main.table_list");
    if (!list) return std::unexpected(list.error().Wrap("quelle: tabellen lesen"));
    for (const auto& t : *list) {
      if (t.Text("schema") != "main") continue;
      theirs[textfmt::AsciiLower(t.Text("name"))] = {t.Text("name"), t.Text("type")};
    }
  }
  auto real = [&](std::string_view name) -> const std::string* {
    auto it = theirs.find(std::string(name));
    return it != theirs.end() && it->second.second == "table" ? &it->second.first : nullptr;
  };
  if (!real("users"))
    return Err("backup-datei ungültig: kein DODI-VE backup (users-tabelle fehlt)");
  if (const std::string* migrations = real("schema_migrations")) {
    auto v = src.QueryRow("SELECT MAX(version) FROM main." + SqlName(*migrations) + " NOT INDEXED");
    if (v && *v && !(*v)->IsNull(0) && (*v)->Int(0) > highestMigrationVersion) {
      return Errf(
          "backup-datei ungültig: backup verwendet schema v{}, dieses binary kennt nur bis v{} — "
          "bitte erst dodi-ve aktualisieren",
          (*v)->Int(0), highestMigrationVersion);
    }
  }

  {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Errf("neue datenbank {}: {}", target, std::strerror(errno));
    ::close(fd);
  }
  auto drop = [&] {
    ::unlink(target.c_str());
    RemoveWalShm(target);
  };
  auto pool = Pool::Make(target, 1);
  Result<ImportReport> result = [&]() -> Result<ImportReport> {
    DB fresh(target, pool);
    if (auto m = migrate(fresh); !m) return std::unexpected(m.error().Wrap("neue datenbank"));
    if (auto f = fresh.Exec("PRAGMA foreign_keys=ON"); !f) return std::unexpected(f.error());
    auto tables = OwnTables(fresh);
    if (!tables) return std::unexpected(tables.error().Wrap("neue datenbank: schema lesen"));
    auto unit = fresh.Unit();
    if (!unit) return std::unexpected(unit.error());
    auto left_out = [&](std::string why) {
      ++report.rows_left_out;
      refused(std::move(why));
    };
    for (const Table* t : FillOrder(*tables, first)) {
      const bool defaults = t->name == kSeededDefaults;
      if (!defaults) {
        if (auto d = fresh.Exec("DELETE FROM " + SqlName(t->name)); !d)
          return std::unexpected(d.error());
      }
      if (std::find(std::begin(kSignInTables), std::end(kSignInTables), t->name) !=
          std::end(kSignInTables))
        continue;
      Status took = [&]() -> Status {
        auto it = theirs.find(textfmt::AsciiLower(t->name));
        if (it == theirs.end()) return Ok();  // an older schema without it: nothing to take
        const auto& [their_name, type] = it->second;
        if (type != "table") {
          left_out(
              fmt::format("Tabelle {}: in der Sicherung keine gewöhnliche Tabelle ({}), nicht "
                          "gelesen",
                          t->name, type));
          return Ok();
        }
        // The plain columns of theirs that this table has (hidden and generated ones are
        // computed by their schema: never read).
        auto cols = src.Query("PRAGMA main.table_xinfo(" + SqlName(their_name) + ")");
        if (!cols)
          return std::unexpected<Error>(cols.error().Wrap("quelle: spalten von " + t->name));
        std::vector<size_t> taken;  // indexes into t->columns
        std::vector<std::string> read;
        for (const auto& c : *cols) {
          if (c.Int("hidden") != 0) continue;
          const std::string lower = textfmt::AsciiLower(c.Text("name"));
          for (size_t i = 0; i < t->columns.size(); ++i) {
            if (textfmt::AsciiLower(t->columns[i].name) != lower) continue;
            if (std::find(taken.begin(), taken.end(), i) != taken.end()) break;
            taken.push_back(i);
            read.push_back(SqlName(c.Text("name")));
            break;
          }
        }
        if (taken.empty()) return Ok();
        // The row id this table takes from its rows, when it has one of its own: held to the
        // bound every later insert needs room above.
        std::optional<size_t> row_id;
        int pk_columns = 0;
        for (const auto& c : t->columns) pk_columns += c.pk > 0;
        std::vector<std::string> into;
        for (size_t k = 0; k < taken.size(); ++k) {
          const Column& c = t->columns[taken[k]];
          into.push_back(SqlName(c.name));
          if (c.pk == 1 && pk_columns == 1 && c.integer) row_id = k;
        }
        const std::string insert =
            fmt::format("INSERT OR {} INTO {} ({}) VALUES ({})", defaults ? "REPLACE" : "ABORT",
                        SqlName(t->name), textfmt::Join(into, ", "),
                        textfmt::Join(std::vector<std::string>(into.size(), "?"), ", "));
        const std::string select = fmt::format("SELECT {} FROM main.{} NOT INDEXED",
                                               textfmt::Join(read, ", "), SqlName(their_name));
        std::optional<Error> failed;
        int64_t nth = 0;
        auto each = src.ForEach(select, {}, [&](const Row& r) {
          ++nth;
          const auto& values = r.Values();
          auto name = [&] { return RowName(*t, taken, r, nth); };
          if (row_id) {
            const auto& v = values[*row_id];
            if (const auto* id = std::get_if<int64_t>(&v); id && *id > kMaxRestoredRowID) {
              left_out(
                  fmt::format("Zeile in {} ({}): Zeilennummer über {} — neue Zeilen ließen "
                              "sich nicht mehr anlegen",
                              t->name, name(), kMaxRestoredRowID));
              return true;
            }
          }
          Args args;
          args.reserve(values.size());
          for (const auto& v : values) {
            std::visit([&](const auto& x) { args.emplace_back(x); }, v);
          }
          const bool checked = defaults || gate.row;
          std::optional<Tx> sp;
          if (checked) {
            auto b = fresh.Begin();
            if (!b) {
              failed = b.error();
              return false;
            }
            sp.emplace(std::move(*b));
          }
          auto in = fresh.Exec(insert, args);
          if (!in) {
            if (in.error().Is(kErrDiskFull) || in.error().Is(kErrCorrupt)) {
              failed = in.error();
              return false;
            }
            left_out(fmt::format("Zeile in {} ({}): lässt sich nicht eintragen: {}", t->name,
                                 name(), in.error().message));
            return true;
          }
          if (gate.row) {
            if (auto st = gate.row(fresh, t->name, in->last_insert_id); !st) {
              sp.reset();  // taken back
              left_out(st.error().message);
              return true;
            }
          }
          if (sp) {
            if (auto c = sp->Commit(); !c) {
              failed = c.error();
              return false;
            }
          }
          ++report.rows_taken;
          return true;
        });
        if (failed) return std::unexpected<Error>(failed->Wrap("zeilen von " + t->name));
        if (!each)
          return std::unexpected<Error>(each.error().Wrap("quelle: zeilen von " + t->name));
        return Ok();
      }();
      if (!took) return std::unexpected(took.error());
      if (gate.table_done) {
        auto removed = [&](std::string why) {
          --report.rows_taken;
          left_out(std::move(why));
        };
        if (auto st = gate.table_done(fresh, t->name, removed); !st)
          return std::unexpected(st.error());
      }
    }
    // The counters of the AUTOINCREMENT tables as far as the source had them (an id of a row
    // deleted there is not given out again), within the bound the row ids are held to.
    if (real("sqlite_sequence")) {
      auto seqs = src.Query(
          "SELECT name, seq FROM main.sqlite_sequence WHERE typeof(seq) = "
          "'integer' AND seq BETWEEN 1 AND ?",
          {kMaxRestoredRowID});
      if (!seqs) return std::unexpected(seqs.error().Wrap("quelle: zähler lesen"));
      auto counted = fresh.Query(
          "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE '%AUTOINCREMENT%'");
      if (!counted) return std::unexpected(counted.error());
      std::map<std::string, std::string> ours;  // lower -> name
      for (const auto& c : *counted) ours[textfmt::AsciiLower(c.Text(0))] = c.Text(0);
      for (const auto& q : *seqs) {
        auto it = ours.find(textfmt::AsciiLower(q.Text(0)));
        if (it == ours.end()) continue;
        auto set = fresh.Exec("UPDATE sqlite_sequence SET seq = MAX(seq, ?) WHERE name = ?",
                              {q.Int(1), it->second});
        if (set && set->rows_affected == 0) {
          set = fresh.Exec("INSERT INTO sqlite_sequence(name, seq) VALUES (?, ?)",
                           {it->second, q.Int(1)});
        }
        if (!set) return std::unexpected(set.error().Wrap("zähler übernehmen"));
      }
    }
    if (auto c = unit->Commit(); !c) return std::unexpected(c.error());
    return report;
  }();
  pool->Close();
  if (!result) drop();
  return result;
}

}  // namespace dodive::store
