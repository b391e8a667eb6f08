#include <algorithm>

#include "fixture.h"
#include "store/blocklist.h"

namespace dodive::store {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;
using testing::T0;

TEST_F(StoreTest, BlocklistSourcesRecordDownloads) {
  ASSERT_OK(SetBlocklistSourceEnabled(*db, "spamhaus-drop", false));
  ASSERT_OK(SetBlocklistSourceEnabled(*db, "firehol-l1", true));
  // A download of a feed without a row creates it enabled.
  ASSERT_OK(UpdateBlocklistSourceMeta(*db, "new-feed", 1200, T0(), ""));
  auto m = ListBlocklistSources(*db);
  ASSERT_OK(m);
  ASSERT_EQ(m->size(), 3u);
  EXPECT_TRUE(m->at("new-feed").Enabled);
  EXPECT_EQ(m->at("new-feed").EntryCount, 1200);
  EXPECT_EQ(m->at("new-feed").UpdatedAt, T0());
  EXPECT_EQ(m->at("spamhaus-drop").UpdatedAt, clock::TimePoint{});
  EXPECT_EQ(m->at("spamhaus-drop").LastError, "");

  // A failure drops the count, keeps the time of the last good download and sets the error.
  ASSERT_OK(UpdateBlocklistSourceMeta(*db, "new-feed", 0, clock::TimePoint{}, "HTTP 503"));
  m = ListBlocklistSources(*db);
  EXPECT_EQ(m->at("new-feed").EntryCount, 0);
  EXPECT_EQ(m->at("new-feed").UpdatedAt, T0());
  EXPECT_EQ(m->at("new-feed").LastError, "HTTP 503");
  // A later success clears it.
  ASSERT_OK(UpdateBlocklistSourceMeta(*db, "new-feed", 900, T0() + 1h, ""));
  m = ListBlocklistSources(*db);
  EXPECT_EQ(m->at("new-feed").EntryCount, 900);
  EXPECT_EQ(m->at("new-feed").UpdatedAt, T0() + 1h);
  EXPECT_EQ(Count("blocklist_sources", "feed_id = 'new-feed' AND last_error IS NULL"), 1);

  // Switching a feed keeps its download data.
  ASSERT_OK(SetBlocklistSourceEnabled(*db, "new-feed", false));
  EXPECT_EQ(ListBlocklistSources(*db)->at("new-feed").EntryCount, 900);
  auto ids = EnabledFeedIDs(*db);
  ASSERT_OK(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"firehol-l1"});
}

TEST_F(StoreTest, BlocklistHitsBatchListAndPrune) {
  ASSERT_OK(InsertBlocklistHits(*db, {}));
  std::vector<BlocklistHit> hits = {
      {.IP = "203.0.113.1", .FeedID = "f1", .Host = "a.example.org", .Hits = 3, .Blocked = true},
      {.IP = "203.0.113.2", .FeedID = "f2", .Host = "", .Hits = 1, .Blocked = false},
  };
  ASSERT_OK(InsertBlocklistHits(*db, hits));
  auto recent = RecentBlocklistHits(*db, 0);
  ASSERT_OK(recent);
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].IP, "203.0.113.2");  // same second: higher id first
  EXPECT_EQ((*recent)[1].FeedID, "f1");
  EXPECT_EQ((*recent)[1].Host, "a.example.org");
  EXPECT_EQ((*recent)[1].Hits, 3);
  EXPECT_TRUE((*recent)[1].Blocked);

  // A failing row rolls the whole batch back.
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON blocklist_hits WHEN NEW.ip = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(InsertBlocklistHits(*db, {hits[0], {.IP = "bad", .FeedID = "f"}}));
  EXPECT_EQ(Count("blocklist_hits"), 2);

  Sql("DELETE FROM blocklist_hits");
  Sql("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1100) "
      "INSERT INTO blocklist_hits (ip, feed_id) SELECT 'ip' || x, 'f' FROM c");
  EXPECT_EQ(RecentBlocklistHits(*db, 1001)->size(), 200u);
  EXPECT_EQ(RecentBlocklistHits(*db, 1000)->size(), 1000u);

  // 30 days before 2026-03-01 12:00:00.5: that second stays.
  Sql("DELETE FROM blocklist_hits");
  for (const char* at : {"2026-01-30 11:59:59", "2026-01-30 12:00:00"})
    Sql("INSERT INTO blocklist_hits (ip, feed_id, recorded_at) VALUES (?, 'f', ?)", {at, at});
  ASSERT_OK(PruneBlocklistHits(*db, 30 * 24h));
  EXPECT_EQ(Text("SELECT group_concat(ip) FROM blocklist_hits"), "2026-01-30 12:00:00");
}

TEST_F(StoreTest, EmptyBatchesTouchNothing) {
  db->Close();  // any statement would fail now
  ASSERT_OK(InsertBlocklistHits(*db, {}));
  ASSERT_OK(InsertGeoStats(*db, {}));
}

TEST_F(StoreTest, BlockedCountries) {
  ASSERT_OK(AddBlockedCountry(*db, " de ", "Test"));
  EXPECT_EQ(Text("SELECT country_code FROM geo_blocked_countries"), "DE");
  Sql("UPDATE geo_blocked_countries SET created_at = '2026-01-01 00:00:00'");
  ASSERT_OK(AddBlockedCountry(*db, "DE", "andere Notiz"));
  ASSERT_OK(AddBlockedCountry(*db, "ru", ""));
  auto list = ListBlockedCountries(*db);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].CountryCode, "RU");
  EXPECT_EQ((*list)[1].Note, "andere Notiz");
  EXPECT_EQ((*list)[1].CreatedAt, clock::FromUTC(2026, 1, 1));
  ASSERT_OK(RemoveBlockedCountry(*db, " de"));
  EXPECT_EQ(Count("geo_blocked_countries"), 1);
}

TEST_F(StoreTest, GeoStatsSumSinceAndPrune) {
  ASSERT_OK(InsertGeoStats(*db, {{"de", 10, 1}, {" fr", 5, 0}}));
  EXPECT_EQ(Count("geo_request_stats", "country_code = 'DE'"), 1);
  EXPECT_EQ(Count("geo_request_stats", "country_code = ' FR'"), 1);  // upper-cased, not trimmed

  Sql("DELETE FROM geo_request_stats");
  struct R {
    const char* cc;
    int req, blocked;
    const char* at;
  } rows[] = {{"DE", 7, 1, "2026-03-01 10:59:59"},  // a second before the bound
              {"DE", 3, 2, "2026-03-01 11:00:00"},
              {"DE", 4, 0, "2026-03-01 11:30:00"},
              {"US", 20, 5, "2026-03-01 11:59:00"},
              {"CN", 1, 1, "2026-03-01 11:00:00"}};
  for (const auto& r : rows)
    Sql("INSERT INTO geo_request_stats (country_code, request_count, blocked_count, recorded_at) "
        "VALUES (?, ?, ?, ?)",
        {r.cc, r.req, r.blocked, r.at});
  auto sums = GeoStatsSince(*db, T0() - 1h);  // 11:00:00.5
  ASSERT_OK(sums);
  ASSERT_EQ(sums->size(), 3u);
  EXPECT_EQ((*sums)[0].CountryCode, "US");
  EXPECT_EQ((*sums)[1].CountryCode, "DE");
  EXPECT_EQ((*sums)[1].Requests, 7);
  EXPECT_EQ((*sums)[1].Blocked, 2);
  EXPECT_EQ((*sums)[2].CountryCode, "CN");

  ASSERT_OK(PruneGeoStats(*db, 1h));
  EXPECT_EQ(Count("geo_request_stats"), 4);
  EXPECT_EQ(Count("geo_request_stats", "recorded_at = '2026-03-01 10:59:59'"), 0);
}

}  // namespace
}  // namespace dodive::store
