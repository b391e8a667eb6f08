// The collector and the health recorder against a real HAProxy (own network namespace): what
// one sample holds with HAProxy running and stopped, and the states the recorder stores.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "haproxy/haproxy_peer.h"
#include "haproxy/manager.h"
#include "monitor/collector.h"
#include "monitor/health_recorder.h"
#include "store/db.h"
#include "store/metrics.h"
#include "store/proxy_hosts.h"
#include "testutil/testutil.h"

namespace dodive::monitor {
namespace {

using namespace std::chrono_literals;

// Runs the collector and the health recorder against a live HAProxy whose configuration and socket
// lie in a temporary directory made for each test. SetUp must finish first, because both tests
// read HAProxy through mgr_. Health checks need time, so the tests call settled to poll Collect
// until the servers reach their expected states. One test then compares encoded snapshots before
// and after HAProxy stops; the other feeds a settled snapshot to the recorder and checks the rows
// in a database.
class CollectorHAProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    sock_ = tmp_ / "admin.sock";
    cfg_ = tmp_ / "haproxy.cfg";
    // The origin frontend answers on 9001 itself, so s1 and m1 pass their checks, while nothing in
    // this configuration listens on 9002 and s2 goes down.
    testutil::WriteFile(cfg_, fmt::format(R"(global
  stats socket {} level admin

defaults
  mode http
  timeout client 5s
  timeout server 5s
  timeout connect 5s

frontend stats
  bind 127.0.0.1:8404
  stats enable

frontend fe_http_127-0-0-1-8080
  bind 127.0.0.1:8080
  default_backend be_http_shop

backend be_http_shop
  server s1 127.0.0.1:9001 check inter 100ms
  server s2 127.0.0.1:9002 check inter 100ms

backend be_http_mail-relay
  server m1 127.0.0.1:9001 check inter 100ms

backend be_acme_challenge
  server acme 127.0.0.1:8888

frontend origin
  bind 127.0.0.1:9001
  http-request return status 200 content-type text/plain string ok
)",
                                          sock_));
    peer_.emplace(cfg_, tmp_ / "haproxy.pid", sock_, tmp_.str());
    // A fatal failure here makes gtest skip the test body, so no test runs with mgr_ still null.
    ASSERT_TRUE(peer_->Start()) << peer_->Log();
    mgr_ = std::make_unique<haproxy::Manager>(cfg_, sock_);
  }

  // Samples until the servers have settled (shop: s1 up, s2 down; mail relay up), at most 10 s.
  SnapshotPtr settled(Collector& c) {
    for (int i = 0; i < 100; ++i) {
      auto s = c.Collect();
      bool shop = false, relay = false;
      for (const auto& b : s->Backends) {
        // The size test comes first so that the indexing stays in range. The status must match
        // exactly: a server still in transition, such as "UP 1/3", does not count as settled.
        if (b.Name == "be_http_shop" && b.Servers.size() == 2 && b.Servers[0].Status == "UP" &&
            b.Servers[1].Status == "DOWN")
          shop = true;
        if (b.Name == "be_http_mail-relay" && b.Servers.size() == 1 && b.Servers[0].Status == "UP")
          relay = true;
      }
      if (shop && relay) return s;
      std::this_thread::sleep_for(100ms);
    }
    // Callers must assert on the result before they dereference it.
    return nullptr;
  }

  // Declared first and so destroyed last: the peer and the manager go before the directory that
  // holds their files.
  testutil::TempDir tmp_;
  std::string sock_, cfg_;
  std::optional<testutil::HAProxyPeer> peer_;
  std::unique_ptr<haproxy::Manager> mgr_;
};

TEST_F(CollectorHAProxy, SampleWithHAProxyRunningAndStopped) {
  Collector c(mgr_.get(), nullptr, nullptr, MakeCadence(1s, 5s));
  auto s = settled(c);
  ASSERT_TRUE(s) << peer_->Log();
  auto j = nlohmann::json::parse(EncodeSnapshot(*s));
  EXPECT_TRUE(j["time_iso"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(j["time"].get<std::string>().size(), 8u);
  EXPECT_GT(j["info"]["pid"].get<int64_t>(), 0);
  EXPECT_TRUE(s->StatsRead);
  EXPECT_FALSE(j["info"]["version"].get<std::string>().empty());
  std::string text = j.dump();
  EXPECT_EQ(text.find("\"stats\",\"display"), std::string::npos);
  // Configured above, yet the snapshot must leave it out.
  EXPECT_EQ(text.find("be_acme_challenge"), std::string::npos);
  bool sawShop = false;
  for (const auto& b : j["backends"]) {
    if (b["name"] != "be_http_shop") continue;
    sawShop = true;
    EXPECT_EQ(b["display_name"], "shop");
    EXPECT_EQ(b["servers"][0]["status"], "UP");
    EXPECT_EQ(b["servers"][0]["address"], "127.0.0.1:9001");
  }
  // Without this flag the loop would pass on a list that lacks the shop backend.
  EXPECT_TRUE(sawShop);
  for (const auto& f : j["frontends"]) EXPECT_NE(f["name"], "stats");

  // Requests through HAProxy move the collector's own rate.
  auto before = c.Collect();
  for (int i = 0; i < 5; ++i) (void)testutil::HttpGet(8080, "/");
  std::this_thread::sleep_for(200ms);
  auto after = c.Collect();
  EXPECT_GE(after->Stats.ReqTotal - before->Stats.ReqTotal, 5);
  EXPECT_GT(after->Stats.RequestsPerSec, 0);

  peer_->Stop();
  // A stopped HAProxy still yields a snapshot: the lists encode as null, the numbers fall to 0
  // although the last rate was positive, and StatsRead tells this apart from an idle proxy.
  auto down = c.Collect();
  auto dj = nlohmann::json::parse(EncodeSnapshot(*down));
  EXPECT_TRUE(dj["frontends"].is_null());
  EXPECT_TRUE(dj["backends"].is_null());
  EXPECT_EQ(dj["info"]["pid"], 0);
  EXPECT_FALSE(down->StatsRead);
  EXPECT_EQ(dj["stats"]["connections"], 0);
  EXPECT_EQ(dj["stats"]["requests_per_sec"], 0);
  EXPECT_NE(dj["time_iso"], "");
}

TEST_F(CollectorHAProxy, HealthRecorderStates) {
  auto opened = store::DB::Open(tmp_ / "zerv.db");
  ASSERT_TRUE(opened) << opened.error().message;
  // Refers to the object that opened holds, so opened must outlive every use of db.
  store::DB& db = **opened;
  auto host = [&](std::string name, std::string mode, std::vector<int> ports, bool active = true) {
    store::ProxyHost h;
    h.Name = name;
    h.Mode = mode;
    h.IsActive = active;
    // Ports differ only because the name lengths do: "Shop" gets 10004, "Mail Relay" 10010.
    // Another name of equal length would share a port.
    h.ListenPort = 10000 + static_cast<int>(name.size());
    ASSERT_TRUE(store::CreateProxyHost(db, h));
    std::vector<store::ProxyBackend> bs;
    for (int p : ports) {
      store::ProxyBackend b;
      b.Name = fmt::format("s{}", bs.size() + 1);
      b.Address = "127.0.0.1";
      b.Port = p;
      bs.push_back(b);
    }
    // Needs the ID of the host created above, so the order matters. A failed assertion leaves only
    // the lambda, not the test.
    ASSERT_TRUE(store::ReplaceBackends(db, h.ID, bs));
  };
  host("Shop", "http", {9001, 9002});
  host("Mail Relay", "http", {9001});
  host("Nothing", "http", {});
  host("Ghost", "tcp", {9001});  // configured, but HAProxy has no be_tcp_ghost
  host("Asleep", "http", {9001}, false);

  Collector c(mgr_.get(), nullptr, nullptr, MakeCadence(1s, 5s));
  HealthRecorder before(&c, &db);
  auto first = before.RecordOnce();  // no snapshot yet
  // Five hosts less the inactive one. A host without servers is "empty" even when there is no
  // snapshot to judge by.
  ASSERT_EQ(first.size(), 4u);
  for (const auto& s : first)
    EXPECT_EQ(s.State, s.ProxyName == "be_http_nothing" ? "empty" : "unknown");

  // Publish a settled sample the way the loop does, through Latest.
  struct Fixed : SnapshotSource {
    SnapshotPtr s;
    SnapshotPtr Latest() const override { return s; }
  } src;
  src.s = settled(c);
  ASSERT_TRUE(src.s);
  HealthRecorder rec(&src, &db);
  auto got = rec.RecordOnce();
  std::map<std::string, std::string> states;
  for (const auto& s : got)
    states[s.ProxyName] = fmt::format("{} {}/{}", s.State, s.UpCount, s.TotalCount);
  // The total comes from the stored servers, which is why the ghost shows 0/1. Comparing whole
  // maps also proves that the inactive host is absent.
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"be_http_mail-relay", "healthy 1/1"},
                                                        {"be_http_nothing", "empty 0/0"},
                                                        {"be_http_shop", "degraded 1/2"},
                                                        {"be_tcp_ghost", "unknown 0/1"}}));
  auto hist = store::GetHealthHistory(db, clock::Now() - 1h);
  ASSERT_TRUE(hist);
  // Two passes of four hosts each: the "unknown" rows of the first pass are stored too.
  EXPECT_EQ(hist->size(), 8u);
}

}  // namespace
}  // namespace dodive::monitor
