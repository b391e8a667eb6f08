// Request decisions of the public enrollment link, and the never-used sweep and its settings
// on a fresh database with a recording HAProxy control.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/account/account.h"
#include "api/devices/devices.h"
#include "api/devices/enroll.h"
#include "api/proxies/fixture.h"
#include "api/router_request.h"
#include "api/server.h"
#include "api/web.h"
#include "store/device_certs.h"
#include "store/enrollments.h"
#include "store/settings.h"
#include "store/users.h"

namespace dodive::api::testing {
namespace {

using namespace std::chrono_literals;

// Headers are added in the order given, and an empty list yields a request without any, the first
// case of the table below.
Request With(std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

// Binding needs two things at once: Sec-Fetch-Dest spelled exactly "document", and a request that
// is not speculative. Purpose values match regardless of case, so "Prefetch;prerender" and
// "Preview" count, while "Document" with a capital does not bind. An X-Moz value such as "other"
// changes nothing.
TEST(EnrollDecisions, SpeculativeAndBinding) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool speculative, binds;
  } cases[] = {
      {{}, false, false},
      {{{"Sec-Fetch-Dest", "document"}}, false, true},
      {{{"Sec-Fetch-Dest", "Document"}}, false, false},
      {{{"Sec-Fetch-Dest", "empty"}}, false, false},
      {{{"Sec-Fetch-Dest", "document"}, {"Sec-Purpose", "Prefetch;prerender"}}, true, false},
      {{{"Sec-Fetch-Dest", "document"}, {"Purpose", "prefetch"}}, true, false},
      {{{"Purpose", "Preview"}}, true, false},
      {{{"X-Purpose", "preview"}}, true, false},
      {{{"X-Moz", "prefetch"}}, true, false},
      {{{"X-Moz", "viewport"}}, true, false},
      {{{"X-Moz", "other"}, {"Sec-Fetch-Dest", "document"}}, false, true},
  };
  for (const auto& c : cases) {
    Request r = With(c.headers);
    EXPECT_EQ(isSpeculative(r), c.speculative) << nlohmann::json(c.headers).dump();
    EXPECT_EQ(bindsOnView(r), c.binds) << nlohmann::json(c.headers).dump();
  }
}

// The CriOS, GSA and FxiOS tokens each lead to a refusal, FxiOS even when the agent says Android.
// The iPhone agent with neither Version/ nor Safari/ is refused as well, while desktop Chrome and
// curl pass.
TEST(EnrollDecisions, IOSBrowsersAndLanguage) {
  struct UA {
    std::string ua;
    bool refuses;
  } uas[] = {
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0) AppleWebKit/605 Version/17.0 Mobile Safari/604.1",
       false},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0) AppleWebKit/605 CriOS/120.0 Mobile Safari/604.1",
       true},
      {"Mozilla/5.0 (iPad; CPU OS 17_0) AppleWebKit/605 GSA/300.0 Mobile Safari/604.1", true},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0) AppleWebKit/605 Mobile/15E148", true},
      {"Mozilla/5.0 (X11; Linux x86_64) Chrome/120 Safari/537.36", false},
      {"Mozilla/5.0 (Linux; Android 14) FxiOS/1.0", true},
      {"curl/8.0", false},
  };
  for (const auto& u : uas) EXPECT_EQ(iosWithoutProfileInstall(u.ua), u.refuses) << u.ua;
  // Only the first entry of Accept-Language decides: "fr,en" falls back to "de" although "en"
  // follows. Surrounding blanks, case and region are ignored, so " ZH-cn " gives "zh".
  struct Lang {
    std::string header, want;
  } langs[] = {{"en-GB,de", "en"}, {"fr,en", "de"}, {" ZH-cn ", "zh"}, {"", "de"}, {"de-DE", "de"}};
  for (const auto& l : langs) {
    Request r = With({{"Accept-Language", l.header}});
    EXPECT_EQ(enrollPageLang(r), l.want) << l.header;
  }
}

class SweepTest : public ApplyTest {
 protected:
  // The base fixture must run first because the server borrows its database as a raw pointer.
  void SetUp() override {
    ApplyTest::SetUp();
    Server::Options o;
    o.db = db.get();
    srv = Server::New(std::move(o));
    srv->SetHAProxy(&control);
  }
  // Reverse order of SetUp: the server is stopped and destroyed while the database it points to
  // still exists.
  void TearDown() override {
    srv->Stop();
    srv.reset();
    ApplyTest::TearDown();
  }
  // Expiry is taken from the clock, so a test that moves time must install its ScopedClock before
  // calling this. The returned ID is the one CreateDeviceCert wrote into d.
  int64_t Device(const std::string& serial) {
    store::DeviceCert d;
    d.Label = "Gerät " + serial;
    d.Platform = "ios";
    d.Serial = serial;
    d.Fingerprint = "sha256:00";
    d.NotAfter = clock::Now() + 365 * 24h;
    EXPECT_TRUE(store::CreateDeviceCert(*db, d));
    return d.ID;
  }
  // A failed query or a missing row gives -1, which no COUNT(*) can return, so an error never
  // passes for a count of zero.
  int64_t Count(const std::string& sql) {
    auto r = db->QueryRow(sql, {});
    return r && *r ? (*r)->Int(0) : -1;
  }
  // Declared before srv, which holds its address, so that it is destroyed after it.
  FakeControl control;
  std::unique_ptr<Server> srv;
};

TEST_F(SweepTest, RevokesNeverUsedDevicesWithOneRowAndOneDeploy) {
  clock::FakeClock fake(clock::FromUTC(2026, 6, 1, 12));
  clock::ScopedClock scoped(fake);
  std::vector<int64_t> unused = {Device("4A01"), Device("4A02"), Device("4A03")};
  // Two devices that must survive: one whose enrollment was claimed but which never connected, and
  // one that was seen without any enrollment.
  int64_t claimed = Device("4A04"), seen = Device("4A05");
  store::DeviceEnrollment e;
  e.Token = "tok";
  e.DeviceCertID = claimed;
  e.Kind = "p12";
  e.Payload = {1};
  e.ExpiresAt = fake.Now() + 72h;
  ASSERT_TRUE(store::CreateDeviceEnrollment(*db, e));
  ASSERT_TRUE(*store::ClaimDeviceEnrollment(*db, "tok"));
  ASSERT_TRUE(store::RecordDeviceCertSeen(*db, "4A05", "127.0.0.9", "portal.test", fake.Now()));

  fake.Advance(30 * 24h - 1min);
  SweepUnusedDevices(*srv);  // a minute short of 30 days: not yet
  EXPECT_TRUE(control.deploys.empty());
  // The devices are now 30 days and one minute old, just past the limit.
  fake.Advance(2min);
  SweepUnusedDevices(*srv);
  EXPECT_EQ(control.deploys.size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_certs WHERE revoked_at IS NOT NULL"), 3);
  // The sweep acts without a signed-in user, hence the NULL user_id, and writes one row for all
  // three devices.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM activity_log WHERE action = 'rot-sweep' AND detail = "
                  "'3 nie eingerichtete Profile nach 30 Tagen gesperrt' AND user_id IS NULL"),
            1);
  for (int64_t id : {claimed, seen}) EXPECT_FALSE((*store::GetDeviceCert(*db, id))->Revoked());
  SweepUnusedDevices(*srv);  // nothing left: no row, no deploy
  EXPECT_EQ(control.deploys.size(), 1u);

  // Zero switches the sweep off: 4A06 stays unrevoked even after 400 days, and the count remains
  // 3.
  ASSERT_TRUE(store::SetSetting(*db, "device_rot_days", "0"));
  Device("4A06");
  fake.Advance(400 * 24h);
  SweepUnusedDevices(*srv);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_certs WHERE revoked_at IS NOT NULL"), 3);
  // Zero is kept as a real value, whereas negative, non-numeric and empty settings fall back to
  // 30.
  struct Rot {
    std::string v;
    int days;
  } rots[] = {{"0", 0}, {"-4", 30}, {"abc", 30}, {"", 30}, {"7", 7}};
  for (const auto& r : rots) {
    ASSERT_TRUE(store::SetSetting(*db, "device_rot_days", r.v));
    EXPECT_EQ(rotDays(*db), r.days) << r.v;
  }
}

// A store failure half-way: the devices handled before it are deployed and audited, and the
// failure is named.
TEST_F(SweepTest, AFailureHalfWayStillDeploysAndAuditsWhatWasDone) {
  clock::FakeClock fake(clock::FromUTC(2026, 6, 1, 12));
  clock::ScopedClock scoped(fake);
  std::vector<int64_t> ids = {Device("4B01"), Device("4B02"), Device("4B03")};
  // The trigger aborts only the revocation of the third device, so the first two updates must
  // persist on their own.
  ASSERT_TRUE(db->Exec(fmt::format(
      "CREATE TRIGGER refuse_third BEFORE UPDATE OF revoked_at ON device_certs WHEN OLD.id = {} "
      "BEGIN SELECT RAISE(ABORT, 'Testfehler beim Sperren'); END",
      ids[2])));
  fake.Advance(31 * 24h);
  SweepUnusedDevices(*srv);
  ASSERT_EQ(control.deploys.size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_certs WHERE revoked_at IS NOT NULL"), 2);
  // LIKE with wildcards leaves room for whatever text the store wraps around the trigger's
  // message.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM activity_log WHERE action = 'rot-sweep' AND detail LIKE "
                  "'2 nie eingerichtete Profile nach 30 Tagen gesperrt — dann abgebrochen: "
                  "%Testfehler beim Sperren%'"),
            1);

  // The prune of the devices shown (the one left by the sweep and two more): the first two are
  // deleted, the third refuses.
  ASSERT_TRUE(db->Exec("DROP TRIGGER refuse_third"));
  ASSERT_OK(store::SetOnboardingPwChanged(*db, true));
  ASSERT_OK(store::SetOnboardingDone(*db, true));
  InitOnboarding(*srv);
  Handler handler = srv->BuildHandler();
  std::vector<int64_t> fresh = {Device("4B04"), Device("4B05")};
  ASSERT_TRUE(db->Exec(
      fmt::format("CREATE TRIGGER refuse_delete BEFORE DELETE ON device_certs WHEN OLD.id = {} "
                  "BEGIN SELECT RAISE(ABORT, 'Testfehler beim Löschen'); END",
                  fresh[1])));
  // The device left by the sweep is now 62 days old and the two new ones 31, so all three are past
  // the limit.
  fake.Advance(31 * 24h);
  // Signing in after the clock jump keeps the session from being 31 days old when the request
  // arrives.
  std::string admin = apitest::AddSignedIn(*db, "admin", "admin").token;
  Request r = apitest::RouterRequest("POST", "/api/devices/prune-unused");
  r.headers.Set("Cookie", "zerv_session=" + admin);
  // The CSRF token is derived from the same session token that the cookie carries.
  r.headers.Set("X-CSRF-Token", srv->csrf->tokenFor(admin));
  r.headers.Set("Content-Type", "application/json");
  // The refusing device comes first in the body, yet two deletions are expected before the
  // failure, so the prune must not follow the order of the request.
  r.body.SetMemory(nlohmann::json({{"ids", {fresh[1], ids[2], fresh[0]}}}).dump());
  Response w;
  handler(r, w);
  EXPECT_EQ(w.status, 500);
  EXPECT_TRUE(w.body.starts_with("2 von 3 Profilen gelöscht, dann abgebrochen: ")) << w.body;
  EXPECT_NE(w.body.find("Testfehler beim Löschen"), std::string::npos) << w.body;
  // One deploy came from the sweep, the second from the prune.
  EXPECT_EQ(control.deploys.size(), 2u) << "the deletion before the failure is deployed";
  EXPECT_FALSE(*store::GetDeviceCert(*db, ids[2]));
  EXPECT_FALSE(*store::GetDeviceCert(*db, fresh[0]));
  EXPECT_TRUE(*store::GetDeviceCert(*db, fresh[1]));
  auto rows = store::ListActivity(*db, 1);
  ASSERT_TRUE(rows && !rows->empty());
  // The audit row counts only completed deletions and carries a note on the failed response.
  EXPECT_EQ(rows->front().Detail,
            "2 ungenutzte Profile gelöscht (älter als 30 Tage) — die Anfrage endete mit HTTP 500, "
            "der Vorgang ist möglicherweise unvollständig");
}

TEST_F(SweepTest, TwoThousandNeverUsedDevicesCostOneDeploy) {
  clock::FakeClock fake(clock::FromUTC(2026, 6, 1, 12));
  clock::ScopedClock scoped(fake);
  {
    // Rows are inserted directly in one transaction, which is committed and closed before the
    // sweep runs.
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(tx->Exec(
          "INSERT INTO device_certs (label, platform, serial, fingerprint, cert_pem, not_after, "
          "created_at) VALUES ('d', 'ios', ?, 'sha256:00', '', ?, ?)",
          {fmt::format("4{:031X}", i), fake.Now() + 365 * 24h, fake.Now()}));
    }
    ASSERT_TRUE(tx->Commit());
  }
  fake.Advance(31 * 24h);
  SweepUnusedDevices(*srv);
  EXPECT_EQ(control.deploys.size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_certs WHERE revoked_at IS NOT NULL"), 2000);
}

}  // namespace
}  // namespace dodive::api::testing
