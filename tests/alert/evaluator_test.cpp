// The rule state machine over a real store: sustain, cooldown, restarts, subjects that go
// away, and delivery of the notifications to a channel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "alert/evaluator.h"
#include "alert/source.h"
#include "exec/exec.h"
#include "http_peer.h"
#include "monitor/snapshot.h"
#include "paths/paths.h"
#include "pki/bundle.h"
#include "store/alerts.h"
#include "store/certificates.h"
#include "store/db.h"
#include "store/settings.h"
#include "testutil/testutil.h"

namespace dodive::alert {
namespace {

using namespace std::chrono_literals;
using store::AlertRuleSettings;

class EvaluatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    auto d = store::DB::Open(dir / "zerv.db");
    ASSERT_TRUE(d);
    db = std::move(*d);
  }
  std::unique_ptr<Evaluator> Make() {
    auto e = std::make_unique<Evaluator>(*db, [this] { return snap; });
    e->SetHandshakeSource([this](clock::TimePoint) { return hs; });
    return e;
  }
  void Rules(const AlertRuleSettings& s) { ASSERT_TRUE(store::SaveAlertRuleSettings(*db, s)); }
  std::vector<store::AlertEvent> Events() {
    auto ev = store::ListAlertEvents(*db, 500);
    EXPECT_TRUE(ev);
    std::vector<store::AlertEvent> out(ev->rbegin(), ev->rend());  // oldest first
    return out;
  }
  static SnapshotView Backend(std::vector<std::string> status, bool reached = true) {
    SnapshotView s;
    s.ReachedHAProxy = reached;
    s.Backends.push_back({"be_shop", "shop", std::move(status)});
    return s;
  }
  testutil::TempDir dir;
  std::unique_ptr<store::DB> db;
  std::optional<SnapshotView> snap;
  std::vector<HandshakeView> hs;
  clock::TimePoint t0 = clock::FromUTC(2026, 3, 2, 9, 0, 0);  // 10:00 in Berlin
};

TEST_F(EvaluatorTest, ResourceSustainAndThreshold) {
  AlertRuleSettings s;
  s.CPUEnabled = true;
  s.CPUThreshold = 90;
  s.SustainSeconds = 120;
  Rules(s);
  auto e = Make();
  SnapshotView v;
  // Cycle values every 30 s: one dip below the threshold starts the wait over; a value equal
  // to the threshold alerts; it fires in the fifth alerting cycle in a row.
  std::vector<std::pair<double, bool>> cycles = {{95, false}, {95, false}, {80, false},
                                                 {90, false}, {91, false}, {99, false},
                                                 {92, false}, {93, true},  {97, false}};
  for (size_t i = 0; i < cycles.size(); ++i) {
    v.CPUPercent = cycles[i].first;
    snap = v;
    size_t before = Events().size();
    e->evaluate(t0 + i * 30s);
    EXPECT_EQ(Events().size() - before, cycles[i].second ? 1u : 0u) << "cycle " << i;
  }
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Title, "CPU-Auslastung über Schwellwert");
  EXPECT_EQ(ev[0].Body, "CPU-Auslastung liegt bei 93 % (Schwelle 90 %, anhaltend ≥ 2m0s).");
  // Sustain 0 fires at once; a value that is not a number never alerts.
  s.SustainSeconds = 0;
  s.CPUEnabled = false;
  s.RAMEnabled = true;
  s.DiskEnabled = true;
  Rules(s);
  v.RAMPercent = 90;
  v.DiskPercent = NAN;
  snap = v;
  e->evaluate(t0 + 1h);
  ev = Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].RuleKey, "resource:ram");
  EXPECT_EQ(ev[1].Body, "RAM-Auslastung liegt bei 90 % (Schwelle 90 %, anhaltend ≥ 0s).");
}

TEST_F(EvaluatorTest, BackendDownUpGoneAndRestart) {
  AlertRuleSettings s;
  s.BackendDownEnabled = true;
  s.CooldownMinutes = 0;
  Rules(s);
  auto e = Make();
  snap = Backend({"up", "DOWN"});  // one server up (any letter case): no alarm
  e->evaluate(t0);
  snap = Backend({"DOWN", "MAINT"});
  e->evaluate(t0 + 30s);
  e->evaluate(t0 + 60s);  // still down: nothing new
  snap = Backend({"UP", "DOWN"});
  e->evaluate(t0 + 90s);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Kind, "firing");
  EXPECT_EQ(ev[0].Severity, "critical");
  EXPECT_EQ(ev[0].Title, "Backend \"shop\" ist DOWN");
  EXPECT_EQ(ev[0].Body, "Alle 2 Server des Backends \"shop\" sind nicht erreichbar (0/2 UP).");
  EXPECT_EQ(ev[1].Kind, "resolved");
  EXPECT_EQ(ev[1].Severity, "info");
  EXPECT_EQ(ev[1].Title, "Behoben: Backend \"shop\" ist DOWN");
  EXPECT_EQ(ev[1].Body, ev[0].Body);

  // Down again, then a restart: the new evaluator sends nothing while it stays down; a zero
  // sample (HAProxy not reached) keeps the alarm; the host deleted resolves it.
  snap = Backend({"DOWN"});
  e->evaluate(t0 + 120s);
  ASSERT_EQ(Events().size(), 3u);
  e.reset();
  auto e2 = Make();
  e2->loadState();
  e2->evaluate(t0 + 150s);
  snap = SnapshotView{};  // unreachable HAProxy: no backends, no pid
  e2->evaluate(t0 + 180s);
  ASSERT_EQ(Events().size(), 3u);
  // "show info" answered, "show stat" failed: the empty backend list resolves nothing.
  monitor::Snapshot statFailed;
  statFailed.Info.Pid = 4711;
  snap = ViewOf(statFailed);
  e2->evaluate(t0 + 195s);
  ASSERT_EQ(Events().size(), 3u);
  monitor::Snapshot read = statFailed;
  read.StatsRead = true;
  snap = ViewOf(read);
  e2->evaluate(t0 + 210s);
  ev = Events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[3].Kind, "resolved");
  EXPECT_EQ(ev[3].Title, "Behoben: Backend \"shop\" ist DOWN");
  // A rule switched off keeps the state: nothing is sent for an alarm seen while it is off.
  s.BackendDownEnabled = false;
  Rules(s);
  snap = Backend({"DOWN"});
  e2->evaluate(t0 + 240s);
  EXPECT_EQ(Events().size(), 4u);
}

TEST_F(EvaluatorTest, CooldownCountsFromLastFiring) {
  AlertRuleSettings s;
  s.BackendDownEnabled = true;
  s.CooldownMinutes = 30;
  Rules(s);
  auto e = Make();
  auto at = [&](int min) { return t0 + std::chrono::minutes(min); };
  snap = Backend({"DOWN"});
  e->evaluate(at(0));
  snap = Backend({"UP"});
  e->evaluate(at(5));
  snap = Backend({"DOWN"});
  for (int m = 10; m < 30; m += 5) e->evaluate(at(m));
  EXPECT_EQ(Events().size(), 2u);
  e->evaluate(at(30));
  auto ev = Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[2].Kind, "firing");
  // A restart in between counts the cooldown from the stored last firing.
  auto e2 = Make();
  e2->loadState();
  snap = Backend({"UP"});
  e2->evaluate(at(31));
  snap = Backend({"DOWN"});
  e2->evaluate(at(40));
  EXPECT_EQ(Events().size(), 4u);
  e2->evaluate(at(60));
  EXPECT_EQ(Events().size(), 5u);
}

TEST_F(EvaluatorTest, Certificates) {
  AlertRuleSettings s;
  s.CertExpiryEnabled = true;
  s.CertRenewEnabled = true;
  s.CooldownMinutes = 0;
  Rules(s);
  struct {
    std::string domain;
    clock::Duration left;
    std::string status, error;
  } certs[] = {
      {"a.test", 14 * 24h + 1h, "active", ""},
      {"b.test", 13 * 24h + 23h, "active", ""},
      {"c.test", -23h, "FAILED", "  "},
      {"d.test", -25h, "active", "acme: rate limited\nsecond line"},
  };
  for (auto& c : certs) {
    store::Certificate row;
    row.Domain = c.domain;
    row.Type = "letsencrypt";
    row.Status = c.status;
    row.ExpiresAt = t0 + c.left;
    row.ErrorMessage = c.error;
    ASSERT_TRUE(store::UpsertCertificate(*db, row));
  }
  auto e = Make();
  e->evaluate(t0);
  std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"cert_expiry:b.test", "warning",
       "Zertifikat für \"b.test\" läuft in 13 Tag(en) ab (am 2026-03-16)."},
      {"cert_expiry:c.test", "warning",
       "Zertifikat für \"c.test\" läuft in 0 Tag(en) ab (am 2026-03-01)."},
      {"cert_renew:c.test", "warning",
       "Letzte Erneuerung von \"c.test\" schlug fehl: (kein Fehlertext)"},
      {"cert_expiry:d.test", "critical",
       "Zertifikat für \"d.test\" ist seit 1 Tag(en) abgelaufen."},
      {"cert_renew:d.test", "warning",
       "Letzte Erneuerung von \"d.test\" schlug fehl: acme: rate limited"},
  };
  auto ev = Events();
  ASSERT_EQ(ev.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(ev[i].RuleKey, std::get<0>(want[i]));
    EXPECT_EQ(ev[i].Severity, std::get<1>(want[i]));
    EXPECT_EQ(ev[i].Body, std::get<2>(want[i]));
  }
  EXPECT_EQ(FirstLine(std::string(300, 'x')).size(), 200u);
  // The certificate deleted: both of its alarms resolve.
  auto d = store::GetCertificateByDomain(*db, "d.test");
  ASSERT_TRUE(d && *d);
  ASSERT_TRUE(store::DeleteCertificate(*db, (*d)->ID));
  e->evaluate(t0 + 30s);
  ev = Events();
  ASSERT_EQ(ev.size(), want.size() + 2);
  EXPECT_EQ(ev[5].Title, "Behoben: Zertifikat \"d.test\" läuft ab");
  EXPECT_EQ(ev[6].Title, "Behoben: Zertifikatserneuerung für \"d.test\" fehlgeschlagen");
}

// A new ACME request clears the record's expiry and path while the bundle it replaces still
// runs out: the alarm stays until the new certificate is there, and only then resolves.
TEST_F(EvaluatorTest, CertificateAlarmOutlastsANewRequest) {
  auto p = paths::Paths::UnderRoot(dir / "root");
  std::filesystem::create_directories(p.haproxy_certs_dir);
  paths::Set(p);
  struct Reset {
    ~Reset() { paths::Set(paths::Paths{}); }
  } reset;
  std::string bundle = p.haproxy_certs_dir + "/e.test.pem";
  auto made = exec::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=e.test", "-days", "5",
                         "-keyout", bundle + ".key", "-out", bundle});
  ASSERT_TRUE(made && made->Ok());
  auto end = pki::ParseExpiry(bundle);
  ASSERT_TRUE(end);

  AlertRuleSettings s;
  s.CertExpiryEnabled = true;
  s.CooldownMinutes = 0;
  Rules(s);
  store::Certificate row;
  row.Domain = "e.test";
  row.Type = "custom";
  row.Status = "active";
  row.Path = bundle;
  row.ExpiresAt = *end;
  ASSERT_TRUE(store::UpsertCertificate(*db, row));
  auto e = Make();
  auto now = clock::Now();
  e->evaluate(now);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].Kind, "firing");

  // The request starts (pending: no path, no expiry), then fails; the old bundle still runs out.
  store::Certificate pending;
  pending.Domain = "e.test";
  pending.Type = "letsencrypt";
  pending.Status = "pending";
  ASSERT_TRUE(store::UpsertCertificate(*db, pending));
  e->evaluate(now + 30s);
  ASSERT_TRUE(store::UpdateCertificateStatus(*db, pending.ID, "failed", "acme: timeout",
                                             std::nullopt, std::nullopt));
  e->evaluate(now + 60s);
  // Without the bundle the end is unknown: the record is still there, so nothing resolves.
  std::filesystem::rename(bundle, bundle + ".away");
  e->evaluate(now + 90s);
  EXPECT_EQ(Events().size(), 1u);
  std::filesystem::rename(bundle + ".away", bundle);
  // The issued certificate resolves the alarm with its own text.
  ASSERT_TRUE(store::UpdateCertificateStatus(*db, pending.ID, "active", "", now + 90 * 24h, now));
  e->evaluate(now + 120s);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Kind, "resolved");
  EXPECT_EQ(ev[1].Title, "Behoben: Zertifikat \"e.test\" läuft ab");
  EXPECT_EQ(ev[1].Body.find("gibt es nicht mehr"), std::string::npos) << ev[1].Body;
}

TEST_F(EvaluatorTest, HandshakesAndBoundedState) {
  AlertRuleSettings s;
  s.HandshakeEnabled = true;
  s.HandshakeThreshold = 600;
  Rules(s);
  auto e = Make();
  hs.push_back({"203.0.113.7", 900, 4500, 9000, t0 - 2s, "https_in"});
  for (int i = 0; i < 1000; ++i)
    hs.push_back({"198.51.100." + std::to_string(i), 1, 5, 5, t0, "f"});
  e->evaluate(t0);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Title, "TLS-Aushandlungen brechen ab: 203.0.113.7");
  EXPECT_EQ(ev[0].Body.rfind("203.0.113.7 bricht 900 TLS-Verbindungen je Minute ab (4500 im "
                             "Fenster, 9000 seit dem Start des Dienstes, zuletzt um 09:59:58 an "
                             "https_in). Typisch",
                             0),
            0u)
      << ev[0].Body;
  // Idle addresses that never fired are not kept.
  EXPECT_EQ(e->StateSize(), 1u);
  // The address leaves the window: its alarm resolves.
  hs.clear();
  e->evaluate(t0 + 30s);
  ev = Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Kind, "resolved");
  EXPECT_EQ(ev[1].Title, "Behoben: TLS-Aushandlungen brechen ab: 203.0.113.7");
  // Still within the cooldown since the firing: kept; afterwards dropped.
  EXPECT_EQ(e->StateSize(), 1u);
  e->evaluate(t0 + 31min);
  EXPECT_EQ(e->StateSize(), 0u);
}

TEST_F(EvaluatorTest, DispatchAndTest) {
  testutil::HttpPeer peer;
  peer.Set("/hook", {204});
  peer.Set("/chat", {200});
  store::AlertChannel hook{0, "Hook", "webhook", true, "{\"url\":\"" + peer.URL("/hook") + "\"}"};
  store::AlertChannel chat{0, "Chat", "slack", true, "{\"url\":\"" + peer.URL("/chat") + "\"}"};
  store::AlertChannel broken{0, "Kaputt", "webhook", true, "{nope"};
  for (auto* c : {&broken, &hook, &chat}) ASSERT_TRUE(store::CreateAlertChannel(*db, *c));
  // The migrations switch channels other than the alert recipients off; these rows exist on
  // purpose, so switch them on again.
  for (auto* c : {&broken, &hook, &chat}) {
    c->Enabled = true;
    ASSERT_TRUE(store::UpdateAlertChannel(*db, *c));
  }
  AlertRuleSettings s;
  s.BackendDownEnabled = true;
  Rules(s);
  auto e = Make();
  snap = Backend({"DOWN"});
  e->evaluate(t0);
  // The sends run in their own tasks; wait for both requests to arrive.
  for (int i = 0; i < 600 && peer.Requests().size() < 2; ++i) std::this_thread::sleep_for(50ms);
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::sort(reqs.begin(), reqs.end(), [](auto& a, auto& b) { return a.path < b.path; });
  auto chat_text = nlohmann::json::parse(reqs[0].body)["text"].get<std::string>();
  EXPECT_EQ(chat_text.rfind("\U0001F534 *KRITISCH \u2014 Backend \"shop\" ist DOWN*", 0), 0u);
  auto j = nlohmann::json::parse(reqs[1].body);
  EXPECT_EQ(j.size(), 7u);
  EXPECT_EQ(j["rule_key"], "backend_down:be_shop");

  ASSERT_TRUE(e->SendTest(hook));
  EXPECT_EQ(nlohmann::json::parse(peer.Requests().back().body)["title"], "Testbenachrichtigung");
  store::AlertChannel odd{0, "x", "Slack", true, "{}"};
  EXPECT_EQ(e->SendTest(odd).error().message, "unbekannter Kanaltyp \"Slack\"");
}

}  // namespace
}  // namespace dodive::alert
