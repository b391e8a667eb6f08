#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "log/log.h"
#include "store/db.h"
#include "store/files.h"
#include "store/migrations.h"
#include "store/open.h"
#include "store/sql.h"
#include "store_fixture.h"
#include "testutil/testutil.h"

using namespace dodive;
using namespace dodive::store;
using namespace dodive::store::testing;
namespace fs = std::filesystem;

namespace {

// Follows links, so a link whose target is gone counts as missing.
bool Exists(const std::string& p) {
  return ::access(p.c_str(), F_OK) == 0;
}

// A failed stat gives 0, so a missing file fails a comparison with 0600 instead of passing it. The
// mask drops the sticky bit: 01777 reads as 0777.
unsigned Mode(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Overwrites bytes inside the b-tree pages so that the integrity check fails while the file
// still looks like a database.
void CorruptPages(const std::string& path) {
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE filler (v TEXT)"));
    // 200 rows of 300 characters are 60,000 bytes of text, which takes the file well past offset
    // 12288, where the damage starts.
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(db->Exec("INSERT INTO filler VALUES (?)", {std::string(300, 'a' + i % 26)}));
    // Closed before the raw writes, so that no open connection can write good pages over the
    // damage.
    db->Close();
  }
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(0, std::ios::end);
  auto size = static_cast<size_t>(f.tellg());
  // Skips the first 12288 bytes, and with them the file header, then overwrites 64 bytes at every
  // 4096th offset. The bound keeps the file's length unchanged: with 40960 bytes, the offsets run
  // from 12288 to 36864, seven writes.
  for (size_t off = 4096 * 3; off + 64 < size; off += 4096) {
    f.seekp(static_cast<std::streamoff>(off));
    std::string junk(64, '\xA5');
    f.write(junk.data(), 64);
  }
}

std::vector<std::string> CorruptCopies(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (n.find(".corrupt-") != std::string::npos) out.push_back(n);
  }
  // Directory order is unspecified. Sorted, a copy comes directly before its own "-wal" file,
  // because a name sorts ahead of a longer one that begins with it.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Open, NewPathCreatesDatabaseWithoutRecovery) {
  testutil::TempDir dir;
  log::Capture cap;
  auto db = MustOpen(dir / "zerv.db");
  ASSERT_TRUE(db);
  EXPECT_FALSE(cap.Contains("[db-recovery]"));
  EXPECT_EQ(db->Stats().max_open, kPoolConnections);
  EXPECT_TRUE(db->Ping());
}

TEST(Open, CorruptDatabaseIsRecoveredFromNewestUsableSnapshot) {
  testutil::TempDir dir;
  std::string path = dir / "zerv.db";
  std::string backups = dir / "backups";
  // Oldest valid, newer valid (named with characters that need escaping in a file: URI),
  // a newer one of an unknown schema, a newest one without the file and a plain file.
  ValidDB(backups + "/db-20260101-000000/zerv.db", "january");
  // Unescaped in a URI, the "?" would start the query and cut the path off after
  // db-20260201-000000.
  ValidDB(backups + "/db-20260201-000000?#x/zerv.db", "february");
  ValidDB(backups + "/db-20260301-000000/zerv.db", "march");
  // One above the highest known version is enough to rule out the March snapshot, which is
  // otherwise valid.
  const std::string kFuture = std::to_string(highestMigrationVersion + 1);
  Fixture(backups + "/db-20260301-000000/zerv.db",
          "INSERT INTO schema_migrations (version, name) VALUES (" + kFuture + ", 'future')");
  fs::create_directories(backups + "/db-20260401-000000");
  testutil::WriteFile(backups + "/db-20260501-000000", "not a directory");
  // The link has the newest name and leads to a valid snapshot. If it were followed, the marker
  // would come back as "january".
  ASSERT_EQ(
      ::symlink((backups + "/db-20260101-000000").c_str(), (backups + "/db-20260601-link").c_str()),
      0);

  // The header is overwritten; the write-ahead log beside it may hold committed data.
  ValidDB(path, "live");
  {
    // Opening for both reading and writing keeps the content. The 16 bytes replace exactly the
    // magic string at the start of an SQLite file; the rest stays as it was.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.write("garbage garbage!", 16);
  }
  testutil::WriteFile(path + "-shm", "index");

  log::Capture cap;
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(One(*db, "SELECT value FROM settings WHERE key = 'marker'"), "february");
  EXPECT_EQ(One(*db, "SELECT MAX(version) FROM schema_migrations"),
            std::to_string(highestMigrationVersion));

  EXPECT_TRUE(cap.Contains("[db-recovery] quick_check der live-DB fehlgeschlagen: "));
  EXPECT_TRUE(cap.Contains(
      "[db-recovery] backup db-20260301-000000 unbrauchbar: backup verwendet "
      "schema v" +
      kFuture + ", dieses binary kennt nur bis v" + std::to_string(highestMigrationVersion)));
  // These three entries are passed over without a log line, unlike the March snapshot, which is
  // reported with its reason.
  EXPECT_FALSE(cap.Contains("db-20260401-000000"));
  EXPECT_FALSE(cap.Contains("db-20260501-000000"));
  EXPECT_FALSE(cap.Contains("db-20260601-link"));
  EXPECT_TRUE(cap.Contains(
      "[db-recovery] live-DB war beschädigt — backup db-20260201-000000?#x eingespielt; "
      "beschädigte datei gesichert als " +
      path + ".corrupt-"));
  EXPECT_TRUE(cap.Contains("[db-recovery] erfolgreich aus " + backups +
                           "/db-20260201-000000?#x/zerv.db wiederhergestellt"));

  auto copies = CorruptCopies(dir.str());
  ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(copies);
  EXPECT_EQ(Mode(dir / copies[0]), 0600u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(Exists(path + ".recover.tmp"));
  // The snapshots stay where they are.
  EXPECT_TRUE(Exists(backups + "/db-20260301-000000/zerv.db"));
  EXPECT_TRUE(Exists(backups + "/db-20260201-000000?#x/zerv.db"));
}

// A write-ahead log that SQLite could not fold into the corrupt file is kept beside its copy
// (under the name SQLite looks for when the copy is opened), never deleted.
TEST(Open, RecoveryKeepsTheWriteAheadLogOfTheCorruptFile) {
  testutil::TempDir dir;
  std::string path = dir / "zerv.db";
  ValidDB(dir / "backups/db-20260101-000000/zerv.db", "snapshot");
  testutil::WriteFile(path, std::string(8192, 'x'));
  testutil::WriteFile(path + "-wal", "committed frames");
  testutil::WriteFile(path + "-shm", "index");
  // Called directly rather than through an open, which could create new -wal and -shm files and so
  // defeat the checks below that both are gone.
  auto snap = recoverFromBackup(path);
  ASSERT_TRUE(snap) << snap.error().message;
  auto copies = CorruptCopies(dir.str());
  // The database and its log are kept; the -shm file is not, as SQLite can rebuild that index from
  // the log.
  ASSERT_EQ(copies.size(), 2u) << ::testing::PrintToString(copies);
  EXPECT_EQ(copies[1], copies[0] + "-wal");
  EXPECT_EQ(testutil::ReadFile(dir / copies[0]), std::string(8192, 'x'));
  EXPECT_EQ(testutil::ReadFile(dir / copies[1]), "committed frames");
  EXPECT_EQ(Mode(dir / copies[1]), 0600u);
  EXPECT_FALSE(Exists(path + "-wal"));
  EXPECT_FALSE(Exists(path + "-shm"));
  // The returned value is the path of the snapshot used, and the restored file equals it byte for
  // byte.
  EXPECT_EQ(testutil::ReadFile(path), testutil::ReadFile(*snap));
}

TEST(Open, DamagedPagesTriggerRecovery) {
  testutil::TempDir dir;
  std::string path = dir / "zerv.db";
  ValidDB(dir / "backups/db-20260101-000000/zerv.db", "snapshot");
  // Creates the live database without a marker and leaves its header intact, so the damage shows
  // in the page check and the value "snapshot" can come only from the backup.
  CorruptPages(path);
  log::Capture cap;
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(One(*db, "SELECT value FROM settings WHERE key = 'marker'"), "snapshot");
  EXPECT_TRUE(cap.Contains("eingespielt"));
  EXPECT_EQ(CorruptCopies(dir.str()).size(), 1u);
}

// A link at the database's name or on its path is refused; what a link at the name points to
// keeps its mode.
TEST(Open, ALinkAtTheDatabaseOrOnItsPathIsNotFollowed) {
  testutil::TempDir dir;
  const std::string real = dir / "real";
  fs::create_directories(real);
  ValidDB(real + "/zerv.db", "live");
  ::chmod((real + "/zerv.db").c_str(), 0644);
  fs::create_symlink(real + "/zerv.db", dir / "zerv.db");
  fs::create_symlink(real, dir / "linked");
  auto at_name = DB::Open(dir / "zerv.db");
  ASSERT_FALSE(at_name);
  EXPECT_NE(at_name.error().message.find(dir / "zerv.db" + " ist ein symbolischer Link"),
            std::string::npos)
      << at_name.error().message;
  // Tightening the mode through the link would have made this 0600.
  EXPECT_EQ(Mode(real + "/zerv.db"), 0644u);
  auto on_path = DB::Open(dir / "linked/zerv.db");
  ASSERT_FALSE(on_path);
  EXPECT_NE(on_path.error().message.find("ein symbolischer Link im Pfad — nicht geöffnet"),
            std::string::npos)
      << on_path.error().message;
}

TEST(Open, NotADatabaseWithoutSnapshotsFailsWithCombinedMessage) {
  testutil::TempDir dir;
  std::string path = dir / "zerv.db";
  testutil::WriteFile(path, std::string(8192, 'x'));
  auto db = DB::Open(path);
  ASSERT_FALSE(db);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(db.error().message.rfind(
                "db beschädigt und auto-restore fehlgeschlagen (backup-verzeichnis " + dir.str() +
                    "/backups nicht lesbar: ",
                0),
            0u)
      << db.error().message;
  EXPECT_NE(db.error().message.find("); quick_check: "), std::string::npos);
  // A failed restore leaves the damaged file in place, unchanged.
  EXPECT_EQ(testutil::ReadFile(path), std::string(8192, 'x'));

  // Now the backup directory can be read but its one entry holds no database, which gives a
  // different message from the unreadable directory above.
  fs::create_directories(dir / "backups/db-1");
  auto again = DB::Open(path);
  ASSERT_FALSE(again);
  EXPECT_NE(
      again.error().message.find("kein gültiges backup in " + dir.str() + "/backups gefunden"),
      std::string::npos);
}

// Only a corrupt database is replaced: a database that cannot be opened for another reason
// (here: the path is a directory) keeps its data and the start fails.
TEST(Open, OpenFailureThatIsNoCorruptionDoesNotRecover) {
  testutil::TempDir dir;
  std::string path = dir / "zerv.db";
  // A usable snapshot is present, so the failure below comes from the decision not to recover, not
  // from a lack of backups.
  ValidDB(dir / "backups/db-20260101-000000/zerv.db", "snapshot");
  fs::create_directories(path);
  log::Capture cap;
  auto db = DB::Open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message.rfind("db nicht prüfbar, keine wiederherstellung versucht: ", 0), 0u)
      << db.error().message;
  EXPECT_FALSE(cap.Contains("eingespielt"));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(CorruptCopies(dir.str()).empty());
}

TEST(Open, DirectoryOfTheDatabaseBecomesPrivateUnlessShared) {
  testutil::TempDir dir;
  std::string own = dir / "data";
  fs::create_directories(own);
  ::chmod(own.c_str(), 0755);
  ASSERT_TRUE(MustOpen(own + "/zerv.db"));
  EXPECT_EQ(Mode(own), 0700u);
  std::string shared = dir / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  ASSERT_TRUE(MustOpen(shared + "/zerv.db"));
  // The world-writable sticky directory keeps its mode, while the database file inside it is still
  // made private.
  EXPECT_EQ(Mode(shared), 0777u);
  EXPECT_EQ(Mode(shared + "/zerv.db"), 0600u);
}

TEST(Open, ProbesAndDuplicateColumnTest) {
  testutil::TempDir dir;
  std::string path = dir / "a?b#c.db";
  ValidDB(path, "x");
  auto before = testutil::ReadFile(path);
  // The probe has to cope with "?" and "#" in the name, and it leaves neither side files nor a
  // changed byte behind.
  EXPECT_TRUE(quickCheckFile(path));
  EXPECT_FALSE(Exists(path + "-wal"));
  EXPECT_FALSE(Exists(path + "-shm"));
  EXPECT_EQ(testutil::ReadFile(path), before);

  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  auto dup = db->Exec("ALTER TABLE users ADD COLUMN role TEXT");
  auto tbl = db->Exec("CREATE TABLE users (x)");
  auto idx = db->Exec("CREATE INDEX idx_sessions_user ON sessions(user_id)");
  auto missing = db->Exec("SELECT * FROM nope");
  ASSERT_FALSE(dup);
  ASSERT_FALSE(tbl);
  ASSERT_FALSE(idx);
  ASSERT_FALSE(missing);
  // Despite its name, the function also accepts an existing table and an existing index. A missing
  // table is a different error and must not pass as one of these.
  EXPECT_TRUE(isDuplicateColumn(dup.error()));
  EXPECT_TRUE(isDuplicateColumn(tbl.error()));
  EXPECT_TRUE(isDuplicateColumn(idx.error()));
  EXPECT_FALSE(isDuplicateColumn(missing.error()));
}

// Every commit is counted, also that of a writing statement read for one row only (INSERT ...
// RETURNING commits when it is reset): what is kept until the next commit (the session check)
// must not outlive such a write. A read commits nothing.
TEST(Open, EveryCommitIsCounted) {
  testutil::TempDir dir;
  auto db = MustOpen(dir / "zerv.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  ASSERT_TRUE(CommitsCounted());
  struct Case {
    std::string sql;
    bool commits;
  };
  const Case cases[] = {
      {"INSERT INTO t (v) VALUES ('a') RETURNING id", true},
      {"INSERT INTO t (v) VALUES ('b'), ('c') RETURNING id", true},
      {"UPDATE t SET v = 'd' WHERE id = 1 RETURNING v", true},
      {"SELECT v FROM t ORDER BY id", false},
  };
  // The order matters: the UPDATE finds id 1 because the first INSERT created it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const uint64_t before = CommitCount();
    // Reads one row at most. The second INSERT returns two ids, so its statement is given up with
    // a row unread, and its commit must count all the same.
    auto row = db->QueryRow(c.sql);
    ASSERT_TRUE(row) << row.error().message;
    // Only a change of the counter is compared, not by how much it grows.
    EXPECT_EQ(CommitCount() != before, c.commits);
  }
  const uint64_t before = CommitCount();
  ASSERT_TRUE(db->Exec("INSERT INTO t (v) VALUES ('e')"));
  EXPECT_NE(CommitCount(), before);
}
