/*
 * Checks how health samples and performance figures are stored, read back and pruned. The fake
 * clock stands at 12:00:00.5 while stored times are whole seconds, so several cases lie exactly on
 * a bound and expect its second to count in full. Samples go in through the API where the written
 * form matters, and through plain SQL where a test needs fixed times in the past.
 */
#include "store/metrics.h"
#include "fixture.h"

namespace dodive::store {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;
using testing::T0;

TEST_F(StoreTest, HealthSamplesAreStoredAsUTCSeconds) {
  // A sample without a time gets the clock's current one, here stored as 12:00:00 with the half
  // second cut off.
  ASSERT_OK(InsertHealthSample(*db, {"be_http_app", "healthy", 2, 2, clock::TimePoint{}}));
  ASSERT_OK(InsertHealthSamples(*db, {{"be_tcp_mail", "down", 0, 1, T0() - 30s},
                                      {"be_http_app", "degraded", 1, 2, T0() + 1s}}));
  ASSERT_OK(InsertHealthSamples(*db, {}));
  EXPECT_EQ(Text("SELECT group_concat(recorded_at, ',') FROM (SELECT recorded_at FROM "
                 "backend_health_history ORDER BY id)"),
            "2026-03-01 12:00:00,2026-03-01 11:59:30,2026-03-01 12:00:01");

  auto h = GetHealthHistory(*db, T0() - 30s);  // from 11:59:30.5: that second counts
  ASSERT_OK(h);
  ASSERT_EQ(h->size(), 3u);
  // The history is ordered by time, not by insertion: this sample went in second but is the
  // oldest.
  EXPECT_EQ((*h)[0].ProxyName, "be_tcp_mail");
  EXPECT_EQ((*h)[0].State, "down");
  EXPECT_EQ((*h)[0].UpCount, 0);
  EXPECT_EQ((*h)[0].TotalCount, 1);
  EXPECT_EQ((*h)[0].RecordedAt, clock::FromUTC(2026, 3, 1, 11, 59, 30));
  EXPECT_EQ((*h)[2].State, "degraded");
  EXPECT_EQ(GetHealthHistory(*db, T0() + 1s)->size(), 1u);

  // A failing sample rolls the batch back.
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON backend_health_history WHEN NEW.state = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The first sample is valid, so a batch that was not one transaction would leave a fourth row
  // behind.
  EXPECT_FALSE(InsertHealthSamples(*db, {{"x", "healthy", 1, 1, T0()}, {"x", "bad", 0, 0, T0()}}));
  EXPECT_EQ(Count("backend_health_history"), 3);

  db->Close();
  ASSERT_OK(InsertHealthSamples(*db, {}));  // opens no transaction
}

TEST_F(StoreTest, LastHealthyPerBackend) {
  struct S {
    const char* name;
    const char* state;
    const char* at;
    int64_t up = 0;
  } rows[] = {
      {"be_a", "healthy", "2026-03-01 10:59:59"},  // before the bound
      {"be_a", "healthy", "2026-03-01 11:00:00"},    {"be_a", "down", "2026-03-01 11:50:00"},
      {"be_b", "degraded", "2026-03-01 11:10:00"},   {"be_b", "healthy", "2026-03-01 11:05:00"},
      {"be_c", "down", "2026-03-01 11:20:00"},       {"be_d", "unknown", "2026-03-01 11:20:00"},
      {"be_e", "empty", "2026-03-01 11:20:00"},      {"be_f", "healthy", "2026-03-01 10:00:00"},
      {"be_g", "maint", "2026-03-01 11:30:00", 1},   {"be_g", "down", "2026-03-01 11:40:00"},
      {"be_h", "healthy", "2026-03-01 11:10:00", 1}, {"be_h", "maint", "2026-03-01 11:30:00"},
  };
  // up_count is 0 unless a row says otherwise. A healthy row counts without it, as for be_a; a
  // maint row needs at least one server up, which be_g has at 11:30 and be_h has not.
  for (const auto& r : rows)
    Sql("INSERT INTO backend_health_history (proxy_name, state, recorded_at, up_count) VALUES "
        "(?, ?, ?, ?)",
        {r.name, r.state, r.at, r.up});
  // The bound 11:00:00.5 takes in be_a's row at 11:00:00. be_c, be_d and be_e have no serving
  // state and be_f's healthy row is too old, so these four are missing from the map.
  auto m = LastHealthyPerBackend(*db, T0() - 1h);
  ASSERT_OK(m);
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ(m->at("be_a"), clock::FromUTC(2026, 3, 1, 11, 0, 0));
  EXPECT_EQ(m->at("be_b"), clock::FromUTC(2026, 3, 1, 11, 10, 0));
  // Down after a maintenance of some servers beside one that answered: down since it ended.
  EXPECT_EQ(m->at("be_g"), clock::FromUTC(2026, 3, 1, 11, 30, 0));
  // Every server in maintenance served nobody: the last time it served stays the healthy one.
  EXPECT_EQ(m->at("be_h"), clock::FromUTC(2026, 3, 1, 11, 10, 0));
}

TEST_F(StoreTest, HealthHistoryPruneKeepsTheBoundarySecond) {
  for (const char* at : {"2026-02-22 11:59:59", "2026-02-22 12:00:00"})
    Sql("INSERT INTO backend_health_history (proxy_name, state, recorded_at) VALUES (?, 'x', ?)",
        {at, at});
  // Seven days before now is 2026-02-22 12:00:00.5; the row half a second older stays and the one
  // at 11:59:59 goes.
  ASSERT_OK(PruneHealthHistory(*db, 7 * 24h));
  EXPECT_EQ(Text("SELECT group_concat(proxy_name) FROM backend_health_history"),
            "2026-02-22 12:00:00");
}

TEST_F(StoreTest, MetricsSeriesAndPrune) {
  // The byte counts exceed 32 bits, and the percentages are exact in binary, so plain equality
  // holds. The given ID is ignored.
  PerformanceMetric m{.ID = 77,
                      .Connections = 12,
                      .BytesIn = 5000000000,
                      .BytesOut = 6000000000,
                      .RequestsPerSec = 340,
                      .CPUUsage = 12.5,
                      .RAMUsage = 48.25,
                      .DiskUsage = 71.125};
  ASSERT_OK(InsertMetric(*db, m));
  auto got = GetMetrics(*db, clock::TimePoint{}, 0);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  const auto& g = (*got)[0];
  EXPECT_NE(g.ID, 77);
  EXPECT_EQ(g.Connections, 12);
  EXPECT_EQ(g.BytesIn, 5000000000);
  EXPECT_EQ(g.BytesOut, 6000000000);
  EXPECT_EQ(g.RequestsPerSec, 340);
  EXPECT_EQ(g.CPUUsage, 12.5);
  EXPECT_EQ(g.RAMUsage, 48.25);
  EXPECT_EQ(g.DiskUsage, 71.125);

  Sql("DELETE FROM performance_metrics");
  // Ten rows, one per second from 11:59:51 to 12:00:00.
  Sql("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10) "
      "INSERT INTO performance_metrics (connections, created_at) "
      "SELECT x, datetime('2026-03-01 11:59:50', '+' || x || ' seconds') FROM c");
  // The count takes precedence over the start time: from T0 alone only row 10 would match, yet the
  // last three come back, oldest first.
  auto last3 = GetMetrics(*db, T0(), 3);
  ASSERT_OK(last3);
  ASSERT_EQ(last3->size(), 3u);
  EXPECT_EQ((*last3)[0].Connections, 8);
  EXPECT_EQ((*last3)[2].Connections, 10);
  EXPECT_EQ((*last3)[2].CreatedAt, clock::FromUTC(2026, 3, 1, 12, 0, 0));

  // Row x lies at 11:59:50 plus x seconds, so 11:59:55 is row 5, and rows 5 to 10 make six.
  auto since = GetMetrics(*db, T0() - 5s, 0);  // from 11:59:55.5: that second counts
  ASSERT_OK(since);
  ASSERT_EQ(since->size(), 6u);
  EXPECT_EQ((*since)[0].Connections, 5);

  ASSERT_OK(PruneOldMetrics(*db, 5s));
  EXPECT_EQ(Count("performance_metrics"), 6);
}

}  // namespace
}  // namespace dodive::store
