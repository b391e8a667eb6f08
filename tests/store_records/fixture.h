// A fresh store in a temporary folder for every test, and a fake clock at a moment with a
// fractional second.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "clock/clock.h"
#include "secret/box.h"
#include "store/db.h"
#include "testutil/testutil.h"
#include "textfmt/textfmt.h"

namespace dodive::store::testing {

// 2026-03-01 12:00:00.5 UTC
clock::TimePoint T0();
// The plain UTC text of a time ("2026-03-01 12:00:00"), as CURRENT_TIMESTAMP writes it.
inline std::string Plain(clock::TimePoint t) {
  return textfmt::FormatPlainUTC(t);
}
// A box under a key of 32 bytes of `fill`.
std::shared_ptr<secret::Box> TestBox(uint8_t fill);

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  ~StoreTest() override;

  // Runs a statement that must succeed (test set-up of rows the API cannot write).
  void Sql(const std::string& sql, const Args& args = {});
  int64_t Count(const std::string& table, const std::string& where = "1");
  std::string Text(const std::string& sql, const Args& args = {});

  testutil::TempDir tmp;
  std::unique_ptr<DB> db;
  clock::FakeClock fake{T0()};
  clock::ScopedClock scoped{fake};
};

}  // namespace dodive::store::testing

// Unwraps a Result in a test, failing with its error text.
#define ASSERT_OK(expr)                                                 \
  do {                                                                  \
    auto&& _r = (expr);                                                 \
    ASSERT_TRUE(_r.has_value()) << #expr << ": " << _r.error().message; \
  } while (0)
