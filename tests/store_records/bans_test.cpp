#include <algorithm>
#include <set>
#include <thread>

#include "fixture.h"
#include "store/bans.h"

namespace dodive::store {
namespace {

using namespace std::chrono_literals;
using testing::Plain;
using testing::StoreTest;
using testing::T0;

TEST_F(StoreTest, BanExpiryIsUTCPlainTextComparedToTheSecond) {
  ASSERT_OK(AddBan(*db, "203.0.113.1", "r1", "auto", T0() - 1s));
  ASSERT_OK(AddBan(*db, "203.0.113.2", "r2", "auto", T0()));  // expires this very second
  ASSERT_OK(AddBan(*db, "203.0.113.3", "r3", "auto", T0() + 1s));
  ASSERT_OK(AddBan(*db, "203.0.113.4", "r4", "manual", std::nullopt));
  EXPECT_EQ(Text("SELECT expires_at FROM banned_ips WHERE ip = '203.0.113.3'"),
            "2026-03-01 12:00:01");
  Sql("UPDATE banned_ips SET created_at = '2026-03-01 0' || substr(ip, -1) || ':00:00'");

  auto active = ListActiveBans(*db);
  ASSERT_OK(active);
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].IP, "203.0.113.4");  // newest created_at first
  EXPECT_FALSE((*active)[0].ExpiresAt.has_value());
  EXPECT_EQ((*active)[1].IP, "203.0.113.3");
  EXPECT_EQ((*active)[1].ExpiresAt, clock::FromUTC(2026, 3, 1, 12, 0, 1));
  EXPECT_EQ((*active)[1].Reason, "r3");
  EXPECT_EQ((*active)[1].Source, "auto");
  EXPECT_EQ((*active)[1].CreatedAt, clock::FromUTC(2026, 3, 1, 3));

  auto pruned = PruneExpiredBans(*db);
  ASSERT_OK(pruned);
  std::sort(pruned->begin(), pruned->end());
  EXPECT_EQ(*pruned, (std::vector<std::string>{"203.0.113.1", "203.0.113.2"}));
  EXPECT_TRUE(PruneExpiredBans(*db)->empty());

  // Much later the timed ban goes too; the permanent one never.
  fake.Advance(365 * 24h);
  EXPECT_EQ(*PruneExpiredBans(*db), std::vector<std::string>{"203.0.113.3"});
  EXPECT_EQ(Count("banned_ips"), 1);
}

TEST_F(StoreTest, RebanKeepsFirstCreationAndRemoveIsQuiet) {
  ASSERT_OK(AddBan(*db, "198.51.100.9", "scan", "auto", T0() + 1h));
  Sql("UPDATE banned_ips SET created_at = '2026-02-01 00:00:00'");
  ASSERT_OK(AddBan(*db, "198.51.100.9", "manuell", "manual", std::nullopt));
  auto active = ListActiveBans(*db);
  ASSERT_OK(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].Reason, "manuell");
  EXPECT_EQ((*active)[0].Source, "manual");
  EXPECT_FALSE((*active)[0].ExpiresAt.has_value());
  EXPECT_EQ((*active)[0].CreatedAt, clock::FromUTC(2026, 2, 1));
  ASSERT_OK(RemoveBan(*db, "198.51.100.9"));
  ASSERT_OK(RemoveBan(*db, "198.51.100.9"));
  EXPECT_EQ(Count("banned_ips"), 0);
}

TEST_F(StoreTest, ConcurrentPrunesReportEachAddressOnce) {
  constexpr int kBans = 300;
  Sql("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300) "
      "INSERT INTO banned_ips (ip, expires_at) SELECT '10.0.' || (x / 256) || '.' || (x % 256), "
      "'2026-03-01 11:00:00' FROM c");
  constexpr int kThreads = 8;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        auto r = PruneExpiredBans(*db);
        if (!r) {
          errors[t] = r.error().message;
          return;
        }
        got[t].insert(got[t].end(), r->begin(), r->end());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::multiset<std::string> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errors[t], "") << "thread " << t;
    all.insert(got[t].begin(), got[t].end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kBans));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<size_t>(kBans));
  EXPECT_EQ(Count("banned_ips"), 0);
}

TEST_F(StoreTest, BanAllowlist) {
  ASSERT_OK(AddBanAllowlist(*db, "10.0.0.0/8", "intern"));
  ASSERT_OK(AddBanAllowlist(*db, "192.0.2.0/24", "monitoring"));
  Sql("UPDATE ban_allowlist SET created_at = '2026-01-01 00:00:00' WHERE cidr = '10.0.0.0/8'");
  ASSERT_OK(AddBanAllowlist(*db, "10.0.0.0/8", "LAN"));
  auto list = ListBanAllowlist(*db);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].CIDR, "192.0.2.0/24");
  EXPECT_EQ((*list)[1].Note, "LAN");
  EXPECT_EQ((*list)[1].CreatedAt, clock::FromUTC(2026, 1, 1));
  ASSERT_OK(RemoveBanAllowlist(*db, "10.0.0.0/8"));
  ASSERT_OK(RemoveBanAllowlist(*db, "unknown"));
  EXPECT_EQ(Count("ban_allowlist"), 1);
}

TEST_F(StoreTest, BanEventsListAndKeepNewest) {
  BanEvent e{.ID = 5,
             .IP = "203.0.113.50",
             .Source = "manual",
             .Reason = "404-Sturm",
             .BadCount = 41,
             .Threshold = 20,
             .WindowSeconds = 60,
             .ReactionMS = 8123456789,
             .TopHost = "shop.example.org",
             .DirectIP = true,
             .HostBreakdown = ""};
  ASSERT_OK(AddBanEvent(*db, e));
  auto list = ListBanEvents(*db, 10);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  const auto& g = (*list)[0];
  EXPECT_EQ(g.IP, "203.0.113.50");
  EXPECT_EQ(g.Source, "manual");
  EXPECT_EQ(g.Reason, "404-Sturm");
  EXPECT_EQ(g.BadCount, 41);
  EXPECT_EQ(g.Threshold, 20);
  EXPECT_EQ(g.WindowSeconds, 60);
  EXPECT_EQ(g.ReactionMS, 8123456789);
  EXPECT_EQ(g.TopHost, "shop.example.org");
  EXPECT_TRUE(g.DirectIP);
  EXPECT_EQ(g.HostBreakdown, "{}");
  EXPECT_NE(g.BannedAt, clock::TimePoint{});

  // 25 events over three seconds: newest by time, then by id.
  Sql("DELETE FROM ban_events");
  Sql("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 25) "
      "INSERT INTO ban_events (ip, banned_at) SELECT 'e' || x, "
      "CASE WHEN x % 3 = 0 THEN '2026-03-01 10:00:02' WHEN x % 3 = 1 THEN '2026-03-01 10:00:01' "
      "ELSE '2026-03-01 10:00:00' END FROM c");
  auto all = ListBanEvents(*db, 0);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 25u);
  EXPECT_EQ((*all)[0].IP, "e24");
  EXPECT_EQ((*all)[1].IP, "e21");
  EXPECT_EQ((*all)[24].IP, "e2");
  EXPECT_EQ(ListBanEvents(*db, 3)->size(), 3u);

  ASSERT_OK(PruneBanEvents(*db, 0));
  EXPECT_EQ(Count("ban_events"), 25);
  ASSERT_OK(PruneBanEvents(*db, 10));
  auto kept = ListBanEvents(*db, 100);
  ASSERT_OK(kept);
  ASSERT_EQ(kept->size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ((*kept)[i].IP, (*all)[i].IP);
}

}  // namespace
}  // namespace dodive::store
