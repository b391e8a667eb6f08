// The pool's connections checkpoint the write-ahead log after they come back, not inside the
// commit that filled it: the caller's request does not wait for the checkpoint's writes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "store/db.h"
#include "store/sql.h"
#include "testutil/testutil.h"

using namespace dodive;
using namespace dodive::store;
namespace fs = std::filesystem;

namespace {

// More than the 1,000 pages (4 MiB) after which SQLite checkpoints by default, in one commit.
constexpr const char* kFillLog =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
    "INSERT INTO t SELECT randomblob(4000) FROM n";
constexpr uintmax_t kFilled = 4u << 20;

bool WaitForSize(const std::string& path, uintmax_t at_least) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::file_size(path) < at_least) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Pool, TheCheckpointOfAFullLogRunsOnceTheConnectionIsBack) {
  testutil::TempDir tmp;
  {
    const std::string path = tmp / "pooled.db";
    auto pool = Pool::Make(path, 2);
    {
      auto c = pool->Acquire();
      ASSERT_TRUE(c);
      ASSERT_TRUE((*c)->ExecScript("CREATE TABLE t(b BLOB)"));
      ASSERT_TRUE((*c)->Exec(kFillLog));
      // Committed, and still all in the log.
      EXPECT_LT(fs::file_size(path), kFilled);
    }
    // Back in the pool: the log is copied into the database file.
    EXPECT_TRUE(WaitForSize(path, kFilled));
    auto c = pool->Acquire();
    ASSERT_TRUE(c);
    auto n = (*c)->QueryRow("SELECT count(*) FROM t");
    ASSERT_TRUE(n && *n);
    EXPECT_EQ((**n).Int(0), 1200);
  }
  {
    // Closed while the checkpoint may still run: Close waits for the connection.
    const std::string path = tmp / "closed.db";
    auto pool = Pool::Make(path, 2);
    {
      auto c = pool->Acquire();
      ASSERT_TRUE(c);
      ASSERT_TRUE((*c)->ExecScript("CREATE TABLE t(b BLOB)"));
      ASSERT_TRUE((*c)->Exec(kFillLog));
    }
    EXPECT_TRUE(pool->Close());
    EXPECT_EQ(pool->Stats().open, 0);
  }
  {
    // A connection of no pool checkpoints in the commit, as SQLite itself does.
    const std::string path = tmp / "plain.db";
    auto c = OpenConn(path);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->ExecScript("CREATE TABLE t(b BLOB)"));
    ASSERT_TRUE((*c)->Exec(kFillLog));
    EXPECT_GE(fs::file_size(path), kFilled);
  }
}

TEST(Pool, CloseIdleKeepsTheFreshestAndOpensMoreWhenNeeded) {
  testutil::TempDir tmp;
  auto pool = Pool::Make(tmp / "idle.db", 4);
  sqlite3* freshest = nullptr;
  {
    std::vector<PooledConn> held;
    for (int i = 0; i < 4; ++i) {
      auto c = pool->Acquire();
      ASSERT_TRUE(c);
      held.push_back(std::move(*c));
    }
    ASSERT_TRUE(held[0]->ExecScript("CREATE TABLE t(x); INSERT INTO t VALUES (7)"));
    freshest = held[3]->raw();
    for (auto& c : held) c = PooledConn();  // back in this order: the last one is the freshest
  }
  EXPECT_EQ(pool->Stats().open, 4);
  pool->CloseIdle(1);
  EXPECT_EQ(pool->Stats().open, 1);
  EXPECT_EQ(pool->Stats().idle, 1);
  std::vector<PooledConn> again;
  for (int i = 0; i < 4; ++i) {
    auto c = pool->Acquire();
    ASSERT_TRUE(c);
    again.push_back(std::move(*c));
  }
  EXPECT_EQ(again[0]->raw(), freshest);
  auto n = again[3]->QueryRow("SELECT x FROM t");
  ASSERT_TRUE(n && *n);
  EXPECT_EQ((**n).Int(0), 7);
  EXPECT_EQ(pool->Stats().open, 4);
}

}  // namespace

// A unit of work: every operation of its thread joins it (a transaction inside is a savepoint),
// other threads do not see it until it commits, and dropped uncommitted it leaves nothing.
TEST(Unit, JoinsTheOperationsOfItsThreadOnly) {
  testutil::TempDir dir;
  auto opened = DB::Open(dir / "unit.db");
  ASSERT_TRUE(opened) << opened.error().message;
  DB& db = **opened;
  auto keys = [&] {
    std::string out;
    auto rows = db.Query("SELECT key FROM settings WHERE key LIKE 'u-%' ORDER BY key");
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) out += r.Text(0) + " ";
    return out;
  };
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    {
      auto unit = db.Unit();
      ASSERT_TRUE(unit) << unit.error().message;
      ASSERT_TRUE(db.Exec("INSERT INTO settings (key, value) VALUES ('u-a', '1')"));
      {
        auto tx = db.Begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->Exec("INSERT INTO settings (key, value) VALUES ('u-b', '1')"));
        ASSERT_TRUE(tx->Commit());
      }
      {
        auto tx = db.Begin();  // dropped: only its own row goes
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->Exec("INSERT INTO settings (key, value) VALUES ('u-c', '1')"));
      }
      EXPECT_EQ(keys(), "u-a u-b ");
      std::string seen;
      std::thread([&] { seen = keys(); }).join();
      EXPECT_EQ(seen, "");
      if (commit) {
        ASSERT_TRUE(unit->Commit());
      }
    }
    EXPECT_EQ(keys(), commit ? "u-a u-b " : "");
  }
  db.Close();
}
