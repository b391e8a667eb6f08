// The monitoring surface over HTTP against a real HAProxy (private network namespace): the
// live stream, the JSON endpoints, the health history and the Prometheus endpoint with its
// access gate, as a signed-in browser or a scraper reaches them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <regex>
#include <thread>

#include "api/account/account.h"
#include "api/client.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/proxies/loopback.h"
#include "api/server.h"
#include "api/templates.h"
#include "auth/auth.h"
#include "exec/exec.h"
#include "health/engine.h"
#include "http/http.h"
#include "http/listener.h"
#include "monitor/collector.h"
#include "monitor/geo_trackers.h"
#include "monitor/health_recorder.h"
#include "monitor/hub.h"
#include "monitor/log_collector.h"
#include "monitor/trackers.h"
#include "store/certificates.h"
#include "store/metrics.h"
#include "store/settings.h"
#include "store/users.h"
#include "testutil/live_web.h"
#include "testutil/ws_client.h"

namespace dodive::api::testing {
namespace {

using namespace std::chrono_literals;
using apitest::Reply;
using testutil::WsClient;

// GET with libcurl from a chosen local address and extra headers.
Reply GetFrom(const std::string& url, const std::string& iface, std::vector<std::string> hdrs) {
  Reply r;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (!iface.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, iface.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, apitest::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_slist* hs = nullptr;
  for (const auto& x : hdrs) hs = curl_slist_append(hs, x.c_str());
  // libcurl keeps a pointer to this list instead of copying it, so it may be freed only after the
  // transfer. With no headers given, `hs` is still null, which libcurl reads as no custom headers.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
  // A transfer that gets no response leaves `status` at 0, so a check against an expected HTTP
  // status fails rather than passing by accident.
  if (curl_easy_perform(h) != CURLE_OK) r.error = "failed";
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(h);
  return r;
}

// Fixture that puts a collector, a stream hub and a health engine behind the web server. Tests
// take the samples themselves with Tick(), directly or through the TickUntil helpers, so each one
// decides when the first snapshot exists and when a new frame goes out.
class MonitorWeb : public testutil::LiveWebTest {
 protected:
  void SetUp() override {
    LiveWebTest::SetUp();
    // A fatal assertion in the base SetUp() returns from that function alone. Without this check
    // the code would go on to ask a web server for its port that may not have come up.
    if (HasFatalFailure()) return;
    port_ = web_.Port();
  }
  // Has to run before WireWeb(), which passes on the raw pointers of the objects built here. The
  // engine reads the collector through `this` at evaluation time, so it sees whatever snapshot the
  // latest Tick() left.
  void BeforeWeb() override {
    collector_ = std::make_unique<monitor::Collector>(mgr_.get(), db.get(), &hub_,
                                                      monitor::MakeCadence(1s, 1s));
    health::Sources src;
    src.Snapshot = [this] { return collector_->Latest(); };
    src.LastHealthy = [this](clock::TimePoint s) { return store::LastHealthyPerBackend(*db, s); };
    // A path under the test's own directory keeps the journal of the machine running the test out
    // of the engine's findings.
    src.JournalDir = tmp / "no-journal";
    engine_ = std::make_unique<health::Engine>(src, health::DefaultConfig());
  }
  Server::Options WebOptions() override {
    Server::Options o;
    // The gate test reads this version back from /healthz.
    o.version = "9.9.9";
    o.commit = "abcdef0123";
    return o;
  }
  void WireWeb(Server& srv) override {
    // The server receives plain pointers; ownership stays with the fixture.
    srv.SetMonitoring(collector_.get(), &hub_);
    srv.SetHealthEngine(engine_.get());
  }
  // Port 0 lets the kernel pick a free port, which is why SetUp() asks `web_` for the real one
  // afterwards.
  std::string ListenAddress() override { return "0.0.0.0:0"; }
  Reply Get(const std::string& path, const std::string& cookie) {
    return apitest::Get(web_.base + path, {"Cookie: " + cookie});
  }
  // A published host whose one server listens on `backendPort`.
  void Publish(const std::string& name, int port, std::vector<int> backendPorts) {
    // Writes to the database only; callers run syncHAProxy() afterwards to bring HAProxy in line.
    // A failed ASSERT_OK in here ends this helper but not the calling test, which carries on with
    // the failure recorded.
    store::ProxyHost h;
    h.Name = name;
    h.Hostnames = {name + ".test"};
    h.ListenAddress = "127.0.0.1";
    h.ListenPort = port;
    ASSERT_OK(store::CreateProxyHost(*db, h));
    std::vector<store::ProxyBackend> bs;
    for (int p : backendPorts) {
      store::ProxyBackend b;
      // Names count up from app1 in port order, whatever the port is: {9103, 9103} gives app1 and
      // app2 on the same listener. Tests address the servers by these names.
      b.Name = "app" + std::to_string(bs.size() + 1);
      b.Address = "127.0.0.1";
      b.Port = p;
      bs.push_back(b);
    }
    // The backends are attached through the host's ID, so the host has to be stored first.
    ASSERT_OK(store::ReplaceBackends(*db, h.ID, bs));
  }
  // Samples until the backend's servers report `statuses`, in order.
  monitor::SnapshotPtr TickUntilAll(const std::string& backend,
                                    const std::vector<std::string>& statuses) {
    // 300 rounds with 100 ms between them wait at least 30 s before giving up with nullptr, so
    // callers must check the result. Each round is a real sample and also feeds the open streams.
    for (int i = 0; i < 300; ++i) {
      auto s = collector_->Tick();
      for (const auto& b : s->Backends) {
        // The size check keeps index `k` within the server list and skips a sample that still
        // shows a different number of servers, for instance from before a configuration change.
        if (b.Name != backend || b.Servers.size() != statuses.size()) continue;
        bool all = true;
        for (size_t k = 0; k < statuses.size(); ++k) all &= b.Servers[k].Status == statuses[k];
        if (all) return s;
      }
      std::this_thread::sleep_for(100ms);
    }
    return nullptr;
  }
  // Samples until the backend's first server reports `status`.
  monitor::SnapshotPtr TickUntil(const std::string& backend, const std::string& status) {
    // Same waiting time and same nullptr on giving up as in TickUntilAll(), but further servers of
    // the backend are ignored.
    for (int i = 0; i < 300; ++i) {
      auto s = collector_->Tick();
      for (const auto& b : s->Backends)
        if (b.Name == backend && !b.Servers.empty() && b.Servers[0].Status == status) return s;
      std::this_thread::sleep_for(100ms);
    }
    return nullptr;
  }

  // The order of these members matters because they are destroyed in reverse: the engine goes
  // first since its callbacks use the collector, then the collector, which holds a pointer to the
  // hub.
  monitor::Hub hub_;
  std::unique_ptr<monitor::Collector> collector_;
  std::unique_ptr<health::Engine> engine_;
  int port_ = 0;
};

TEST_F(MonitorWeb, StreamOfAPublishedHost) {
  TinyBackend be(9101, "shop");
  ASSERT_TRUE(be.ok());
  Publish("Shop", 8088, {9101});
  ASSERT_OK(web_.srv->syncHAProxy());
  std::string admin = SessionCookie("admin"), viewer = SessionCookie("viewer");

  // Before the first sample: {} and no frame.
  EXPECT_EQ(Get("/api/monitoring/live", admin).body, "{}");
  // Connected before any sample exists, so this client shows both that nothing is sent early and
  // what the first frame looks like.
  WsClient early;
  ASSERT_TRUE(early.Open(port_, viewer, "/ws/monitoring"))
      << early.status;  // a viewer may open the stream
  std::this_thread::sleep_for(300ms);
  // available() reports the bytes waiting on the TCP socket without reading them. A Read() here
  // would wait for a frame that is not supposed to come.
  EXPECT_EQ(early.ws.next_layer().available(), 0u);

  auto snap = TickUntil("be_http_shop", "UP");
  ASSERT_TRUE(snap) << peer_->Log();
  std::string frame = early.Read();
  ASSERT_FALSE(frame.empty());
  // ordered_json keeps the keys in the order they were sent; plain nlohmann::json would sort them
  // and hide a change in the order checked below.
  auto j = nlohmann::ordered_json::parse(frame);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "time_iso", "stats", "system", "frontends",
                                            "backends", "info"}));
  EXPECT_TRUE(j["time_iso"].get<std::string>().ends_with("Z"));
  bool shop = false;
  for (const auto& b : j["backends"]) {
    // The ACME challenge backend and, further down, the stats frontend belong to HAProxy's own
    // plumbing and must not show up among the published hosts.
    EXPECT_NE(b["name"], "be_acme_challenge");
    if (b["name"] != "be_http_shop") continue;
    shop = true;
    EXPECT_EQ(b["servers"][0]["status"], "UP");
    EXPECT_EQ(b["servers"][0]["address"], "127.0.0.1:9101");
  }
  EXPECT_TRUE(shop) << frame;
  for (const auto& f : j["frontends"]) EXPECT_NE(f["name"], "stats");

  // A late page gets the newest sample at once; one that never reads holds back nobody.
  WsClient late, idle;
  ASSERT_TRUE(late.Open(port_, admin, "/ws/monitoring"));
  ASSERT_TRUE(idle.Open(port_, admin, "/ws/monitoring"));
  EXPECT_EQ(nlohmann::json::parse(late.Read())["time_iso"], j["time_iso"]);
  // One read for each sample keeps `late` level with the collector while `idle` leaves its frames
  // unread. A client that blocked the others would show up here as an empty read.
  for (int i = 0; i < 12; ++i) {
    collector_->Tick();
    EXPECT_FALSE(late.Read().empty()) << "sample " << i;
  }
  auto live = nlohmann::json::parse(Get("/api/monitoring/live", viewer).body);
  EXPECT_TRUE(live["time_iso"].get<std::string>().ends_with("Z"));

  // An Origin naming another port is refused before any frame.
  WsClient foreign;
  // Host and scheme match and just the port differs, so this pins that the port counts as part of
  // the origin. The refusal comes as the HTTP answer to the handshake, hence a status instead of a
  // frame.
  EXPECT_FALSE(foreign.Open(port_, admin, "/ws/monitoring",
                            "http://127.0.0.1:" + std::to_string(port_ + 1)));
  EXPECT_EQ(foreign.status, 403);

  // The backend status answers from the snapshot.
  auto st = nlohmann::json::parse(Get("/api/backends/status", viewer).body);
  ASSERT_FALSE(st["backends"].empty());

  // With HAProxy stopped the stream goes on with null lists and zero info.
  peer_->Stop();
  collector_->Tick();
  // `late` has read one frame per sample so far, so the next frame it gets is the one taken after
  // the stop.
  auto down = nlohmann::json::parse(late.Read());
  EXPECT_TRUE(down["frontends"].is_null());
  EXPECT_TRUE(down["backends"].is_null());
  EXPECT_EQ(down["info"]["pid"], 0);
}

TEST_F(MonitorWeb, HealthHistoryMetricsHistoryAndSessions) {
  TinyBackend be(9101, "shop");
  ASSERT_TRUE(be.ok());
  Publish("Shop", 8088, {9101});
  Publish("Closed", 8089, {9109});  // nothing listens there
  // The three hosts stand for three states in the history: a server that answers, one whose port
  // is closed, and no server at all. They end up as "healthy", "down" and "empty".
  Publish("Bare", 8090, {});
  ASSERT_OK(web_.srv->syncHAProxy());
  std::string viewer = SessionCookie("viewer");
  ASSERT_TRUE(TickUntil("be_http_shop", "UP"));
  ASSERT_TRUE(TickUntil("be_http_closed", "DOWN"));
  // The recorder works from the collector's latest snapshot, so it runs after both waits above;
  // earlier, the closed host might not have been seen as DOWN yet.
  monitor::HealthRecorder rec(collector_.get(), db.get());
  rec.RecordOnce();
  auto hist = nlohmann::json::parse(Get("/api/backends/history?hours=1&buckets=12", viewer).body);
  // The row just recorded belongs to the newest bucket, which is the last element. One hour in 12
  // buckets makes 5 minutes each.
  auto last = [&](const std::string& b) { return hist["hosts"][b].back(); };
  ASSERT_TRUE(hist["hosts"].contains("be_http_shop")) << hist.dump();
  EXPECT_EQ(last("be_http_shop"), "healthy");
  EXPECT_EQ(last("be_http_closed"), "down");
  EXPECT_EQ(last("be_http_bare"), "empty");

  // Stored history: anything that is no range or no number gives the newest 100 rows.
  for (int i = 0; i < 130; ++i)
    ASSERT_OK(store::InsertMetric(*db, store::PerformanceMetric{.Connections = i}));
  // The inputs are an unknown range, a non-number, zero, a number too large for 64 bits and an
  // empty query. With 130 rows holding 0 to 129, an ignored limit would return 130 points, and the
  // oldest 100 would end at 99 instead of 129.
  for (std::string q : {"range=2h", "limit=abc", "limit=0", "limit=99999999999999999999", ""}) {
    auto pts = nlohmann::json::parse(Get("/api/monitoring/metrics?" + q, viewer).body);
    ASSERT_TRUE(pts.is_array()) << q;
    EXPECT_LE(pts.size(), 100u) << q;
    EXPECT_GE(pts.size(), 100u) << q;
    EXPECT_EQ(pts.back()["con"], 129) << q;
  }
  // A known range selects by time and not by count, so all 130 rows written a moment ago come back
  // despite the default of 100.
  auto five = nlohmann::json::parse(Get("/api/monitoring/metrics?range=5m", viewer).body);
  EXPECT_GE(five.size(), 130u);

  // A request held open through HAProxy is a live session.
  int hold = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9102);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(hold, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  ASSERT_EQ(::bind(hold, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // No accept() is ever called: the kernel completes the handshakes up to the backlog on its own.
  // HAProxy therefore gets its connection and waits for an answer, which keeps the session open.
  ASSERT_EQ(::listen(hold, 4), 0);  // accepts, never answers
  Publish("Slow", 8091, {9102});
  ASSERT_OK(web_.srv->syncHAProxy());
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  // The address struct is reused for the client side and now points at HAProxy's port for "Slow"
  // instead of the silent listener.
  a.sin_port = htons(8091);
  bool sawLive = false;
  // connect() is retried until HAProxy listens on the new port. Once it has succeeded, calling it
  // again on the same socket fails as already connected, so the request is sent a single time.
  for (int i = 0; i < 50 && !sawLive; ++i) {
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      std::string req = "GET /wait HTTP/1.1\r\nHost: Slow.test\r\n\r\n";
      (void)!::send(c, req.data(), req.size(), MSG_NOSIGNAL);
    }
    // The first wait is short for the quick case. Later ones outlast the cache, so each poll sees
    // a fresh list; 50 rounds add up to about 152 s of waiting at most.
    std::this_thread::sleep_for(i == 0 ? 300ms : 3100ms);  // the session list is cached 3 s
    auto s = nlohmann::json::parse(Get("/api/monitoring/sessions", viewer).body);
    for (const auto& e : s["sessions"])
      if (e["source"] == "live" && e["backend"] == "slow") sawLive = true;
  }
  EXPECT_TRUE(sawLive);
  ::close(c);
  ::close(hold);
  // With live=0 the held session would be left out, and no connection tracker is set in this test,
  // so the list is empty but still an array, not null.
  auto only = nlohmann::json::parse(Get("/api/monitoring/sessions?active=15&live=0", viewer).body);
  EXPECT_TRUE(only["sessions"].is_array());
  EXPECT_TRUE(only["sessions"].empty());
}

// A backend whose every server an administrator put into maintenance or drain serves nobody:
// every visitor gets 503, and the health page reports it as a backend without a reachable
// server, counted from the last time it served (the maintenance itself stays in the history).
TEST_F(MonitorWeb, BackendWithEveryServerTakenOutIsReported) {
  TinyBackend be(9103, "shop");
  ASSERT_TRUE(be.ok());
  // Both servers share one listener, so they come up together and can then be taken out one by
  // one.
  Publish("shop", 8088, {9103, 9103});
  ASSERT_OK(web_.srv->syncHAProxy());
  ASSERT_TRUE(TickUntilAll("be_http_shop", {"UP", "UP"}));
  ASSERT_EQ(StatusOnceItIs("127.0.0.1", 200), 200);
  // It served until an hour before the evaluation below.
  const clock::TimePoint t0 = clock::Now();
  ASSERT_OK(store::InsertHealthSamples(*db, {{.ProxyName = "be_http_shop",
                                              .State = "healthy",
                                              .UpCount = 2,
                                              .TotalCount = 2,
                                              .RecordedAt = t0 - 1h}}));
  // Falls back to 0 when the list cannot be read or is empty; the status check in `setState` then
  // reports the failure.
  auto hostID = [&] {
    auto hosts = store::ListProxyHosts(*db);
    return hosts && !hosts->empty() ? hosts->front().ID : 0;
  }();
  auto setState = [&](const std::string& server, const std::string& state) {
    Reply r = Admin("POST", "/api/proxies/" + std::to_string(hostID) + "/server-state",
                    {{"server", server}, {"state", state}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false).value("ok", false), true) << r.body;
  };
  setState("app1", "maint");
  setState("app2", "drain");
  // The recorder and the engine look at the collector's snapshot, not at HAProxy itself, so the
  // new states must have been sampled before either runs.
  ASSERT_TRUE(TickUntilAll("be_http_shop", {"MAINT", "DRAIN"}));
  EXPECT_EQ(StatusOnceItIs("127.0.0.1", 503), 503);
  monitor::HealthRecorder rec(collector_.get(), db.get());
  // This adds a newer "maint" row. The finding must still count from the healthy row an hour
  // before `t0`, since maintenance is not a time of serving.
  rec.RecordOnce();
  std::string viewer = SessionCookie("viewer");
  auto hist = nlohmann::json::parse(Get("/api/backends/history?hours=2&buckets=12", viewer).body);
  EXPECT_EQ(hist["hosts"]["be_http_shop"].back(), "maint") << hist.dump();

  // Evaluated before the page and the JSON endpoint are fetched, so that both have this result to
  // show.
  engine_->EvaluateNow(t0);
  Reply page = Get("/monitoring/zustand", viewer);
  ASSERT_EQ(page.status, 200);
  auto report = nlohmann::json::parse(Get("/api/monitoring/zustand", viewer).body);
  ASSERT_TRUE(report["findings"].is_array()) << report.dump();
  // Two servers out of service make one finding for the backend; the state of each server appears
  // as its evidence.
  ASSERT_EQ(report["findings"].size(), 1u) << report.dump();
  const auto& f = report["findings"][0];
  EXPECT_EQ(f["key"], "backend_dead:be_http_shop");
  EXPECT_EQ(f["severity"], "warning");
  EXPECT_EQ(f["summary"],
            "shop hat keinen erreichbaren Server (2 konfiguriert, 0 erreichbar, seit 1 Stunde).");
  EXPECT_EQ(f["evidence"][0]["value"], "MAINT");
  EXPECT_EQ(f["evidence"][1]["value"], "DRAIN");
  for (std::string shown : {"Kein erreichbarer Server: shop", "seit 1 Stunde"})
    EXPECT_NE(page.body.find(shown), std::string::npos) << shown;

  // Back in service: served again, nothing to report.
  setState("app1", "ready");
  setState("app2", "ready");
  ASSERT_TRUE(TickUntilAll("be_http_shop", {"UP", "UP"}));
  EXPECT_EQ(StatusOnceItIs("127.0.0.1", 200), 200);
  EXPECT_EQ(engine_->EvaluateNow(t0)->Findings.size(), 0u);
}

// promtool's verdict on an exposition text: empty only when it ran and either succeeded without
// a word or (its exit status 3) found nothing but the one lint finding the user count's name
// brings: `dodive_users_total` is a gauge under its given name, and promtool's lint wants
// "_total" for counters only. Anything else it said, or why it did not run, is the verdict.
std::string promtoolVerdict(const std::string& text) {
  auto r = exec::Run({"promtool", "check", "metrics"},
                     {.stdin_data = text, .timeout = std::chrono::minutes(2)});
  if (!r) return "promtool did not run: " + r.error().message;
  const std::string usersName =
      "dodive_users_total non-counter metrics should not have \"_total\" suffix\n";
  const std::string said = r->Combined();
  // Exit status 0 alone is not enough: a warning printed by a successful run is returned as the
  // verdict too.
  if (r->exit_code == 0 && said.empty()) return "";
  // The whole output is compared, so a second lint finding next to the expected one makes the
  // verdict non-empty.
  if (r->exit_code == 3 && said == usersName) return "";
  return "promtool exit " + std::to_string(r->exit_code) + ": " + said;
}

TEST_F(MonitorWeb, DashboardAndMonitoringPages) {
  // Nothing listens on 9101 and no sample is taken in this test. The host list and the certificate
  // come from the database alone.
  Publish("Shop", 8088, {9101});
  store::Certificate soon;
  soon.Domain = "soon.test";
  soon.Type = "custom";
  soon.Status = "active";
  soon.ExpiresAt = clock::Now() - 12h;  // 0 whole days left: expiring, not expired
  ASSERT_OK(store::UpsertCertificate(*db, soon));
  std::string viewer = SessionCookie("viewer");
  Reply d = Get("/", viewer);
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_NE(d.body.find("soon.test"), std::string::npos);
  EXPECT_NE(d.body.find("1 laufen bald ab, 0 abgelaufen"), std::string::npos);
  EXPECT_NE(d.body.find("nicht erreichbar"), std::string::npos);  // no snapshot yet
  auto hosts = nlohmann::ordered_json::parse(Get("/api/dashboard/hosts", viewer).body);
  EXPECT_EQ(hosts.dump(),
            R"([{"name":"Shop","backend_name":"be_http_shop","mode":"http","is_active":true}])");
  Reply m = Get("/monitoring", viewer);
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_NE(m.body.find("Live-Logs starten"), std::string::npos);
  auto bans = nlohmann::json::parse(Get("/api/monitoring/bans", viewer).body);
  EXPECT_TRUE(bans["watching"].is_array());
  EXPECT_TRUE(bans["active"].is_array());
  auto lat = nlohmann::json::parse(Get("/api/monitoring/latency", viewer).body);
  // Without a latency tracker the endpoint still answers with empty arrays, so a page can loop
  // over them without a null check.
  EXPECT_EQ(lat.dump(), R"({"backends":[],"errors":[],"notes":[]})");

  // Request-log lines reach the sessions and latency endpoints through the trackers.
  monitor::ConnTracker conns;
  monitor::LatencyTracker latency;
  web_.srv->SetConnTracker(&conns);
  web_.srv->SetLatencyTracker(&latency);
  // Lines are handed to HandleLine() directly, so no log source has to run.
  monitor::LogCollector lc(&conns, &latency);
  // Three requests from one client to one backend merge into a single session with count 3, and
  // the last status, 502, is the one shown. In HAProxy's HTTP log the fourth timer of 0/0/1/12/13
  // is the server's response time: 12 ms, which puts all three into the second class and gives
  // [0,3,0,0].
  for (int st : {200, 502, 502})
    lc.HandleLine(
        "Dec 14 21:00:00 gw haproxy[7]: 198.51.100.7:4000 [x] fe_http_all-443~ "
        "be_http_shop/app1 0/0/1/12/13 " +
        std::to_string(st) + " 512 - - ---- 1/1/0/0/0 0/0 \"GET /fail?x=1 HTTP/1.1\"");
  ASSERT_EQ(conns.Snapshot().size(), 1u);
  auto recent =
      nlohmann::ordered_json::parse(Get("/api/monitoring/sessions?active=15&live=0", viewer).body);
  ASSERT_EQ(recent["sessions"].size(), 1u) << recent.dump();
  EXPECT_EQ(recent["sessions"][0]["source"], "recent");
  EXPECT_EQ(recent["sessions"][0]["backend"], "shop");
  EXPECT_EQ(recent["sessions"][0]["count"], 3);
  EXPECT_EQ(recent["sessions"][0]["status"], 502);
  lat = nlohmann::json::parse(Get("/api/monitoring/latency", viewer).body);
  ASSERT_EQ(lat["backends"].size(), 1u);
  EXPECT_EQ(lat["backends"][0]["backend"], "be_http_shop");
  EXPECT_EQ(lat["backends"][0]["count"], 3);
  EXPECT_EQ(lat["backends"][0]["dist"].dump(), "[0,3,0,0]");
  // No token is set here, so the request has to come from 127.0.0.1. The count of 3 must agree
  // with the JSON endpoint above.
  std::string text = GetFrom(web_.base + "/metrics", "127.0.0.1", {}).body;
  EXPECT_NE(
      text.find("dodive_haproxy_backend_response_seconds_count{backend=\"be_http_shop\"} 3\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(promtoolVerdict(text), "");
}

TEST_F(MonitorWeb, PrometheusGateAndFormat) {
  store::Certificate c;
  // Covers a quote, a backslash, a tab and a byte that is not valid UTF-8. In the output the first
  // two are escaped, the tab stays as it is, and the bad byte becomes U+FFFD, the bytes EF BF BD.
  c.Domain = "we\"ird\\dom\tain\xff.test";
  c.Type = "custom";
  c.Status = "active";
  // The expected text ends in " -9", which matches any value from -90 to -99 and so leaves the
  // test nearly ten seconds to get to its first scrape.
  c.ExpiresAt = clock::Now() - 90s;
  ASSERT_OK(store::UpsertCertificate(*db, c));

  std::string url = web_.base + "/metrics";
  // Without a token: loopback without forwarding headers only.
  struct Case {
    std::string iface;
    std::vector<std::string> hdrs;
    long status;
  } open[] = {
      {"127.0.0.1", {}, 200},
      {"127.0.0.2", {}, 403},
      {"127.0.0.1", {"X-Forwarded-For: 127.0.0.1"}, 403},
      {"127.0.0.1", {"X-Real-IP: 127.0.0.1"}, 403},
  };
  for (const auto& k : open) EXPECT_EQ(GetFrom(url, k.iface, k.hdrs).status, k.status) << k.iface;

  Reply before = GetFrom(url, "127.0.0.1", {});
  // Before the first sample this HAProxy metric is missing altogether rather than reported as 0,
  // while the certificate metrics already come from the store.
  EXPECT_EQ(before.body.find("dodive_haproxy_connections"), std::string::npos);
  EXPECT_NE(before.body.find("dodive_certificate_expires_seconds{domain="
                             "\"we\\\"ird\\\\dom\tain\xEF\xBF\xBD.test\",type=\"custom\"} -9"),
            std::string::npos)
      << before.body;
  EXPECT_EQ(promtoolVerdict(before.body), "");

  Publish("Shop", 8088, {9101});
  ASSERT_OK(web_.srv->syncHAProxy());
  collector_->Tick();
  Reply after = apitest::Get(url);
  EXPECT_EQ(after.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The text stops before the value because no server listens on 9101 here; the labels matter, not
  // whether app1 is up.
  EXPECT_NE(
      after.body.find(
          "dodive_haproxy_backend_up{backend=\"be_http_shop\",server=\"app1\",mode=\"http\"}"),
      std::string::npos)
      << after.body;
  EXPECT_EQ(promtoolVerdict(after.body), "");
  EXPECT_EQ(after.body.find("dodive_geo_dataset_allocations"), std::string::npos);

  // The country database's size, once a geo tracker holds one.
  struct ThreeNetworks : monitor::CountryLookup {
    // The metric needs the size alone, so the lookup knows no country.
    std::string LookupCountry(std::string_view) const override { return ""; }
    int64_t Count() const override { return 3; }
  } countries;
  monitor::GeoTracker geo(nullptr, &countries);
  web_.srv->SetGeoTracker(&geo);
  // The line breaks on both sides pin the whole line, so neither a value such as 30 nor a comment
  // line containing the name would match.
  EXPECT_NE(apitest::Get(url).body.find("\ndodive_geo_dataset_allocations 3\n"), std::string::npos);
  // `geo` is local to this test and the server lives on after it, so the pointer has to be
  // withdrawn before the end of the scope.
  web_.srv->SetGeoTracker(nullptr);

  // Other addresses learn just that the service is up; the exact comparison proves that no version
  // slips in. The version is shown to 127.0.0.1.
  auto hz = nlohmann::json::parse(GetFrom(web_.base + "/healthz", "127.0.0.2", {}).body);
  EXPECT_EQ(hz.dump(), R"({"status":"ok"})");
  hz = nlohmann::json::parse(GetFrom(web_.base + "/healthz", "127.0.0.1", {}).body);
  EXPECT_EQ(hz["version"], "9.9.9");

  // With a token: Bearer, bare header or query, from any address; nothing else.
  web_.srv->SetMetricsToken("s3cret-token");
  // One wrong token has the right length and differs in its last character, the other is a mere
  // beginning of the right one, so a comparison by length or by prefix would be caught. The last
  // row shows that setting a token ends the loopback exemption.
  Case tok[] = {
      {"127.0.0.2", {"Authorization: Bearer s3cret-token"}, 200},
      {"127.0.0.2", {"Authorization: s3cret-token"}, 200},
      {"127.0.0.2", {"Authorization: Bearer s3cret-tokeX"}, 403},
      {"127.0.0.2", {"Authorization: Bearer s3cret"}, 403},
      {"127.0.0.1", {}, 403},
  };
  for (const auto& k : tok)
    EXPECT_EQ(GetFrom(url, k.iface, k.hdrs).status, k.status) << (k.hdrs.empty() ? "" : k.hdrs[0]);
  EXPECT_EQ(GetFrom(url + "?token=s3cret-token", "127.0.0.2", {}).status, 200);
  EXPECT_EQ(GetFrom(url + "?token=wrong", "127.0.0.2", {}).status, 403);
  // The path and the parameter's name stay readable; just the value is replaced.
  EXPECT_EQ(redactURI("/metrics?token=s3cret-token"), "/metrics?token=…");
}

}  // namespace
}  // namespace dodive::api::testing
