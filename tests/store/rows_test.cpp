// Rows handed to a ForEach callback read their columns from the statement itself; they must read
// exactly as the rows a query returns, and a row kept past the callback keeps its values.
#include <gtest/gtest.h>

#include "store/db.h"
#include "store/sql.h"
#include "store_fixture.h"
#include "testutil/testutil.h"

namespace dodive::store {
namespace {

TEST(Rows, ALiveRowReadsAsAReturnedRowAndKeepsItsValuesWhenCopied) {
  testutil::TempDir tmp;
  auto db = testing::MustOpen(tmp / "store.db");
  ASSERT_TRUE(db);
  // One column of every kind, and texts that read as numbers or not.
  const char* sql =
      "SELECT 7 AS i, 2.5 AS f, 'abc' AS t, x'0102' AS b, NULL AS n, '42' AS ti, '1.5e1' AS tf, "
      "'x9' AS bad, '' AS e UNION ALL SELECT -1, 0.0, '', x'', NULL, ' 3', '-0', '9x', 'z'";
  auto rows = db->Query(sql);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);

  struct Read {
    std::vector<int64_t> ints;
    std::vector<double> reals;
    std::vector<std::string> texts;
    std::vector<Blob> bytes;
    std::vector<bool> nulls;
    std::vector<std::optional<std::string>> opts;
    int indexOfTi = 0;
    size_t size = 0;
    bool operator==(const Read&) const = default;
  };
  auto read = [](const Row& r) {
    Read out;
    out.size = r.size();
    for (int i = -1; i <= 9; ++i) {  // out of range on both ends
      out.ints.push_back(r.Int(i));
      out.reals.push_back(r.Real(i));
      out.texts.push_back(r.Text(i));
      out.bytes.push_back(r.Bytes(i));
      out.nulls.push_back(r.IsNull(i));
      out.opts.push_back(r.OptText(i));
    }
    out.indexOfTi = r.Index("ti");
    return out;
  };

  std::vector<Read> live;
  std::vector<Row> kept;
  ASSERT_TRUE(db->ForEach(sql, {}, [&](const Row& r) {
    live.push_back(read(r));
    EXPECT_EQ(r.Names().size(), 9u);  // reads the row into itself; it still reads the same
    EXPECT_TRUE(read(r) == live.back());
    kept.push_back(r);
    return true;
  }));
  ASSERT_EQ(live.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(live[k] == read((*rows)[k]));
    EXPECT_TRUE(read(kept[k]) == live[k]);  // read after the statement went on
    EXPECT_EQ(kept[k].Names(), (*rows)[k].Names());
    EXPECT_EQ(kept[k].Values(), (*rows)[k].Values());
  }
  EXPECT_EQ(live[0].ints[1], 7);
  EXPECT_EQ(live[0].texts[3], "abc");
  EXPECT_EQ(live[0].ints[6], 42);
  EXPECT_EQ(live[0].indexOfTi, 5);
  EXPECT_TRUE(live[0].nulls[5]);
  EXPECT_EQ(live[1].texts[2], "0");  // a float as fmt writes it
}

}  // namespace
}  // namespace dodive::store
