// The geo and blocklist maintenance tasks against the loopback HTTPS stand-in of the registry
// and feed servers, on a fake clock; HAProxy's reload is counted (the ACL files are real).
#include "cmd/dodive/maintenance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "blocklist/blocklist.h"
#include "blocklist/https_fixture.h"
#include "clock/clock.h"
#include "geoip/geoip.h"
#include "geoip/refresh_status.h"
#include "haproxy/acl.h"
#include "paths/paths.h"
#include "safe/safe.h"
#include "store/blocklist.h"
#include "store/db.h"
#include "store/settings.h"
#include "testutil/testutil.h"

using namespace dodive;
using namespace std::chrono_literals;

namespace {

class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::Set(paths::Paths::UnderRoot(root_.str()));
    std::filesystem::create_directories(paths::Get().haproxy_dir);
    auto opened = store::DB::Open(data_ / "zerv.db");
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
  }
  void TearDown() override {
    if (db_) db_->Close();
    paths::Set(paths::Paths{});
  }
  size_t Count(const testutil::HttpsFixture& fx, const std::string& what) {
    std::string log = fx.Requests();
    size_t n = 0;
    for (size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
    return n;
  }
  testutil::TempDir root_, data_;
  std::unique_ptr<store::DB> db_;
};

TEST_F(Maintenance, BlocklistPassFollowsAgeAndEnforcement) {
  testutil::HttpsFixture fx({"lists.blocklist.de", "cinsscore.com"});
  ASSERT_TRUE(fx.ok());
  fx.Put("lists.blocklist.de", "/lists/all.txt", "192.0.2.7\n");
  fx.Put("cinsscore.com", "/list/ci-badguys.txt", "198.51.100.9\n");
  ASSERT_TRUE(store::SetBlocklistSourceEnabled(*db_, "blocklist_de", true));
  ASSERT_TRUE(store::SetBlocklistSourceEnabled(*db_, "cins_army", true));
  ASSERT_TRUE(store::SetBlocklistSourceEnabled(*db_, "not_in_catalogue", true));
  clock::FakeClock fake(clock::FromUTC(2026, 12, 1, 12));
  clock::ScopedClock scoped(fake);
  auto feeds = blocklist::DB::Open(data_.str());
  int reloads = 0;
  app::BlocklistMaintenance task(*db_, *feeds, data_.str(), [&] {
    ++reloads;
    return Status{};
  });
  auto ctx = download::Context::WithTimeout(60s);
  const std::string acl = paths::Get().acl_blocklist;

  // Enforcement off: the file is written, HAProxy is not reloaded.
  task.RefreshPass(ctx);
  EXPECT_EQ(Count(fx, "/lists/all.txt"), 1u);
  EXPECT_EQ(testutil::ReadFile(acl), "192.0.2.7/32\n198.51.100.9/32\n");
  EXPECT_EQ(reloads, 0);
  auto rows = store::ListBlocklistSources(*db_);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at("blocklist_de").EntryCount, 1);
  EXPECT_EQ(rows->at("blocklist_de").UpdatedAt, fake.Now());

  // 23 hours later both are fresh: nothing downloaded, nothing written.
  fake.Advance(23h);
  testutil::WriteFile(acl, "marker\n");
  task.RefreshPass(ctx);
  EXPECT_EQ(Count(fx, "/lists/all.txt"), 1u);
  EXPECT_EQ(testutil::ReadFile(acl), "marker\n");

  // At 24 hours they are downloaded again; with enforcement on HAProxy reloads.
  fake.Advance(1h);
  ASSERT_TRUE(store::SetBlocklistEnforce(*db_, true));
  fx.Put("lists.blocklist.de", "/lists/all.txt", "192.0.2.8\n");
  task.RefreshPass(ctx);
  EXPECT_EQ(Count(fx, "/lists/all.txt"), 2u);
  EXPECT_EQ(Count(fx, "/list/ci-badguys.txt"), 2u);
  EXPECT_EQ(testutil::ReadFile(acl), "192.0.2.8/32\n198.51.100.9/32\n");
  EXPECT_EQ(reloads, 1);

  // A pass in which every download fails writes nothing and reloads nothing.
  fake.Advance(24h);
  fx.Remove("lists.blocklist.de", "/lists/all.txt");
  fx.Put("cinsscore.com", "/list/ci-badguys.txt", "# nothing\n");
  testutil::WriteFile(acl, "marker\n");
  task.RefreshPass(ctx);
  EXPECT_EQ(Count(fx, "/lists/all.txt"), 3u);
  EXPECT_EQ(testutil::ReadFile(acl), "marker\n");
  EXPECT_EQ(reloads, 1);
  rows = store::ListBlocklistSources(*db_);
  EXPECT_EQ(rows->at("blocklist_de").LastError, "download blocklist_de: HTTP 404");
  EXPECT_EQ(rows->at("blocklist_de").EntryCount, 0);
  EXPECT_EQ(rows->at("cins_army").LastError, "feed cins_army enthält keine gültigen Einträge");
  // The copies in use stay.
  EXPECT_EQ(feeds->CombinedCIDRs({"blocklist_de"}), (std::vector<std::string>{"192.0.2.8/32"}));

  // Loaded at start-up from its file, a feed carries the file's time: a restart right after a
  // download fetches nothing.
  auto restarted = blocklist::DB::Open(data_.str());
  fake.Set(restarted->Stats("blocklist_de").updated + 1h);
  app::BlocklistMaintenance again(*db_, *restarted, data_.str(), [&] {
    ++reloads;
    return Status{};
  });
  again.RefreshPass(ctx);
  EXPECT_EQ(Count(fx, "/lists/all.txt"), 3u);
}

TEST_F(Maintenance, GeoIntervalAndStartImport) {
  geoip::RefreshStatus status;
  for (const char* v : {"0", "-3", "abc", ""}) {
    ASSERT_TRUE(store::SetSetting(*db_, "geo_refresh_days", v));
    geoip::DB empty;
    app::GeoMaintenance t(*db_, empty, status, data_.str(), nullptr);
    EXPECT_EQ(t.IntervalDays(), 30) << v;
  }
  ASSERT_TRUE(store::SetSetting(*db_, "geo_refresh_days", "7"));

  testutil::HttpsFixture fx(
      {"ftp.ripe.net", "ftp.arin.net", "ftp.apnic.net", "ftp.lacnic.net", "ftp.afrinic.net"});
  ASSERT_TRUE(fx.ok());
  fx.Put("ftp.ripe.net", "/pub/stats/ripencc/delegated-ripencc-extended-latest",
         "ripencc|DE|ipv4|192.0.2.0|256|20100101|allocated\n");

  // The built-in dataset is loaded: no import at start. With its stop signal already fired the
  // task takes its start step and returns: the loaded database begins no import in that step,
  // an empty one begins its import there.
  {
    auto opened = geoip::DB::Open(data_.str());
    ASSERT_GT(opened.db->Count(), 0);
    std::atomic<int> applies{0};
    app::GeoMaintenance t(*db_, *opened.db, status, data_.str(), [&] {
      ++applies;
      return Status{};
    });
    EXPECT_EQ(t.IntervalDays(), 7);
    safe::StopSignal stop;
    stop.Fire();
    t.Run(stop);
    EXPECT_EQ(status.Get().run, 0u);
    EXPECT_EQ(fx.Requests(), "");
    EXPECT_EQ(applies, 0);
  }
  {
    geoip::RefreshStatus started;
    geoip::DB none;
    app::GeoMaintenance t(*db_, none, started, data_.str(), nullptr);
    safe::StopSignal stop;
    stop.Fire();
    t.Run(stop);
    EXPECT_EQ(started.Get().run, 1u);
  }

  // An empty database imports at once, then applies and stores the time.
  geoip::DB empty;
  std::atomic<int> applies{0};
  app::GeoMaintenance t(*db_, empty, status, data_.str(), [&] {
    ++applies;
    return Status{};
  });
  safe::StopSignal stop;
  std::thread th([&] { t.Run(stop); });
  const auto ceiling = std::chrono::steady_clock::now() + 3min;
  while (applies == 0 && std::chrono::steady_clock::now() < ceiling)
    std::this_thread::sleep_for(20ms);
  stop.Fire();
  th.join();
  EXPECT_EQ(applies, 1);
  EXPECT_EQ(empty.LookupString("192.0.2.1"), "DE");
  auto g = store::GetGeoSettings(*db_);
  ASSERT_TRUE(g);
  EXPECT_NE(g->DataUpdatedAt, clock::TimePoint{});
  auto done = status.Get();
  EXPECT_EQ(done.run, 1u);
  EXPECT_FALSE(done.running);
  EXPECT_EQ(done.error, "");
}

// Each import of the task, at start or on its schedule, leaves its outcome where the geo page
// reads it; while an import started from the page runs, the task starts none of its own.
TEST_F(Maintenance, GeoImportOutcomeIsKeptForThePage) {
  const std::vector<std::string> hosts = {"ftp.ripe.net", "ftp.arin.net", "ftp.apnic.net",
                                          "ftp.lacnic.net", "ftp.afrinic.net"};
  testutil::HttpsFixture fx(hosts);
  ASSERT_TRUE(fx.ok());
  geoip::DB geo;
  geoip::RefreshStatus status;
  std::atomic<int> applies{0};
  app::GeoMaintenance t(*db_, geo, status, data_.str(), [&] {
    ++applies;
    return Status{};
  });
  download::Context task;
  // No registry answers: the import fails, and says why.
  t.Refresh(task);
  auto v = status.Get();
  EXPECT_EQ(v.run, 1u);
  EXPECT_FALSE(v.running);
  EXPECT_TRUE(v.error.starts_with("kein RIR-Feed erreichbar")) << v.error;
  EXPECT_EQ(applies, 0);

  // An import from the page under way: the task's round leaves it alone.
  auto page = status.Begin();
  ASSERT_TRUE(page);
  fx.Put("ftp.ripe.net", "/pub/stats/ripencc/delegated-ripencc-extended-latest",
         "ripencc|DE|ipv4|192.0.2.0|256|20100101|allocated\n");
  t.Refresh(task);
  EXPECT_EQ(Count(fx, "/pub/stats/"), hosts.size()) << "only the failed import asked";
  v = status.Get();
  EXPECT_EQ(v.run, 2u);
  EXPECT_TRUE(v.running);
  page->Failed("");
  v = status.Get();
  EXPECT_FALSE(v.running);
  EXPECT_EQ(v.error, "unbekannter Fehler");

  // The next round imports; its success clears the failure.
  t.Refresh(task);
  v = status.Get();
  EXPECT_EQ(v.run, 3u);
  EXPECT_FALSE(v.running);
  EXPECT_EQ(v.error, "");
  EXPECT_EQ(applies, 1);
  EXPECT_EQ(geo.LookupString("192.0.2.1"), "DE");
}

}  // namespace
