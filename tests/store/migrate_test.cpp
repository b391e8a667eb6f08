#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/db.h"
#include "store/guide_texts.h"
#include "store/migrations.h"
#include "testutil/testutil.h"

using namespace dodive;
using namespace dodive::store;

namespace {

// Everything a migration can change: the schema, the recorded versions and the seeded rows.
std::string Dump(DB& db) {
  std::string out;
  auto add = [&](std::string_view sql) {
    auto rows = db.Query(sql);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
    if (!rows) return;
    for (auto& r : *rows) {
      for (size_t i = 0; i < r.size(); ++i) out += r.Text(static_cast<int>(i)) + "|";
      out += "\n";
    }
  };
  add("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  add("SELECT version, name, applied_at FROM schema_migrations ORDER BY version");
  add("SELECT key, value, updated_at FROM settings ORDER BY key");
  add("SELECT * FROM guides ORDER BY id");
  return out;
}

std::unique_ptr<DB> MustOpen(const std::string& path) {
  auto db = DB::Open(path);
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  return db ? std::move(*db) : nullptr;
}

std::string One(DB& db, std::string_view sql, const Args& args = {}) {
  auto r = db.QueryRow(sql, args);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r && *r ? (*r)->Text(0) : "<none>";
}

// A fixture database written directly with SQL, without the store.
void Fixture(const std::string& path, std::string_view script) {
  auto c = OpenConn(path);
  ASSERT_TRUE(c) << c.error().message;
  auto s = (*c)->ExecScript(script);
  ASSERT_TRUE(s) << s.error().message;
}

}  // namespace

TEST(Migrate, FreshDatabaseReachesNewestVersionAndSecondOpenChangesNothing) {
  testutil::TempDir dir;
  std::string path = dir / "zerv.db";
  std::string first;
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM schema_migrations"), "68");
    EXPECT_EQ(One(*db, "SELECT MAX(version) FROM schema_migrations"), "70");
    EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM schema_migrations WHERE version IN (54, 58)"), "0");
    EXPECT_EQ(One(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(One(*db, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(One(*db, "PRAGMA synchronous"), "1");
    EXPECT_EQ(One(*db, "SELECT name FROM schema_migrations WHERE version = 57"),
              "guides: windows — root CA step");

    // Seeded settings, including the ones a later release added.
    struct {
      const char* key;
      const char* value;
    } seeds[] = {{"le_email", kPlaceholderAdminEmail},
                 {"le_ca_server", "letsencrypt"},
                 {"le_key_type", "ec-256"},
                 {"le_auto_renew", "true"},
                 {"le_renew_days", "30"},
                 {"le_account_registered_for", ""},
                 {"ban_enabled", "false"},
                 {"ban_threshold", "20"},
                 {"ban_window_seconds", "60"},
                 {"ban_duration_minutes", "60"},
                 {"ban_min_ratio", "60"},
                 {"alert_cpu_threshold", "90"},
                 {"alert_cert_expiry_days", "14"},
                 {"alert_sustain_seconds", "120"},
                 {"alert_cooldown_minutes", "30"},
                 {"alert_handshake_enabled", "false"},
                 {"alert_handshake_threshold", "600"},
                 {"geo_enabled", "false"},
                 {"geo_data_updated_at", ""},
                 {"geo_refresh_days", "30"},
                 {"blocklist_enforce", "false"},
                 {"blocklist_refresh_hours", "24"},
                 {"macos_identity_pref", "false"}};
    for (auto& s : seeds)
      EXPECT_EQ(One(*db, "SELECT value FROM settings WHERE key = ?", {s.key}), s.value) << s.key;
    EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM settings WHERE key LIKE 'alert_%'"), "14");

    // The three guides in their final form.
    EXPECT_EQ(One(*db,
                  "SELECT group_concat(slug || ':' || platform, ',') FROM (SELECT * FROM guides "
                  "ORDER BY id)"),
              "android-gmail:android,ios-iphone:ios,windows-outlook:windows");
    EXPECT_EQ(One(*db, "SELECT title FROM guides WHERE slug = 'android-gmail'"),
              guidetext::kAndroidGmailTitle);
    EXPECT_EQ(One(*db, "SELECT body_zh FROM guides WHERE slug = 'android-gmail'"),
              guidetext::kAndroidGmailBodyZH);
    EXPECT_EQ(One(*db, "SELECT body FROM guides WHERE slug = 'windows-outlook'"),
              guidetext::kWindowsBody);
    for (const char* col : {"body", "body_en", "body_zh"}) {
      std::string body =
          One(*db, std::string("SELECT ") + col + " FROM guides WHERE slug = 'ios-iphone'");
      EXPECT_NE(body.find("Safari"), std::string::npos) << col;
      EXPECT_NE(body.find("Chrome"), std::string::npos) << col;
    }
    EXPECT_NE(One(*db, "SELECT body_zh FROM guides WHERE slug = 'ios-iphone'").find("点按**允许**"),
              std::string::npos);
    EXPECT_EQ(One(*db,
                  "SELECT COUNT(*) FROM guides WHERE updated_at = created_at AND title_en <> '' "
                  "AND body_en <> ''"
                  " AND title_zh <> '' AND body_zh <> ''"),
              "3");
    first = Dump(*db);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.str().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(Dump(*db), first);
}

TEST(Migrate, LegacyDatabaseIsMarkedAndBroughtUpToDate) {
  testutil::TempDir dir;
  std::string path = dir / "zerv.db";
  // A database of the first releases: no schema_migrations, users already with a role column,
  // proxy_hosts with ntlm_passthrough.
  Fixture(path, R"(
CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL, totp_secret TEXT NOT NULL DEFAULT '',
  totp_enabled INTEGER NOT NULL DEFAULT 0, created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, role TEXT NOT NULL DEFAULT 'admin');
CREATE TABLE proxy_hosts (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
  hostnames TEXT NOT NULL DEFAULT '[]', mode TEXT NOT NULL DEFAULT 'http', is_active INTEGER NOT NULL DEFAULT 1,
  listen_address TEXT NOT NULL DEFAULT '*', listen_port INTEGER NOT NULL DEFAULT 80,
  force_https INTEGER NOT NULL DEFAULT 0, tls_termination INTEGER NOT NULL DEFAULT 0,
  certificate_path TEXT NOT NULL DEFAULT '', balance_algorithm TEXT NOT NULL DEFAULT 'roundrobin',
  description TEXT NOT NULL DEFAULT '', created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, ntlm_passthrough INTEGER NOT NULL DEFAULT 0);
CREATE TABLE proxy_backends (id INTEGER PRIMARY KEY AUTOINCREMENT,
  proxy_host_id INTEGER NOT NULL REFERENCES proxy_hosts(id) ON DELETE CASCADE, name TEXT NOT NULL,
  address TEXT NOT NULL, port INTEGER NOT NULL, is_backup INTEGER NOT NULL DEFAULT 0,
  is_active INTEGER NOT NULL DEFAULT 1, use_ssl INTEGER NOT NULL DEFAULT 0, ssl_verify INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE sessions (token TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  two_fa_verified INTEGER NOT NULL DEFAULT 0, expires_at DATETIME NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);
INSERT INTO users (username, email, password_hash, role) VALUES ('alice', 'a@x', 'h', 'viewer');
INSERT INTO proxy_hosts (name, mode, ntlm_passthrough) VALUES ('mail', 'smtp', 1);
)");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(One(*db, "SELECT name FROM schema_migrations WHERE version = 1"),
            "initial schema (legacy)");
  EXPECT_EQ(One(*db, "SELECT name FROM schema_migrations WHERE version = 2"),
            "proxy_hosts.ntlm_passthrough (legacy)");
  EXPECT_EQ(One(*db, "SELECT name FROM schema_migrations WHERE version = 3"),
            "users.role + activity_log");
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM schema_migrations"), "68");
  EXPECT_EQ(One(*db, "SELECT role FROM users WHERE username = 'alice'"), "viewer");
  EXPECT_EQ(One(*db, "SELECT mode || ntlm_passthrough || health_check_type FROM proxy_hosts"),
            "tcp1tcp");
  // certificates of migration 1 was never created here: the migration that adds its request
  // columns creates it; performance_metrics stays absent.
  EXPECT_EQ(One(*db,
                "SELECT COUNT(*) FROM pragma_table_info('certificates') WHERE name = "
                "'request_status'"),
            "1");
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'performance_metrics'"), "0");
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM guides"), "3");
}

TEST(Migrate, IntermediateVersionAppliesOnlyNewerMigrationsAndCarriesDataOver) {
  testutil::TempDir dir;
  std::string path = dir / "zerv.db";
  // Bring a database to version 40, then add devices, hosts and queue rows the way the
  // release of that time would have, and record a development build's version 54 gap too.
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
  }
  Fixture(path, R"(
DELETE FROM schema_migrations WHERE version > 40;
)");
  // Undo the schema of the later migrations so the fixture looks like a version-40 database.
  Fixture(path, R"(
DROP TABLE guides; DROP TABLE person_mail_profiles; DROP TABLE device_hosts; DROP TABLE person_rollout_queue;
DROP TABLE ldap_setup_tokens; DROP TABLE device_cert_events; DROP TABLE device_cert_usage;
CREATE TABLE device_cert_usage (device_cert_id INTEGER NOT NULL REFERENCES device_certs(id) ON DELETE CASCADE,
  day TEXT NOT NULL, requests INTEGER NOT NULL DEFAULT 0, bytes INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (device_cert_id, day));
DELETE FROM settings WHERE key IN ('alert_handshake_enabled', 'alert_handshake_threshold', 'macos_identity_pref');
ALTER TABLE device_certs DROP COLUMN eas_upn; ALTER TABLE device_certs DROP COLUMN ews_path;
ALTER TABLE device_certs DROP COLUMN mail_profile_id; ALTER TABLE device_certs DROP COLUMN host_override;
ALTER TABLE device_certs DROP COLUMN provisioned_at; ALTER TABLE device_certs DROP COLUMN person_id;
DROP TABLE person_hosts; DROP TABLE persons;
UPDATE settings SET value = '25' WHERE key = 'ban_threshold';
INSERT INTO proxy_hosts (id, name, health_check_type, health_check_path) VALUES (1, 'a', 'http', '/'), (2, 'b', 'http', '/');
INSERT INTO proxy_backends (proxy_host_id, name, address, port) VALUES (2, 's1', '10.0.0.1', 80), (2, 's2', '10.0.0.2', 80);
INSERT INTO device_certs (id, label, platform, serial, fingerprint, cert_pem, not_after, eas_user, eas_email, last_seen)
  VALUES (7, 'Windows Laptop', 'other', 'AA', 'f', 'p', '2030-01-01 00:00:00', 'bob@corp', 'bob@corp.example', '2026-01-02 03:04:05'),
         (8, 'Bob – Mac', 'ios', 'BB', 'f', 'p', '2030-01-01 00:00:00', 'bob', '', NULL);
INSERT INTO device_cert_hosts VALUES (7, 1), (8, 2);
INSERT INTO device_cert_usage VALUES (7, '2026-01-01', 5, 500);
INSERT INTO device_enrollments (token, device_cert_id, kind, payload_enc, expires_at, claimed_at)
  VALUES ('t1', 8, 'p12', x'00', '2030-01-01', '2026-02-01 00:00:00');
)");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM schema_migrations"), "68");
  EXPECT_EQ(One(*db, "SELECT value FROM settings WHERE key = 'ban_threshold'"), "25");
  EXPECT_EQ(One(*db, "SELECT value FROM settings WHERE key = 'alert_handshake_threshold'"), "600");
  // 41: one imported person per device; 42/48: host grants carried up and back down.
  EXPECT_EQ(One(*db,
                "SELECT group_concat(display_name || '/' || ext_id || '/' || mail, ',') FROM "
                "(SELECT * FROM persons ORDER BY id)"),
            "Windows Laptop/device:7/bob@corp.example,Bob – Mac/device:8/");
  EXPECT_EQ(One(*db,
                "SELECT COUNT(*) FROM device_certs d JOIN persons p ON p.id = d.person_id AND "
                "p.ext_id = 'device:' || d.id"),
            "2");
  EXPECT_EQ(One(*db,
                "SELECT group_concat(device_cert_id || '-' || proxy_host_id, ',') FROM (SELECT * "
                "FROM device_hosts ORDER BY 1)"),
            "7-1,8-2");
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM person_hosts"), "2");
  // 45: usage rows keep their numbers with an empty host.
  EXPECT_EQ(One(*db, "SELECT host || '|' || requests || '|' || bytes FROM device_cert_usage"),
            "|5|500");
  // 46, 60, 66.
  EXPECT_EQ(One(*db, "SELECT provisioned_at FROM device_certs WHERE id = 7"),
            "2026-01-02 03:04:05");
  EXPECT_EQ(One(*db, "SELECT provisioned_at FROM device_certs WHERE id = 8"),
            "2026-02-01 00:00:00");
  EXPECT_EQ(
      One(*db,
          "SELECT platform || '/' || eas_upn || '/' || ews_path FROM device_certs WHERE id = 7"),
      "windows/bob@corp//EWS/Exchange.asmx");
  EXPECT_EQ(One(*db, "SELECT platform || '/' || eas_upn FROM device_certs WHERE id = 8"), "macos/");
  // 61: a single-server HTTP check becomes TCP, a two-server one stays HTTP.
  EXPECT_EQ(One(*db,
                "SELECT group_concat(health_check_type, ',') FROM (SELECT * FROM proxy_hosts ORDER "
                "BY id)"),
            "tcp,http");
}

TEST(Migrate, RecordedVersionAboveAGapSkipsOlderMigrations) {
  testutil::TempDir dir;
  std::string path = dir / "zerv.db";
  { auto db = MustOpen(path); }
  // A database that records 55 but lacks the column of migration 53.
  Fixture(path,
          "DELETE FROM schema_migrations WHERE version > 55; ALTER TABLE proxy_hosts DROP COLUMN "
          "server_timeout_seconds;");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM schema_migrations WHERE version = 53"), "1");
  auto has = columnExists(*db, "proxy_hosts", "server_timeout_seconds");
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
  EXPECT_EQ(One(*db, "SELECT MAX(version) FROM schema_migrations"), "70");
}

TEST(Migrate, SeededGuidesEditedByAnAdministratorAreLeftAlone) {
  testutil::TempDir dir;
  std::string path = dir / "zerv.db";
  { auto db = MustOpen(path); }
  Fixture(path, R"(
DELETE FROM schema_migrations WHERE version >= 67;
UPDATE guides SET slug = 'android-nine', title = 'Mein Android', updated_at = '2030-01-01 00:00:00' WHERE slug = 'android-gmail';
)");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(One(*db, "SELECT title FROM guides WHERE slug = 'android-gmail'"), "Mein Android");
}

TEST(Migrate, FailingMigrationLeavesNoTrace) {
  testutil::TempDir dir;
  auto db = MustOpen(dir / "zerv.db");
  ASSERT_TRUE(db);
  auto s =
      applyMigration(*db, 99, "broken", "CREATE TABLE t99 (a TEXT); INSERT INTO nope VALUES (1);");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message.rfind("migration 99 (broken): no such table: nope", 0), 0u)
      << s.error().message;
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 't99'"), "0");
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM schema_migrations WHERE version = 99"), "0");

  // Duplicate columns, tables and indexes are passed over; literals may hold ";" and "--".
  auto ok = applyMigration(*db, 100, "tolerant", R"(
ALTER TABLE users ADD COLUMN role TEXT NOT NULL DEFAULT 'x;y';
CREATE TABLE settings (k TEXT);
CREATE INDEX idx_sessions_user ON sessions(user_id);
-- a comment; with a semicolon
INSERT INTO settings (key, value) VALUES ('t100', 'a;b -- c');
)");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(One(*db, "SELECT value FROM settings WHERE key = 't100'"), "a;b -- c");
}

TEST(Migrate, SplitterAndGuideTexts) {
  auto parts = splitSQLStatements("SELECT ';'; -- x; y\nSELECT 2;\n  \n");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "SELECT ';';");
  // The seeded texts keep to the rule that also a naive splitter would honour.
  namespace g = guidetext;
  for (const char* t :
       {g::kAndroidNineBody, g::kAndroidNineBodyEN, g::kAndroidNineBodyZH, g::kAndroidGmailBody,
        g::kAndroidGmailBodyEN, g::kAndroidGmailBodyZH, g::kIOSBody, g::kIOSBodyEN, g::kIOSBodyZH,
        g::kIOSBodyZHFirst, g::kWindowsBody, g::kWindowsBodyFirst, g::kWindowsBodyEN,
        g::kWindowsBodyZH, g::kIOSSafariHint, g::kIOSSafariHintEN, g::kIOSSafariHintZH}) {
    std::string s(t);
    EXPECT_EQ(s.find(';'), std::string::npos) << s.substr(0, 40);
    EXPECT_EQ(s.find("--"), std::string::npos) << s.substr(0, 40);
  }
  int versions = 0;
  for (const auto& m : Migrations()) {
    ++versions;
    EXPECT_NE(m.version, 54);
    EXPECT_NE(m.version, 58);
  }
  EXPECT_EQ(versions, 68);
  EXPECT_EQ(Migrations().back().version, highestMigrationVersion);
}
