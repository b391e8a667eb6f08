#include "store/restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "secret/box.h"
#include "store/migrations.h"
#include "store/users.h"
#include "store_fixture.h"
#include "testutil/testutil.h"

using namespace dodive;
using namespace dodive::store;
using namespace dodive::store::testing;
namespace fs = std::filesystem;

namespace {

bool Exists(const std::string& p) {
  return ::access(p.c_str(), F_OK) == 0;
}

std::vector<std::string> PreRestoreCopies(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (n.find(".pre-restore-") != std::string::npos) out.push_back((fs::path(dir) / n).string());
  }
  return out;
}

// The marker setting of each of the safety copies.
std::set<std::string> CopyMarkers(const std::vector<std::string>& copies) {
  std::set<std::string> out;
  for (const auto& c : copies) {
    auto conn = OpenConn(c, /*read_only_probe=*/true);
    if (!conn) {
      ADD_FAILURE() << c << ": " << conn.error().message;
      continue;
    }
    auto r = (*conn)->QueryRow("SELECT value FROM settings WHERE key = 'marker'");
    if (!r || !*r) {
      ADD_FAILURE() << c << ": no marker";
      continue;
    }
    out.insert((*r)->Text(0));
  }
  return out;
}

// A script that rewrites the stored definition of a table or index, as a hostile upload can.
std::string Rewrite(const std::string& name, const std::string& from, const std::string& to) {
  auto lit = [](const std::string& v) {
    std::string out = "'";
    for (char c : v) {
      if (c == '\'') out += "'";
      out.push_back(c);
    }
    return out + "'";
  };
  return "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, " + lit(from) +
         ", " + lit(to) + ") WHERE name = " + lit(name) + " AND instr(sql, " + lit(from) +
         ") > 0; PRAGMA writable_schema = OFF;";
}

class Restore : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir / "zerv.db";
    ValidDB(path, "live");
    db = MustOpen(path);
    ASSERT_TRUE(db);
  }
  std::string Marker() { return One(*db, "SELECT value FROM settings WHERE key = 'marker'"); }
  // A valid database changed by `sql` is refused with `want`; the live one stays, and no
  // safety copy is made.
  struct Refusal {
    std::string name;
    std::string sql;  // run on a valid database of the newest version
    std::string want;
  };
  void ExpectEachRefused(const std::vector<Refusal>& cases, const std::string& stem) {
    for (const auto& c : cases) {
      std::string src = dir / (stem + ".restore.tmp");
      ::unlink(src.c_str());
      ValidDB(src, stem);
      Fixture(src, c.sql);
      auto r = RestoreFrom(*db, src);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.want) << c.name;
      EXPECT_EQ(Marker(), "live") << c.name;
      EXPECT_TRUE(PreRestoreCopies(dir.str()).empty()) << c.name;
    }
  }
  testutil::TempDir dir;
  std::string path;
  std::unique_ptr<DB> db;
};

}  // namespace

TEST_F(Restore, InvalidSourcesAreRefusedAndTheLiveDatabaseStays) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string want;
  };
  Case cases[] = {
      {"text",
       [](const std::string& p) {
         testutil::WriteFile(p, "hello, this is not a database at all\n");
       },
       "backup-datei ungültig: keine SQLite-Datei"},
      {"short", [](const std::string& p) { testutil::WriteFile(p, "0123456789"); },
       "backup-datei ungültig: header lesen: "},
      {"nousers", [](const std::string& p) { Fixture(p, "CREATE TABLE t (a)"); },
       "backup-datei ungültig: kein DODI-VE backup (users-tabelle fehlt)"},
      {"future",
       [](const std::string& p) {
         ValidDB(p, "future");
         Fixture(p, "INSERT INTO schema_migrations (version, name) VALUES (" +
                        std::to_string(highestMigrationVersion + 1) + ", 'x')");
       },
       "backup-datei ungültig: backup verwendet schema v" +
           std::to_string(highestMigrationVersion + 1) + ", dieses binary kennt nur bis v" +
           std::to_string(highestMigrationVersion) + " — bitte erst dodi-ve aktualisieren"},
      {"missing", [](const std::string&) {}, "backup-datei ungültig: öffnen: "},
  };
  for (auto& c : cases) {
    std::string src = dir / (c.name + ".restore.tmp");
    c.make(src);
    auto r = RestoreFrom(*db, src);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message.rfind(c.want, 0), 0u) << c.name << ": " << r.error().message;
    EXPECT_EQ(Marker(), "live") << c.name;
    EXPECT_TRUE(PreRestoreCopies(dir.str()).empty()) << c.name;
  }
}

// Uploads whose schema is not the one this program makes are refused before anything live is
// touched: code that would run or show in the restored database, and tables the pages would
// fail on.
TEST_F(Restore, HostileSchemasAreRefusedAndNothingIsReplaced) {
  std::vector<Refusal> cases = {
      {"trigger keeps the old password",
       "CREATE TRIGGER keep BEFORE UPDATE OF password_hash ON users BEGIN SELECT RAISE(IGNORE); "
       "END;",
       "backup-datei ungültig: backup enthält einen fremden trigger \"keep\""},
      {"trigger eats the audit trail",
       "CREATE TRIGGER eat AFTER INSERT ON activity_log BEGIN DELETE FROM activity_log; END;",
       "backup-datei ungültig: backup enthält einen fremden trigger \"eat\""},
      {"view", "CREATE VIEW admins AS SELECT username FROM users;",
       "backup-datei ungültig: backup enthält eine fremde sicht \"admins\""},
      {"missing column", "ALTER TABLE proxy_backends DROP COLUMN max_conn;",
       "backup-datei ungültig: schema weicht ab: spalte proxy_backends.max_conn fehlt"},
      {"changed default",
       "ALTER TABLE proxy_backends DROP COLUMN max_conn; "
       "ALTER TABLE proxy_backends ADD COLUMN max_conn INTEGER NOT NULL DEFAULT 7;",
       "backup-datei ungültig: schema weicht ab: spalte proxy_backends.max_conn ist anders "
       "angelegt"},
      {"missing index", "DROP INDEX idx_sessions_user;",
       "backup-datei ungültig: schema weicht ab: index idx_sessions_user fehlt"},
      {"missing table", "DROP TABLE ban_events;",
       "backup-datei ungültig: schema weicht ab: tabelle ban_events fehlt"},
      {"extra column", "ALTER TABLE users ADD COLUMN backdoor TEXT;",
       "backup-datei ungültig: schema weicht ab: unbekannte spalte users.backdoor"},
      {"extra table", "CREATE TABLE notes (a TEXT);",
       "backup-datei ungültig: schema weicht ab: unbekannte tabelle notes"},
      {"extra unique index", "CREATE UNIQUE INDEX one_person ON persons(mail);",
       "backup-datei ungültig: schema weicht ab: unbekannter index one_person"},
      // Clauses that only the definition text carries: each silently drops or pins writes.
      {"hidden generated column drops password changes",
       "ALTER TABLE users ADD COLUMN pin TEXT AS (CASE WHEN password_hash = 'h' THEN 1 END) "
       "NOT NULL ON CONFLICT IGNORE;",
       "backup-datei ungültig: schema weicht ab: unbekannte spalte users.pin"},
      {"check drops sign-in audit rows",
       Rewrite("activity_log", "action TEXT NOT NULL,",
               "action TEXT NOT NULL CHECK (action NOT LIKE 'LOGIN%'),"),
       "backup-datei ungültig: schema weicht ab: tabelle activity_log ist anders angelegt"},
      {"check pins the password",
       Rewrite("users", "password_hash TEXT NOT NULL,",
               "password_hash TEXT NOT NULL CHECK (password_hash = 'h'),"),
       "backup-datei ungültig: schema weicht ab: tabelle users ist anders angelegt"},
      {"collate",
       Rewrite("users", "username TEXT NOT NULL UNIQUE,",
               "username TEXT NOT NULL UNIQUE COLLATE NOCASE,"),
       "backup-datei ungültig: schema weicht ab: tabelle users ist anders angelegt"},
      {"on conflict ignore",
       Rewrite("users", "password_hash TEXT NOT NULL,",
               "password_hash TEXT NOT NULL ON CONFLICT IGNORE,"),
       "backup-datei ungültig: schema weicht ab: tabelle users ist anders angelegt"},
      {"partial index condition",
       Rewrite("idx_rollout_open", "WHERE state = 'queued'", "WHERE state = 'none'"),
       "backup-datei ungültig: schema weicht ab: index idx_rollout_open ist anders angelegt"},
  };
  ExpectEachRefused(cases, "hostile");
  // Layout is no difference: blanks, comments, case and quotes that change no meaning.
  {
    std::string src = dir / "layout.restore.tmp";
    ValidDB(src, "layout");
    Fixture(src, Rewrite("users", "username TEXT NOT NULL UNIQUE,",
                         "\"USERNAME\"\n\t text   not null /* login */ UNIQUE ,"));
    auto r = RestoreFrom(*db, src);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(Marker(), "layout");
  }
  // An older database of this program is brought up to date before it is compared.
  std::string older = dir / "older.restore.tmp";
  {
    auto pool = Pool::Make(older, 1);
    DB d(older, pool);
    ASSERT_TRUE(
        d.Exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY "
               "KEY, name TEXT NOT NULL, applied_at DATETIME NOT NULL DEFAULT "
               "CURRENT_TIMESTAMP)"));
    for (const auto& m : Migrations()) {
      if (m.version > 40) break;
      ASSERT_TRUE(applyMigration(d, m.version, m.name, m.sql));
    }
    ASSERT_TRUE(d.Exec("INSERT INTO settings (key, value) VALUES ('marker', 'older')"));
    pool->Close();
  }
  auto r = RestoreFrom(*db, older);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Marker(), "older");
  EXPECT_EQ(SchemaVersion(*db), highestMigrationVersion);
}

// An AUTOINCREMENT counter or row id at the top of the 64-bit range makes every later insert
// into its table fail (the activity log among them): such uploads are refused with the table
// named. A counter above the largest id is what deleting the newest rows leaves: accepted, and
// the next insert goes on from the counter.
TEST_F(Restore, CountersThatWouldStopInsertsAreRefused) {
  std::vector<Refusal> cases = {
      {"audit counter at the top",
       "INSERT OR REPLACE INTO sqlite_sequence (name, seq) VALUES ('activity_log', "
       "9223372036854775807);",
       "backup-datei ungültig: der zähler der tabelle activity_log steht auf 9223372036854775807 "
       "(erlaubt: 0 bis 9007199254740992) — neue zeilen dieser tabelle ließen sich nicht mehr "
       "anlegen"},
      {"counter one past the bound",
       "INSERT OR REPLACE INTO sqlite_sequence (name, seq) VALUES ('users', 9007199254740993);",
       "backup-datei ungültig: der zähler der tabelle users steht auf 9007199254740993 (erlaubt: "
       "0 bis 9007199254740992) — neue zeilen dieser tabelle ließen sich nicht mehr anlegen"},
      {"negative counter",
       "INSERT OR REPLACE INTO sqlite_sequence (name, seq) VALUES ('users', -5);",
       "backup-datei ungültig: der zähler der tabelle users steht auf -5 (erlaubt: 0 bis "
       "9007199254740992) — neue zeilen dieser tabelle ließen sich nicht mehr anlegen"},
      {"counter as text",
       "INSERT OR REPLACE INTO sqlite_sequence (name, seq) VALUES ('activity_log', "
       "'9223372036854775807x');",
       "backup-datei ungültig: der zähler der tabelle activity_log ist keine ganze zahl "
       "(9223372036854775807x)"},
      {"counter of a table that is not ours",
       "INSERT INTO sqlite_sequence (name, seq) VALUES ('audit_archive', 9223372036854775807);",
       "backup-datei ungültig: sqlite_sequence enthält einen zähler für die unbekannte tabelle "
       "\"audit_archive\""},
      {"row id at the top",
       "INSERT INTO activity_log (id, action) VALUES (9223372036854775807, 'x'); "
       "UPDATE sqlite_sequence SET seq = 1 WHERE name = 'activity_log';",
       "backup-datei ungültig: die tabelle activity_log enthält die zeilennummer "
       "9223372036854775807 (erlaubt: bis 9007199254740992) — neue zeilen dieser tabelle ließen "
       "sich nicht mehr anlegen"},
  };
  ExpectEachRefused(cases, "counter");

  std::string src = dir / "deleted.restore.tmp";
  ValidDB(src, "deleted");
  Fixture(src,
          "INSERT INTO activity_log (action) VALUES ('a'), ('b'), ('c'); "
          "DELETE FROM activity_log WHERE action = 'c'; "
          "UPDATE sqlite_sequence SET seq = 9007199254740000 WHERE name = 'activity_log';");
  auto r = RestoreFrom(*db, src);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Marker(), "deleted");
  ASSERT_TRUE(db->Exec("INSERT INTO activity_log (action) VALUES ('after')"));
  EXPECT_EQ(One(*db, "SELECT id FROM activity_log WHERE action = 'after'"), "9007199254740001");
}

// The caller's row check runs on the upload (not the live rows) before anything is replaced;
// its refusal is the restore's.
TEST_F(Restore, TheRowCheckSeesTheUploadAndItsRefusalChangesNothing) {
  std::string src = dir / "rows.restore.tmp";
  ValidDB(src, "rows");
  std::string seen;
  auto r = RestoreFrom(*db, src, [&](DB& upload) -> Status {
    seen = One(upload, "SELECT value FROM settings WHERE key = 'marker'");
    return Err("Zeile in proxy_hosts: kaputt");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "backup-datei ungültig: Zeile in proxy_hosts: kaputt");
  EXPECT_EQ(seen, "rows");
  EXPECT_EQ(Marker(), "live");
  EXPECT_TRUE(PreRestoreCopies(dir.str()).empty());
  r = RestoreFrom(*db, src, [](DB&) { return Ok(); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Marker(), "rows");
}

TEST_F(Restore, SuccessfulRestoreKeepsOnePrivateCopyAndConsumesTheSource) {
  std::string src = dir / "zerv.db.restore.tmp";
  ValidDB(src, "backup");
  ASSERT_TRUE(db->Exec("INSERT INTO settings (key, value) VALUES ('only-live', 'x')"));
  auto r = RestoreFrom(*db, src);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Marker(), "backup");
  EXPECT_FALSE(Exists(src));
  EXPECT_EQ(SchemaVersion(*db), highestMigrationVersion);
  auto copies = PreRestoreCopies(dir.str());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(copies[0].find("zerv.db.pre-restore-"), std::string::npos);
  EXPECT_EQ(copies[0].substr(copies[0].size() - 4), ".bak");
  struct stat st {};
  ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The safety copy is a complete database of the state before.
  auto pre = MustOpen(copies[0]);
  ASSERT_TRUE(pre);
  EXPECT_EQ(One(*pre, "SELECT value FROM settings WHERE key = 'marker'"), "live");
  EXPECT_EQ(One(*pre, "SELECT value FROM settings WHERE key = 'only-live'"), "x");
}

// The audit log is the appliance's history: the rows written since the backup stay through a
// restore, in the order they were written, with their times, and a row that names a user the
// backup does not know keeps the name but not the id (the backup's users table decides, so the
// restore is not refused over a reference). Rows the backup holds are not doubled, two alike
// rows of one second are counted, and a second restore of the previous state carries nothing
// twice.
TEST_F(Restore, TheAuditLogSinceTheBackupStaysThroughARestore) {
  auto add = [&](const std::string& when, const std::string& who, const std::string& action,
                 std::optional<int64_t> uid = std::nullopt) {
    ASSERT_TRUE(db->Exec(
        "INSERT INTO activity_log (user_id, username, ip, action, target, detail, created_at) "
        "VALUES (?, ?, '10.0.0.1', ?, '/x', 'd', ?)",
        {uid, who, action, when}));
  };
  ASSERT_TRUE(
      db->Exec("INSERT INTO users (username, email, password_hash) VALUES ('admin', "
               "'a@localhost', 'x')"));
  const int64_t admin = std::stoll(One(*db, "SELECT id FROM users WHERE username = 'admin'"));
  add("2026-01-01 10:00:00", "admin", "POST /before", admin);
  add("2026-01-01 10:00:01", "bob", "POST /twice");
  std::string src = dir / "zerv.db.restore.tmp";
  ASSERT_TRUE(VacuumInto(*db, src));
  // Since the backup: the same row again in the same second, a user the backup does not have,
  // and the backup's own user.
  add("2026-01-01 10:00:01", "bob", "POST /twice");
  ASSERT_TRUE(
      db->Exec("INSERT INTO users (username, email, password_hash) VALUES ('carol', "
               "'c@localhost', 'x')"));
  const int64_t carol = std::stoll(One(*db, "SELECT id FROM users WHERE username = 'carol'"));
  add("2026-01-02 09:00:00", "carol", "POST /since", carol);
  add("2026-01-02 09:00:05", "admin", "POST /backup/full", admin);
  const std::string all =
      "SELECT group_concat(created_at || ' ' || username || ' ' || action || ' ' || "
      "coalesce(user_id, '-'), '\n') FROM (SELECT * FROM activity_log ORDER BY id)";
  const std::string before = One(*db, all);

  RestoreReport rep;
  auto r = RestoreFrom(*db, src, {}, &rep);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(rep.audit_rows_kept, 3);
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM users WHERE username = 'carol'"), "0");
  EXPECT_EQ(One(*db, all), "2026-01-01 10:00:00 admin POST /before " + std::to_string(admin) +
                               "\n2026-01-01 10:00:01 bob POST /twice -"
                               "\n2026-01-01 10:00:01 bob POST /twice -"
                               "\n2026-01-02 09:00:00 carol POST /since -"
                               "\n2026-01-02 09:00:05 admin POST /backup/full " +
                               std::to_string(admin));

  // Back to the state before: its rows are all there already, none is doubled.
  auto copies = PreRestoreCopies(dir.str());
  ASSERT_EQ(copies.size(), 1u);
  std::string again = dir / "again.restore.tmp";
  fs::copy_file(copies[0], again);
  r = RestoreFrom(*db, again, {}, &rep);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(rep.audit_rows_kept, 0);
  EXPECT_EQ(One(*db, all), before);
}

// An import or a script writes thousands of audit rows in one second: carrying them through a
// restore is one pass over both logs, not a count of the backup's rows of that second for each
// live row. Of 20,000 rows of one second (four kinds, alike within each), the backup holds the
// first half; the restore carries exactly the second half and finishes long before the
// ceiling (a count per row took minutes here).
TEST_F(Restore, TwentyThousandAuditRowsOfOneSecondAreCarriedInOnePass) {
  auto write = [&](int from, int to) {
    ASSERT_TRUE(
        db->Exec("WITH RECURSIVE n(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                 "INSERT INTO activity_log (username, ip, action, target, detail, created_at) "
                 "SELECT 'import', '10.0.0.9', 'POST /persons/import', '/persons/import', "
                 "'Person ' || (i % 4) || ' angelegt', '2026-03-01 08:00:00' FROM n",
                 {int64_t{from}, int64_t{to}}));
  };
  write(1, 10000);
  std::string src = dir / "zerv.db.restore.tmp";
  ASSERT_TRUE(VacuumInto(*db, src));
  write(10001, 20000);

  RestoreReport rep;
  auto done = std::async(std::launch::async, [&] { return RestoreFrom(*db, src, {}, &rep); });
  ASSERT_EQ(done.wait_for(std::chrono::minutes(2)), std::future_status::ready)
      << "the restore of 20,000 rows of one second still runs after two minutes";
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(rep.audit_rows_kept, 10000);
  EXPECT_EQ(One(*db,
                "SELECT group_concat(n, ' ') FROM (SELECT COUNT(*) AS n FROM activity_log WHERE "
                "created_at = '2026-03-01 08:00:00' GROUP BY detail ORDER BY detail)"),
            "5000 5000 5000 5000");
}

// The activity row of a request that ran across a restore (the restore's own row above all)
// names the acting user by the id the live database gave them; in the restored one that id
// may be nobody or another user. The row keeps the id only where it is still that user's.
TEST_F(Restore, ARowWrittenAfterTheSwapKeepsOnlyAnIdThatIsStillItsUsers) {
  for (const char* name : {"alice", "bob"}) {
    ASSERT_TRUE(db->Exec(
        "INSERT INTO users (username, email, password_hash) VALUES (?, ? || '@localhost', 'x')",
        {std::string(name), std::string(name)}));
  }
  const int64_t alice = std::stoll(One(*db, "SELECT id FROM users WHERE username = 'alice'"));
  const int64_t bob = std::stoll(One(*db, "SELECT id FROM users WHERE username = 'bob'"));
  std::string src = dir / "zerv.db.restore.tmp";
  ASSERT_TRUE(VacuumInto(*db, src));
  // In the backup alice's id belongs to mallory.
  Fixture(src, "UPDATE users SET username = 'mallory' WHERE username = 'alice';");
  ASSERT_TRUE(RestoreFrom(*db, src));

  for (auto [id, name] : {std::pair{alice, "alice"}, std::pair{bob, "bob"}}) {
    ActivityLog row;
    row.UserID = id;
    row.Username = name;
    row.Action = "POST /api/restore";
    ASSERT_TRUE(InsertActivity(*db, row));
  }
  EXPECT_EQ(One(*db,
                "SELECT group_concat(username || '=' || coalesce(user_id, '-'), ' ') FROM "
                "(SELECT * FROM activity_log WHERE action = 'POST /api/restore' ORDER BY id)"),
            "alice=- bob=" + std::to_string(bob));
}

// A database from another appliance holds values sealed with that appliance's key: restored
// without it, nothing could open them. It is refused before anything is replaced; the same
// database read with its own key is restored.
TEST_F(Restore, SealedValuesThatThisKeyCannotOpenAreRefused) {
  std::array<uint8_t, secret::kKeySize> mine{}, theirs{};
  mine.fill(1);
  theirs.fill(2);
  auto own_box = secret::Box::FromKey(mine), other_box = secret::Box::FromKey(theirs);
  db->SetSecret(own_box);
  auto sealed = [](const std::shared_ptr<secret::Box>& b) {
    auto v = b->EncryptString("JBSWY3DPEHPK3PXP");
    EXPECT_TRUE(v);
    return v ? *v : std::string();
  };
  struct Case {
    std::string name;
    std::string sql;  // %s: a sealed value
    std::string where;
  };
  Case cases[] = {
      {"second factor",
       "INSERT INTO users (username, email, password_hash, totp_secret) VALUES ('a', 'a@x', 'h', "
       "'%s');",
       "users.totp_secret"},
      {"inside a settings value",
       "INSERT INTO settings (key, value) VALUES ('ldap', '{\"bind_password\":\"%s\"}');",
       "settings"},
  };
  for (auto& c : cases) {
    for (bool own : {false, true}) {
      SCOPED_TRACE(c.name + (own ? " (own key)" : " (other key)"));
      std::string src = dir / "sealed.restore.tmp";
      ::unlink(src.c_str());
      ValidDB(src, own ? "own" : "foreign");
      std::string sql = c.sql;
      sql.replace(sql.find("%s"), 2, sealed(own ? own_box : other_box));
      Fixture(src, sql);
      auto r = RestoreFrom(*db, src);
      if (own) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(Marker(), "own");
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message,
                "backup-datei ungültig: verschlüsselte werte (" + c.where +
                    ") lassen sich mit dem schlüssel dieses geräts nicht öffnen — das backup "
                    "stammt von einem anderen gerät; bitte das Full-Backup mit seinem secret.key "
                    "wiederherstellen");
      EXPECT_NE(Marker(), "foreign");
    }
  }
}

// Every restore leaves a safety copy; only the newest few stay.
TEST_F(Restore, OnlyTheNewestSafetyCopiesAreKept) {
  for (int i = 0; i < 5; ++i) {
    std::string src = dir / "next.restore.tmp";
    ValidDB(src, fmt::format("r{}", i));
    auto r = RestoreFrom(*db, src);
    ASSERT_TRUE(r) << r.error().message;
  }
  EXPECT_EQ(Marker(), "r4");
  auto copies = PreRestoreCopies(dir.str());
  ASSERT_EQ(copies.size(), kKeptSafetyCopies);
  std::set<std::string> markers = CopyMarkers(copies);
  // The copies taken before the last three restores.
  EXPECT_EQ(markers, (std::set<std::string>{"r1", "r2", "r3"}));
}

TEST_F(Restore, OlderDatabaseWithoutMigrationTableIsMigrated) {
  // A database of the first schema, from before versions were recorded.
  std::string src = dir / "old.db";
  Fixture(src,
          Migrations().front().sql +
              "INSERT INTO users (username, email, password_hash) VALUES ('old', 'o@x', 'h');");
  auto r = RestoreFrom(*db, src);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(SchemaVersion(*db), highestMigrationVersion);
  EXPECT_EQ(One(*db, "SELECT name FROM schema_migrations WHERE version = 1"),
            "initial schema (legacy)");
  EXPECT_EQ(One(*db, "SELECT username || role FROM users"), "oldadmin");
}

TEST_F(Restore, FailedMigrationPutsThePreviousDatabaseBack) {
  // Recorded at version 30 but without proxy_hosts: migration 31 cannot run.
  std::string src = dir / "broken.db";
  Fixture(src, R"(
CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT);
CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL,
  applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);
INSERT INTO schema_migrations (version, name) VALUES (30, 'threat-intel IP blocklists');
)");
  auto r = RestoreFrom(*db, src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind(
                "migrationen nach restore: migration 31 (retire smtp proxy mode (fold into tcp)): "
                "no such table: proxy_hosts",
                0),
            0u)
      << r.error().message;
  EXPECT_EQ(Marker(), "live");
  EXPECT_EQ(SchemaVersion(*db), highestMigrationVersion);
  EXPECT_TRUE(PreRestoreCopies(dir.str()).empty());
  ASSERT_TRUE(db->Exec("INSERT INTO settings (key, value) VALUES ('after', 'y')"));
}

TEST_F(Restore, SourceOnAnotherFileSystemIsRefusedAfterRollBack) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(dir.str().c_str(), &a), 0);
  ASSERT_EQ(::stat("/dev/shm", &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  std::string src = "/dev/shm/dodive-restore-" + std::to_string(::getpid()) + ".db";
  ValidDB(src, "elsewhere");
  auto r = RestoreFrom(*db, src);
  ::unlink(src.c_str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("db-datei austauschen: ", 0), 0u) << r.error().message;
  EXPECT_EQ(Marker(), "live");
  EXPECT_TRUE(PreRestoreCopies(dir.str()).empty());
}

TEST_F(Restore, ConcurrentRestoresRunOneAfterTheOtherAndKeepEverySafetyCopy) {
  std::string a = dir / "a.restore.tmp", b = dir / "b.restore.tmp";
  ValidDB(a, "a");
  ValidDB(b, "b");
  Status ra, rb;
  std::thread ta([&] { ra = RestoreFrom(*db, a); });
  std::thread tb([&] { rb = RestoreFrom(*db, b); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra) << ra.error().message;
  ASSERT_TRUE(rb) << rb.error().message;
  std::string m = Marker();
  EXPECT_TRUE(m == "a" || m == "b") << m;
  // Two safety copies: the original database and the one restored first.
  auto copies = PreRestoreCopies(dir.str());
  ASSERT_EQ(copies.size(), 2u);
  std::set<std::string> markers = CopyMarkers(copies);
  EXPECT_EQ(markers, (std::set<std::string>{"live", m == "a" ? "b" : "a"}));
}

TEST_F(Restore, VacuumIntoWritesAPrivateFile) {
  std::string target = dir / "snap.db";
  ASSERT_TRUE(VacuumInto(*db, target));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ValidateBackup(target));
  EXPECT_FALSE(VacuumInto(*db, target));  // not over an existing database
}

// A connection that is not given back in time stops the restore before anything is replaced:
// the transaction that holds it commits afterwards and nothing of it is lost.
TEST_F(Restore, ConnectionStillInUseStopsTheRestoreBeforeAnythingChanges) {
  std::string src = dir / "zerv.db.restore.tmp";
  ValidDB(src, "backup");
  SetRestoreDrainTimeout(std::chrono::milliseconds(200));
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO settings (key, value) VALUES ('in-flight', 'z')"));
  auto r = RestoreFrom(*db, src);
  SetRestoreDrainTimeout(std::chrono::seconds(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("sicherung der aktuellen db: ", 0), 0u) << r.error().message;
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(One(*db, "SELECT value FROM settings WHERE key = 'in-flight'"), "z");
  EXPECT_EQ(Marker(), "live");
  EXPECT_TRUE(Exists(src));
  EXPECT_TRUE(PreRestoreCopies(dir.str()).empty());
}

// Readers and writers keep going while restores run: a statement either runs on the old
// database before it is copied or waits for the swap and runs on the new one (or on the old
// one again after a failed restore); none meets the closed pool (a page would show its text).
// Nothing a writer was told is stored gets lost: it is in the safety copy or in the live
// database after a restore, and in the live database after a restore that was rolled back.
TEST_F(Restore, ConcurrentReadersAndWritersLoseNothing) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> written;
  std::atomic<int> other_errors{0};
  std::string first_other_error;
  auto note_error = [&](const Error& e) {
    std::lock_guard l(mu);
    if (other_errors++ == 0) first_other_error = e.message;
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; !stop; ++n) {
        std::string key = "w-" + std::to_string(w) + "-" + std::to_string(n);
        auto tx = db->Begin();
        if (!tx) {
          note_error(tx.error());
          continue;
        }
        auto r = tx->Exec("INSERT INTO settings (key, value) VALUES (?, 'v')", {key});
        if (!r) {
          note_error(r.error());
          continue;
        }
        if (auto c = tx->Commit(); !c) {
          note_error(c.error());
          continue;
        }
        std::lock_guard l(mu);
        written.push_back(key);
      }
    });
  }
  for (int rd = 0; rd < 3; ++rd) {
    threads.emplace_back([&] {
      while (!stop) {
        auto r = db->QueryRow("SELECT COUNT(*) FROM settings");
        if (!r) note_error(r.error());
        auto s =
            db->ForEach("SELECT key FROM settings LIMIT 5", {}, [](const Row&) { return true; });
        if (!s) note_error(s.error());
      }
    });
  }

  auto settle = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  settle();
  // 1: a restore that succeeds.
  std::string src = dir / "zerv.db.restore.tmp";
  ValidDB(src, "backup");
  auto ok = RestoreFrom(*db, src);
  ASSERT_TRUE(ok) << ok.error().message;
  settle();
  std::set<std::string> before_second;
  {
    std::lock_guard l(mu);
    before_second.insert(written.begin(), written.end());
  }
  auto copies = PreRestoreCopies(dir.str());
  ASSERT_EQ(copies.size(), 1u);
  std::set<std::string> in_copy;
  {
    auto pre = OpenConn(copies[0]);
    ASSERT_TRUE(pre);
    auto rows = (*pre)->Query("SELECT key FROM settings WHERE key LIKE 'w-%'");
    ASSERT_TRUE(rows);
    for (auto& row : *rows) in_copy.insert(row.Text(0));
  }
  fs::rename(copies[0], copies[0] + ".first");

  // 2: a restore whose migration fails.
  std::string broken = dir / "broken.db";
  Fixture(broken, R"(
CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT);
CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL,
  applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);
INSERT INTO schema_migrations (version, name) VALUES (30, 'x');
)");
  auto bad = RestoreFrom(*db, broken);
  ASSERT_FALSE(bad);
  settle();
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(other_errors.load(), 0) << first_other_error;
  EXPECT_EQ(Marker(), "backup");
  std::set<std::string> live;
  auto rows = db->Query("SELECT key FROM settings WHERE key LIKE 'w-%'");
  ASSERT_TRUE(rows);
  for (auto& row : *rows) live.insert(row.Text(0));
  size_t lost = 0;
  for (auto& k : written) {
    bool before = before_second.count(k) > 0;
    // Written before the first restore finished: in its safety copy or, when written after
    // the swap, in the live database. Written later: in the live database.
    bool kept = live.count(k) > 0 || (before && in_copy.count(k) > 0);
    if (!kept) ++lost;
  }
  EXPECT_EQ(lost, 0u) << "of " << written.size() << " writes";
  EXPECT_GT(written.size(), 10u);
  auto check = db->QueryRow("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check);
  EXPECT_EQ((*check)->Text(0), "ok");
}
