/*
 * Opens a database in the test's temporary folder and wraps statements and queries so that a
 * failing one fails the test. SetUp must run before the helpers, since they dereference db.
 */
#include "fixture.h"

namespace dodive::store::testing {

clock::TimePoint T0() {
  return clock::FromUTC(2026, 3, 1, 12, 0, 0, std::chrono::milliseconds(500));
}

std::shared_ptr<secret::Box> TestBox(uint8_t fill) {
  std::array<uint8_t, secret::kKeySize> key;
  key.fill(fill);
  return secret::Box::FromKey(key);
}

void StoreTest::SetUp() {
  auto opened = DB::Open(tmp / "test.db");
  ASSERT_TRUE(opened.has_value()) << "open: " << opened.error().message;
  db = std::move(*opened);
}

StoreTest::~StoreTest() {
  // Runs even when SetUp could not open the database and db is still null.
  if (db) db->Close();
}

void StoreTest::Sql(const std::string& sql, const Args& args) {
  auto r = db->Exec(sql, args);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
}

// The condition is pasted into the SQL as it stands; a failed query gives -1, which no count
// equals.
int64_t StoreTest::Count(const std::string& table, const std::string& where) {
  auto r = db->QueryRow("SELECT COUNT(*) FROM " + table + " WHERE " + where);
  EXPECT_TRUE(r.has_value() && *r);
  return (r && *r) ? (*r)->Int(0) : -1;
}

std::string StoreTest::Text(const std::string& sql, const Args& args) {
  auto r = db->QueryRow(sql, args);
  EXPECT_TRUE(r.has_value()) << sql;
  return (r && *r) ? (*r)->Text(0) : std::string("<none>");
}

}  // namespace dodive::store::testing
