// Geo-blocking and blocklists end to end: a signed-in administrator drives the real web object
// over HTTP; the countries of a small dataset and a feed served by the loopback HTTPS stand-in
// reach a real HAProxy (private network namespace), checked with requests from other loopback
// source addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "api/account/account.h"
#include "api/client.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/proxies/loopback.h"
#include "api/security/security.h"
#include "api/server.h"
#include "auth/auth.h"
#include "blocklist/blocklist.h"
#include "blocklist/https_fixture.h"
#include "geoip/geoip.h"
#include "geoip/import.h"
#include "haproxy/switches.h"
#include "http/listener.h"
#include "store/blocklist.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"
#include "store/users.h"
#include "testutil/live_web.h"
#include "testutil/testutil.h"

namespace dodive::api::testing {
namespace {

using namespace std::chrono_literals;
using apitest::Reply;
using nlohmann::json;

class GeoBlocklistPages : public testutil::LiveWebTest {
 protected:
  void SetUp() override {
    LiveWebTest::SetUp();
    if (HasFatalFailure()) return;
    ServeShop(9101);
  }
  void BeforeWeb() override {
    haproxy::SetBanEnforce(false);
    haproxy::SetGeoBlockEnforce(false);
    haproxy::SetBlocklistEnforce(false);
    // The data directory is the database's folder: a small country dataset in it.
    std::filesystem::create_directories(tmp / "geoip");
    ASSERT_TRUE(geoip::writeCompactGzip(geoip::DatasetPath(tmp.str()), clock::FromUTC(2026, 12, 1),
                                        {"DE 127.0.0.2/32", "FR 127.0.0.3/32", "AT 127.0.0.4/32"}));
    geo_ = geoip::DB::Open(tmp.str()).db;
    ASSERT_EQ(geo_->Count(), 3u);
    feeds_ = blocklist::DB::Open(tmp.str());
  }
  void WireWeb(api::Server& srv) override {
    srv.SetGeoIP(geo_.get());
    srv.SetBlocklist(feeds_.get());
  }
  void AfterWeb() override {
    haproxy::SetBanEnforce(true);
    haproxy::SetGeoBlockEnforce(false);
    haproxy::SetBlocklistEnforce(false);
  }

  std::string Cfg() { return testutil::ReadFile(paths::Get().haproxy_cfg); }
  bool GeoDenyRule() {
    return Cfg().find("deny_status 403 if { src -f " + paths::Get().acl_geoblock) !=
           std::string::npos;
  }
  json SourceOf(const json& payload, const std::string& id) {
    for (const auto& s : payload["sources"])
      if (s["id"] == id) return s;
    return {};
  }
  // The feed view once `pred` holds (or the last one after 20 s).
  json WaitForFeed(const std::string& id, const std::function<bool(const json&)>& pred) {
    json f;
    for (int i = 0; i < 200; ++i) {
      f = SourceOf(json::parse(GetPage("/api/blocklists/settings").body), id);
      if (pred(f)) break;
      std::this_thread::sleep_for(100ms);
    }
    return f;
  }

  std::unique_ptr<geoip::DB> geo_;
  std::unique_ptr<blocklist::DB> feeds_;
};

TEST_F(GeoBlocklistPages, CountriesReachHAProxy) {
  TinyBackend be(9101, "shop");
  ASSERT_TRUE(be.ok());
  ASSERT_EQ(StatusOnceItIs("127.0.0.2", 200), 200);
  int64_t worker = peer_->WorkerPid();

  // Blocking while off writes the file only: no reload.
  Reply r = PostForm("/api/geo/block", "countries=de,%20fr,DE,xyz,,");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  auto blocked = j["blocked"].get<std::vector<std::string>>();
  std::sort(blocked.begin(), blocked.end());
  EXPECT_EQ(blocked, (std::vector<std::string>{"DE", "FR"}));
  EXPECT_EQ(j["enabled"], false);
  EXPECT_EQ(j["data_count"], 3);
  EXPECT_EQ(LastAudit(), "Länder gesperrt: DE, FR");
  EXPECT_EQ(testutil::ReadFile(paths::Get().acl_geoblock), "127.0.0.2/32\n127.0.0.3/32\n");
  EXPECT_EQ(peer_->WorkerPid(), worker);
  EXPECT_EQ(testutil::StatusFrom("127.0.0.2"), 200);

  // Refusals: no usable code, a viewer-free bad switch value, garbage pieces.
  for (const char* form :
       {"countries=xyz,,1a", "country=", "countries=%3Cs", "countries=%C3%A4x"}) {
    r = PostForm("/api/geo/block", form);
    EXPECT_EQ(r.status, 400) << form;
    EXPECT_EQ(r.body, "ungültiger Ländercode\n") << form;
  }

  // Only "true" and "on" switch on: every other value keeps the layer off.
  for (const char* form : {"enabled=1", "enabled=TRUE", "enabled=On", "enabled=yes",
                           "enabled=true%20", "enabled=", "other=true"}) {
    r = PostForm("/api/geo/toggle", form);
    ASSERT_EQ(r.status, 200) << form << ": " << r.body;
    EXPECT_EQ(json::parse(r.body)["enabled"], false) << form;
    EXPECT_EQ(LastAudit(), "Geo-Blocking deaktiviert") << form;
    EXPECT_FALSE(GeoDenyRule()) << form;
  }
  EXPECT_EQ(testutil::StatusFrom("127.0.0.2"), 200);
  worker = peer_->WorkerPid();

  // Switching on regenerates the configuration (the deny rule appears) and reloads.
  r = PostForm("/api/geo/toggle", "enabled=on");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["enabled"], true);
  EXPECT_EQ(LastAudit(), "Geo-Blocking aktiviert");
  std::string cfgOn = Cfg();
  EXPECT_TRUE(GeoDenyRule());
  EXPECT_NE(peer_->WaitForWorker(worker, 10s), 0);
  EXPECT_EQ(StatusOnceItIs("127.0.0.2", 403), 403);
  EXPECT_EQ(StatusOnceItIs("127.0.0.3", 403), 403);
  EXPECT_EQ(testutil::StatusFrom("127.0.0.4"), 200);
  worker = peer_->WorkerPid();

  // Another country while on: the same configuration, reloaded with the new file.
  r = PostForm("/api/geo/block", "countries=&country=at");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Cfg(), cfgOn);
  EXPECT_NE(peer_->WaitForWorker(worker, 10s), 0);
  EXPECT_EQ(StatusOnceItIs("127.0.0.4", 403), 403);

  r = PostForm("/api/geo/unblock", "country=AT");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(LastAudit(), "Länder entsperrt: AT");
  EXPECT_EQ(StatusOnceItIs("127.0.0.4", 200), 200);

  // Any other value than true, on or 1 switches off.
  r = PostForm("/api/geo/toggle", "enabled=yes");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["enabled"], false);
  EXPECT_FALSE(GeoDenyRule());
  EXPECT_EQ(StatusOnceItIs("127.0.0.2", 200), 200);

  j = json::parse(GetPage("/api/geo/settings").body);
  // No registry refresh recorded: the date of the data set in use.
  EXPECT_EQ(j["data_updated_at"], "2026-12-01T00:00:00Z");
  EXPECT_EQ(j["data_count"], 3);
  EXPECT_EQ(j["refresh"], json({{"run", 0}, {"running", false}, {"failed", false}, {"error", ""}}));

  // An import the maintenance task runs (at start, on its schedule) is in the polled state: a
  // click meanwhile waits for that one instead of starting a second, and its failure is said.
  auto scheduled = web_.srv->geoRefresh.Begin();
  ASSERT_TRUE(scheduled);
  r = PostForm("/api/geo/refresh", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["run"], scheduled->Number());
  j = json::parse(GetPage("/api/geo/settings").body);
  EXPECT_EQ(
      j["refresh"],
      json({{"run", scheduled->Number()}, {"running", true}, {"failed", false}, {"error", ""}}));
  scheduled->Failed("kein RIR-Feed erreichbar: ftp.ripe.net: HTTP 503");
  j = json::parse(GetPage("/api/geo/settings").body);
  EXPECT_EQ(j["refresh"], json({{"run", scheduled->Number()},
                                {"running", false},
                                {"failed", true},
                                {"error", "kein RIR-Feed erreichbar: ftp.ripe.net: HTTP 503"}}));
  EXPECT_EQ(j["data_updated_at"], "2026-12-01T00:00:00Z");

  // Statistics: the range echoed, 7 days for an unknown one; no rows, total 0.
  j = json::parse(GetPage("/api/geo/stats?range=1y").body);
  EXPECT_EQ(j, json({{"range", "1y"}, {"total", 0}, {"countries", json::array()}}));
  ASSERT_OK(store::InsertGeoStats(*db, {{"DE", 30, 10}, {"fr", 10, 0}}));
  j = json::parse(GetPage("/api/geo/stats").body);
  EXPECT_EQ(j["range"], "7d");
  EXPECT_EQ(j["total"], 40);
  EXPECT_EQ(j["countries"][0]["cc"], "DE");
  EXPECT_EQ(j["countries"][0]["pct"], 75.0);
  EXPECT_EQ(j["countries"][0]["is_blocked"], true);

  // The page names where the networks in use come from: the stored file is a registry import;
  // the dataset built into the program says it is that one.
  EXPECT_EQ(json::parse(GetPage("/api/geo/settings").body)["data_source"], "registries");
  ASSERT_OK(geo_->loadBuiltin());
  j = json::parse(GetPage("/api/geo/settings").body);
  EXPECT_EQ(j["data_source"], "builtin");
  EXPECT_GT(j["data_count"].get<int64_t>(), 1000000);
}

TEST_F(GeoBlocklistPages, FeedsReachHAProxy) {
  TinyBackend be(9101, "shop");
  ASSERT_TRUE(be.ok());
  testutil::HttpsFixture fx({"lists.blocklist.de", "cinsscore.com"});
  ASSERT_TRUE(fx.ok());
  fx.Put("lists.blocklist.de", "/lists/all.txt", "# attackers\n127.0.0.5\n127.0.0.6\n10.0.0.0/7\n");

  Reply r = PostForm("/api/blocklists/source", "feed_id=nope&enabled=true");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "unbekannte Liste\n");

  r = PostForm("/api/blocklists/source", "feed_id=blocklist_de&enabled=true");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(SourceOf(json::parse(r.body), "blocklist_de")["enabled"], true);
  EXPECT_EQ(LastAudit(), "Blocklist aktiviert: blocklist.de");
  json f = WaitForFeed("blocklist_de", [](const json& v) { return v["loaded"] == true; });
  EXPECT_EQ(f["entry_count"], 2);
  EXPECT_EQ(f["last_error"], "");
  EXPECT_NE(f["updated_at"], "");
  EXPECT_NE(fx.Requests().find("DODI-VE-blocklist/1"), std::string::npos);
  // The feed counts as loaded before the download task writes HAProxy's file.
  std::string acl;
  for (int i = 0; i < 600; ++i) {
    acl = testutil::ReadFile(paths::Get().acl_blocklist);
    if (!acl.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(acl, "127.0.0.5/32\n127.0.0.6/32\n");
  EXPECT_EQ(StatusOnceItIs("127.0.0.5", 200), 200) << "enforcement off: only observed";

  r = PostForm("/api/blocklists/enforce", "enabled=1");
  EXPECT_EQ(json::parse(r.body)["enforce"], false) << "only \"true\" and \"on\" switch on";
  r = PostForm("/api/blocklists/enforce", "enabled=true");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["enforce"], true);
  EXPECT_EQ(LastAudit(), "Blocklist-Enforcement aktiviert");
  EXPECT_EQ(StatusOnceItIs("127.0.0.5", 403), 403);
  EXPECT_EQ(StatusOnceItIs("127.0.0.6", 403), 403);
  EXPECT_EQ(testutil::StatusFrom("127.0.0.7"), 200);

  // The allowlist beats the blocklist.
  r = PostForm("/bans/allowlist/add", "cidr=127.0.0.6&note=eigenes+Netz");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(StatusOnceItIs("127.0.0.6", 200), 200);
  EXPECT_EQ(testutil::StatusFrom("127.0.0.5"), 403);

  // A feed whose download fails: count 0, the error shown, nothing else changes.
  r = PostForm("/api/blocklists/source", "feed_id=cins_army&enabled=on");
  ASSERT_EQ(r.status, 200) << r.body;
  f = WaitForFeed("cins_army", [](const json& v) { return v["last_error"] != ""; });
  EXPECT_EQ(f["last_error"], "download cins_army: HTTP 404");
  EXPECT_EQ(f["entry_count"], 0);
  EXPECT_EQ(f["updated_at"], "");
  EXPECT_EQ(f["loaded"], false);

  // Refresh starts one download per enabled feed.
  r = PostForm("/api/blocklists/refresh", "");
  EXPECT_EQ(json::parse(r.body), json({{"ok", true}, {"started", 2}}));

  // Switching a feed off unloads it and empties its part of the file at once.
  r = PostForm("/api/blocklists/source", "feed_id=blocklist_de&enabled=false");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(LastAudit(), "Blocklist deaktiviert: blocklist.de");
  EXPECT_EQ(testutil::ReadFile(paths::Get().acl_blocklist), "");
  EXPECT_EQ(StatusOnceItIs("127.0.0.5", 200), 200);

  r = PostForm("/api/blocklists/enforce", "enabled=false");
  EXPECT_EQ(json::parse(r.body)["enforce"], false);

  // Hits as the monitoring page reads them; an id outside the catalogue shows as itself.
  ASSERT_OK(
      store::InsertBlocklistHits(*db, {{"127.0.0.5", "blocklist_de", "shop", 3, true, clock::Now()},
                                       {"127.0.0.9", "gone_feed", "", 1, false, clock::Now()}}));
  json hits = json::parse(GetPage("/api/monitoring/blocklist").body)["hits"];
  ASSERT_EQ(hits.size(), 2u);
  std::set<std::string> names;
  for (const auto& h : hits) names.insert(h["feed_name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"blocklist.de", "gone_feed"}));
}

TEST_F(GeoBlocklistPages, PagesRender) {
  Reply r = GetPage("/geo");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Ganze Länder am HAProxy-Rand sperren."), std::string::npos);
  EXPECT_NE(r.body.find("So funktioniert Geo-Blocking"), std::string::npos);
  r = GetPage("/blocklists");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Weltweit gemeldete Angreifer-IPs am HAProxy-Rand sperren."),
            std::string::npos);
  r = apitest::Get(web_.base + "/static/world.svg", {web_.admin.cookie});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("data-cc=\"DE\" data-name=\"Deutschland\" data-continent=\"Europa\""),
            std::string::npos);
}

}  // namespace
}  // namespace dodive::api::testing
