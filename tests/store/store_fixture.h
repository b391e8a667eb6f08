// Small helpers shared by the store tests: opening, one-value queries and databases written
// directly with SQL.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/db.h"
#include "store/sql.h"

namespace dodive::store::testing {

inline std::unique_ptr<DB> MustOpen(const std::string& path) {
  auto db = DB::Open(path);
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  return db ? std::move(*db) : nullptr;
}

inline std::string One(DB& db, std::string_view sql, const Args& args = {}) {
  auto r = db.QueryRow(sql, args);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r && *r ? (*r)->Text(0) : "<none>";
}

// Writes a database file with the given script, closing it again (WAL folded in).
inline void Fixture(const std::string& path, std::string_view script) {
  auto c = OpenConn(path);
  ASSERT_TRUE(c) << c.error().message;
  auto s = (*c)->ExecScript(script);
  ASSERT_TRUE(s) << s.error().message;
}

// A database of this system at the newest version with one marker row in settings.
inline void ValidDB(const std::string& path, const std::string& marker) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("INSERT INTO settings (key, value) VALUES ('marker', ?)", {marker}));
    db->Close();
  }
}

}  // namespace dodive::store::testing
