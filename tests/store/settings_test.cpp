/*
 * Checks how settings kept as text in the settings table are read back as typed groups, and what
 * text the save functions leave behind. The fixture opens a database for each test, and the tests
 * reach it by two routes: direct writes and reads of the stored text, and the typed get and save
 * functions. Setting one route against the other shows the parsing rules, the fallbacks for
 * missing or unusable text and the stored format. Later tests cover sealing of the CrowdSec key,
 * which depends on the box set on the handle, and the all-or-nothing write of several keys.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include "secret/box.h"
#include "store/migrations.h"
#include "testutil/testutil.h"

using namespace dodive;
using namespace dodive::store;

namespace {

class Settings : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the tests can dereference db
  // without checking it.
  void SetUp() override {
    auto d = DB::Open(dir_ / "zerv.db");
    ASSERT_TRUE(d) << d.error().message;
    db = std::move(*d);
  }
  // A failed assertion in this helper marks the test as failed but returns only from the helper;
  // the calling test runs on.
  void Put(const std::string& k, const std::string& v) { ASSERT_TRUE(SetSetting(*db, k, v)); }
  void Drop(const std::string& k) {
    ASSERT_TRUE(db->Exec("DELETE FROM settings WHERE key = ?", {k}));
  }
  // Reads the column itself, past the typed getters, so the exact stored text can be compared. The
  // marker keeps a missing row apart from a stored empty text; a failed query gives the marker
  // too.
  std::string Raw(const std::string& k) {
    auto r = db->QueryRow("SELECT value FROM settings WHERE key = ?", {k});
    return r && *r ? (*r)->Text(0) : "<absent>";
  }
  // Declared before db, so the handle is destroyed before the directory object.
  testutil::TempDir dir_;
  std::unique_ptr<DB> db;
};

}  // namespace

TEST_F(Settings, EmptyTableYieldsEveryGroupsDefaults) {
  // A new database already holds seeded rows, which would hide the built-in defaults:
  // ban_threshold is seeded as 20, but reads as 30 once its row is gone.
  ASSERT_TRUE(db->Exec("DELETE FROM settings"));
  auto le = GetLESettings(*db);
  ASSERT_TRUE(le);
  EXPECT_EQ(le->Email, kPlaceholderAdminEmail);
  EXPECT_EQ(le->CAServer, "letsencrypt");
  EXPECT_EQ(le->KeyType, "ec-256");
  EXPECT_TRUE(le->AutoRenew);
  EXPECT_EQ(le->RenewDays, 30);
  auto ban = GetBanSettings(*db);
  EXPECT_EQ(ban->Threshold, 30);
  EXPECT_EQ(ban->MinRatioPercent, 60);
  auto alert = GetAlertRuleSettings(*db);
  EXPECT_EQ(alert->HandshakeThreshold, 600);
  EXPECT_EQ(alert->CooldownMinutes, 30);
  EXPECT_EQ(GetBlocklistSettings(*db)->RefreshHours, 24);
  EXPECT_EQ(GetGeoSettings(*db)->RefreshDays, 30);
  EXPECT_EQ(GetGeoSettings(*db)->DataUpdatedAt, clock::TimePoint{});
  EXPECT_EQ(GetCrowdSecSettings(*db)->LAPIURL, "http://127.0.0.1:8090");
  auto perf = GetPerfSettings(*db);
  EXPECT_EQ(perf->MaxConn, 0);
  EXPECT_EQ(perf->TLSTickets, "");
  auto admin = GetAdminAccess(*db);
  EXPECT_TRUE(admin->AllowedCIDRs.empty());
  // A key without a row is a successful read of empty text, not an error.
  EXPECT_EQ(*GetSetting(*db, "nothing"), "");
  EXPECT_EQ(OnboardingDoneRaw(*db), "");
  EXPECT_FALSE(GetDebugEnabled(*db));
}

TEST_F(Settings, FreshDatabaseReadsTheSeededValues) {
  auto ban = GetBanSettings(*db);
  ASSERT_TRUE(ban);
  EXPECT_FALSE(ban->Enabled);
  EXPECT_EQ(ban->Threshold, 20);
  EXPECT_EQ(ban->WindowSeconds, 60);
  EXPECT_EQ(ban->DurationMinutes, 60);
  EXPECT_EQ(ban->MinRatioPercent, 60);
  // With the row gone the getter falls back to its own default of 30, not to the seeded 20.
  Drop("ban_threshold");
  EXPECT_EQ(GetBanSettings(*db)->Threshold, 30);
}

TEST_F(Settings, ValueRules) {
  struct Case {
    const char* key;
    const char* value;
    std::function<std::string(DB&)> read;
    std::string want;
  };
  // This number is not trimmed: " 45" gives 30, while "45" gives 45. Zero and negative values also
  // fall back to 30.
  auto renew = [](DB& d) { return std::to_string(GetLESettings(d)->RenewDays); };
  // The default is on, so empty text leaves renewal on and it takes a value such as "no" to turn
  // it off.
  auto autorenew = [](DB& d) { return std::string(GetLESettings(d)->AutoRenew ? "on" : "off"); };
  auto crowd = [](DB& d) { return std::string(GetCrowdSecSettings(d)->Enabled ? "on" : "off"); };
  auto state = [](DB& d) {
    return std::string(GetPerfSettings(d)->ServerStatePersist ? "on" : "off");
  };
  auto tickets = [](DB& d) { return GetPerfSettings(d)->TLSTickets; };
  // 99999999999 does not fit in 32 bits and reads as 0, the default, instead of being cut to some
  // other number.
  auto maxconn = [](DB& d) { return std::to_string(GetPerfSettings(d)->MaxConn); };
  auto cpu = [](DB& d) { return std::to_string(GetAlertRuleSettings(d)->CPUThreshold); };
  auto bdown = [](DB& d) {
    return std::string(GetAlertRuleSettings(d)->BackendDownEnabled ? "on" : "off");
  };
  // Zero is a valid ratio and is kept, while -1 and 101 fall outside the percent range and give
  // 60. For the threshold below, zero is replaced by 30.
  auto ratio = [](DB& d) { return std::to_string(GetBanSettings(d)->MinRatioPercent); };
  auto thr = [](DB& d) { return std::to_string(GetBanSettings(d)->Threshold); };
  auto hours = [](DB& d) { return std::to_string(GetBlocklistSettings(d)->RefreshHours); };
  auto certmode = [](DB& d) { return GetAdminAccess(d)->CertMode; };
  // Ignores case but does not trim, the reverse of perf_server_state, which trims but wants lower
  // case.
  auto debug = [](DB& d) { return std::string(GetDebugEnabled(d) ? "on" : "off"); };
  Case cases[] = {
      {"le_renew_days", "0", renew, "30"},
      {"le_renew_days", "-3", renew, "30"},
      {"le_renew_days", " 30", renew, "30"},
      {"le_renew_days", "abc", renew, "30"},
      {"le_renew_days", "45", renew, "45"},
      {"le_renew_days", " 45", renew, "30"},
      {"le_auto_renew", "TRUE", autorenew, "on"},
      {"le_auto_renew", "no", autorenew, "off"},
      {"le_auto_renew", "", autorenew, "on"},
      {"crowdsec_enabled", "TRUE", crowd, "off"},
      {"crowdsec_enabled", " true", crowd, "off"},
      {"crowdsec_enabled", "1", crowd, "on"},
      {"perf_server_state", " true", state, "on"},
      {"perf_server_state", "TRUE", state, "off"},
      {"perf_tls_tickets", "ON", tickets, ""},
      {"perf_tls_tickets", " off ", tickets, "off"},
      {"perf_maxconn", " 5000 ", maxconn, "5000"},
      {"perf_maxconn", "99999999999", maxconn, "0"},
      {"alert_cpu_threshold", " 85 ", cpu, "85"},
      {"alert_cpu_threshold", "0", cpu, "90"},
      {"alert_backend_down_enabled", "TRUE", bdown, "on"},
      {"alert_backend_down_enabled", "1", bdown, "on"},
      {"alert_backend_down_enabled", "yes", bdown, "off"},
      {"alert_backend_down_enabled", "on", bdown, "off"},
      {"ban_min_ratio", "0", ratio, "0"},
      {"ban_min_ratio", "101", ratio, "60"},
      {"ban_min_ratio", "-1", ratio, "60"},
      {"ban_threshold", "0", thr, "30"},
      {"blocklist_refresh_hours", "0", hours, "24"},
      {"blocklist_refresh_hours", "abc", hours, "24"},
      {"blocklist_refresh_hours", " 12 ", hours, "12"},
      {"admin_cert_mode", "Letsencrypt", certmode, ""},
      {"admin_cert_mode", " self-signed ", certmode, "self-signed"},
      {"debug_enabled", "True", debug, "on"},
      {"debug_enabled", " true", debug, "off"},
  };
  // The cases share one database and run in order, so a key still holds the previous case's value
  // when the next is put. That " 45" after "45" reads as 30 shows that refused text yields the
  // default, not the last good value.
  for (auto& c : cases) {
    Put(c.key, c.value);
    EXPECT_EQ(c.read(*db), c.want) << c.key << "=" << '"' << c.value << '"';
  }
}

TEST_F(Settings, GroupsRoundTrip) {
  AdminAccess a;
  // Mixes comma, space and newline as separators; saving writes one entry per line with no
  // trailing newline.
  Put("admin_allowed_cidrs", "10.0.0.0/8, 192.168.1.0/24\n\n");
  auto got = GetAdminAccess(*db);
  ASSERT_EQ(got->AllowedCIDRs, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.0/24"}));
  got->Hostname = " admin.example.org ";
  got->Enabled = true;
  ASSERT_TRUE(SaveAdminAccess(*db, *got));
  EXPECT_EQ(Raw("admin_allowed_cidrs"), "10.0.0.0/8\n192.168.1.0/24");
  EXPECT_EQ(Raw("admin_hostname"), "admin.example.org");
  EXPECT_EQ(Raw("admin_https_enabled"), "1");

  LESettings le = DefaultLESettings();
  le.Email = "ops@example.org";
  le.AutoRenew = false;
  le.RenewDays = 21;
  // Marked before the save, with le never carrying the marker, so the later check shows that
  // saving the group does not wipe it.
  ASSERT_TRUE(MarkLEAccountRegistered(*db, "letsencrypt-staging"));
  ASSERT_TRUE(SaveLESettings(*db, le));
  auto le2 = GetLESettings(*db);
  EXPECT_EQ(le2->Email, "ops@example.org");
  EXPECT_FALSE(le2->AutoRenew);
  EXPECT_EQ(Raw("le_auto_renew"), "false");
  EXPECT_EQ(le2->RenewDays, 21);
  EXPECT_EQ(le2->AccountRegisteredFor, "letsencrypt-staging");

  PerfSettings p;
  p.MaxConn = 4000;
  p.Compression = "on";
  p.DNSResolvers = true;
  ASSERT_TRUE(SavePerfSettings(*db, p));
  auto perf_keys = db->QueryRow("SELECT COUNT(*) FROM settings WHERE key LIKE 'perf_%'");
  ASSERT_TRUE(perf_keys && *perf_keys);
  // Only three fields were set, yet unset ones are expected to have rows too, such as
  // perf_nbthread with "0". A change in the number of perf_ keys changes this count.
  EXPECT_EQ((*perf_keys)->Int(0), 18);
  EXPECT_EQ(Raw("perf_nbthread"), "0");
  EXPECT_EQ(Raw("perf_conn_guard_limit"), "0");
  auto p2 = GetPerfSettings(*db);
  EXPECT_EQ(p2->MaxConn, 4000);
  EXPECT_EQ(p2->Compression, "on");
  EXPECT_TRUE(p2->DNSResolvers);
  EXPECT_EQ(p2->NbThread, 0);

  AlertRuleSettings ar;
  ar.CPUEnabled = true;
  ar.HandshakeThreshold = 900;
  ASSERT_TRUE(SaveAlertRuleSettings(*db, ar));
  EXPECT_EQ(Raw("alert_cpu_enabled"), "true");
  EXPECT_EQ(GetAlertRuleSettings(*db)->HandshakeThreshold, 900);

  BanSettings b;
  b.Enabled = true;
  b.MinRatioPercent = 0;
  ASSERT_TRUE(SaveBanSettings(*db, b));
  EXPECT_EQ(Raw("ban_enabled"), "true");
  EXPECT_EQ(GetBanSettings(*db)->MinRatioPercent, 0);

  ASSERT_TRUE(SetBlocklistEnforce(*db, true));
  EXPECT_TRUE(GetBlocklistSettings(*db)->Enforce);
  ASSERT_TRUE(SetGeoEnabled(*db, true));
  // The stored text has whole seconds, so the extra 700 ms are gone on reading back.
  auto t = clock::FromUTC(2026, 3, 1, 12, 0, 5) + std::chrono::milliseconds(700);
  ASSERT_TRUE(SetGeoDataUpdatedAt(*db, t));
  EXPECT_EQ(Raw("geo_data_updated_at"), "2026-03-01T12:00:05Z");
  auto g = GetGeoSettings(*db);
  EXPECT_TRUE(g->Enabled);
  EXPECT_EQ(g->DataUpdatedAt, clock::FromUTC(2026, 3, 1, 12, 0, 5));
  // An offset is converted to UTC: 14:00:05 at +02:00 is 12:00:05.
  Put("geo_data_updated_at", "2026-03-01T14:00:05+02:00");
  EXPECT_EQ(GetGeoSettings(*db)->DataUpdatedAt, clock::FromUTC(2026, 3, 1, 12, 0, 5));
  Put("geo_data_updated_at", "gestern");
  EXPECT_EQ(GetGeoSettings(*db)->DataUpdatedAt, clock::TimePoint{});

  ASSERT_TRUE(SetOnboardingDone(*db, false));
  // A stored "0" stays distinct from the empty text read when there is no row.
  EXPECT_EQ(OnboardingDoneRaw(*db), "0");
  ASSERT_TRUE(SetOnboardingPwChanged(*db, true));
  EXPECT_TRUE(GetOnboardingPwChanged(*db));
  ASSERT_TRUE(SetUIDesignDefault(*db, "{\"theme\":\"dark\"}"));
  EXPECT_EQ(*GetUIDesignDefault(*db), "{\"theme\":\"dark\"}");
}

TEST_F(Settings, CrowdSecKeyIsSealedWithTheHandlesBox) {
  CrowdSecSettings c;
  c.Enabled = true;
  c.LAPIURL = "  ";
  c.APIKey = "";
  // No box is set yet; an empty key is stored as empty text, so this save succeeds without one.
  ASSERT_TRUE(SaveCrowdSecSettings(*db, c));
  EXPECT_EQ(Raw("crowdsec_lapi_url"), "http://127.0.0.1:8090");
  EXPECT_EQ(Raw("crowdsec_api_key"), "");

  auto box = secret::Box::Load(dir_ / "secret.key");
  ASSERT_TRUE(box);
  db->SetSecret(*box);
  c.APIKey = "bouncer-key";
  c.Mode = " stream ";
  ASSERT_TRUE(SaveCrowdSecSettings(*db, c));
  EXPECT_TRUE(secret::IsEncrypted(Raw("crowdsec_api_key")));
  auto got = GetCrowdSecSettings(*db);
  EXPECT_EQ(got->APIKey, "bouncer-key");
  EXPECT_EQ(got->Mode, "stream");
  EXPECT_TRUE(got->Enabled);

  // A key sealed under another key reads as empty.
  db->SetSecret(*secret::Box::Load(dir_ / "other.key"));
  EXPECT_EQ(GetCrowdSecSettings(*db)->APIKey, "");
}

TEST_F(Settings, FailedWriteLeavesEveryKeyOfTheCallUnchanged) {
  // The trigger makes the insert of this one key fail inside SQLite, while other keys are written
  // normally.
  ASSERT_TRUE(
      db->Exec("CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'zz_refused' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The refused key comes last, after an existing key and a new one, so the checks cover both an
  // update and an insert that must not remain.
  auto s = setSettings(*db, {{"ban_threshold", "99"}, {"aa_new", "x"}, {"zz_refused", "y"}});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("refused"), std::string::npos);
  EXPECT_EQ(Raw("ban_threshold"), "20");
  EXPECT_EQ(Raw("aa_new"), "<absent>");
  EXPECT_EQ(Raw("zz_refused"), "<absent>");
  // An empty key list gives an empty result, not the whole table.
  auto m = getSettings(*db, {});
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->empty());
}

TEST(SettingsAlertZero, SustainAndCooldownZeroReadBack) {
  testutil::TempDir dir;
  auto db = DB::Open(dir / "zerv.db");
  ASSERT_TRUE(db);
  // Zero is a real value for both fields, even with spaces around it. Negative, empty or
  // non-numeric text gives the defaults, 120 and 30.
  struct {
    std::string sustain, cooldown;
    int want_sustain, want_cooldown;
  } cases[] = {{"0", "0", 0, 0}, {" 0 ", "-5", 0, 30}, {"abc", "", 120, 30}, {"45", "7", 45, 7}};
  for (const auto& c : cases) {
    ASSERT_TRUE(setSettings(**db, {{"alert_sustain_seconds", c.sustain},
                                   {"alert_cooldown_minutes", c.cooldown},
                                   {"alert_cpu_threshold", "0"}}));
    auto s = GetAlertRuleSettings(**db);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->SustainSeconds, c.want_sustain) << c.sustain;
    EXPECT_EQ(s->CooldownMinutes, c.want_cooldown) << c.cooldown;
    // The CPU threshold is stored as "0" in each round as a contrast: there zero is not accepted
    // and reads as 90.
    EXPECT_EQ(s->CPUThreshold, 90);
  }
}
