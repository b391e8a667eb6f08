// The system settings handlers against a real store: performance bounds, the design default,
// the administration domain (self-signed), time zone and network through the tool stand-in.
#include <gmock/gmock.h>

#include "api/render.h"
#include "api/system/system.h"
#include "api/templates.h"
#include "fixture.h"
#include "pki/bundle.h"
#include "store/certificates.h"
#include "store/settings.h"

namespace dodive::api::testing {
namespace {

using ::testing::HasSubstr;

TEST_F(SystemTest, PerformanceBoundsTable) {
  struct Case {
    std::string form;
    std::string error;  // empty: stored
    int store::PerfSettings::*field;
    int want;
  } cases[] = {
      {"perf_maxconn=0", "", &store::PerfSettings::MaxConn, 0},
      {"perf_maxconn=00", "", &store::PerfSettings::MaxConn, 0},
      {"perf_maxconn=", "", &store::PerfSettings::MaxConn, 0},
      {"perf_maxconn=-1", "maxconn", nullptr, 0},
      {"perf_maxconn=1.5", "maxconn", nullptr, 0},
      {"perf_maxconn=%2B5", "maxconn", nullptr, 0},
      {"perf_maxconn=200001", "maxconn", nullptr, 0},
      {"perf_bufsize=4095", "bufsize", nullptr, 0},
      {"perf_bufsize=4096", "", &store::PerfSettings::BufSize, 4096},
      {"perf_bufsize=1048576", "", &store::PerfSettings::BufSize, 1048576},
      {"perf_hard_stop_after=5", "hard_stop_after", nullptr, 0},
      {"perf_hard_stop_after=10", "", &store::PerfSettings::HardStopAfter, 10},
      {"perf_hard_stop_after=0", "", &store::PerfSettings::HardStopAfter, 0},
      {"perf_conn_guard_limit=19", "conn_guard_limit", nullptr, 0},
      {"perf_conn_guard_limit=20", "", &store::PerfSettings::ConnGuardLimit, 20},
      // Inside the bounds table but refused by HAProxy 2.6 itself.
      {"perf_nbthread=65", "nbthread", nullptr, 0},
      {"perf_nbthread=64", "", &store::PerfSettings::NbThread, 64},
      {"perf_cache_size_mb=4096", "cache_size_mb", nullptr, 0},
      {"perf_cache_size_mb=4095", "", &store::PerfSettings::CacheMaxSizeMB, 4095},
      {"perf_cache_object_kb=131073", "cache_object_kb", nullptr, 0},
      {"perf_cache_object_kb=131072", "", &store::PerfSettings::CacheMaxObjectKB, 131072},
      {"perf_cache_size_mb=16", "cache_object_kb", nullptr, 0},  // default 10240 KB > 8 MB
      {"perf_cache_size_mb=1&perf_cache_object_kb=512", "", &store::PerfSettings::CacheMaxObjectKB,
       512},
  };
  for (const auto& c : cases) {
    ASSERT_OK(store::SavePerfSettings(*db, store::PerfSettings{.MaxConn = 777}));
    size_t deploys = fake.deploys.size();
    Response w = Call(handlePerfSettingsSave, "POST", "/settings/performance", c.form);
    ASSERT_EQ(w.status, 303) << c.form;
    auto got = *store::GetPerfSettings(*db);
    if (!c.error.empty()) {
      EXPECT_EQ(w.headers.Get("Location"),
                "/settings/performance?error=Ungueltiger+Wert+fuer+" + c.error)
          << c.form;
      EXPECT_EQ(got.MaxConn, 777) << c.form;  // nothing stored
      EXPECT_EQ(fake.deploys.size(), deploys);
    } else {
      EXPECT_EQ(w.headers.Get("Location"), "/settings/performance?success=gespeichert") << c.form;
      EXPECT_EQ(got.*(c.field), c.want) << c.form;
      ASSERT_EQ(fake.deploys.size(), deploys + 1);
      EXPECT_EQ(fake.deploys.back().perf.*(c.field), c.want);
      EXPECT_EQ(lastAudit, "HAProxy-Performance-Einstellungen geändert");
    }
  }
  // Select fields: no compression field stores "on", tickets "ON" stores empty.
  Call(handlePerfSettingsSave, "POST", "/settings/performance",
       "tls_tickets=ON&perf_server_state=1&perf_dns_resolvers=");
  auto p = *store::GetPerfSettings(*db);
  EXPECT_EQ(p.Compression, "on");
  EXPECT_EQ(p.TLSTickets, "");
  EXPECT_TRUE(p.ServerStatePersist);
  EXPECT_FALSE(p.DNSResolvers);
}

TEST_F(SystemTest, PerformanceApplyFailureRestoresPreviousValues) {
  ASSERT_OK(store::SavePerfSettings(*db, store::PerfSettings{.MaxConn = 1000}));
  fake.failWith = "haproxy -c: [ALERT] Cannot raise FD limit\nzweite Zeile";
  Response w = Call(handlePerfSettingsSave, "POST", "/settings/performance", "perf_maxconn=200000");
  std::string loc = w.headers.Get("Location");
  EXPECT_THAT(loc, HasSubstr("/settings/performance?error="));
  EXPECT_THAT(loc, ::testing::Not(HasSubstr("\n")));
  EXPECT_THAT(Msg(w), HasSubstr("Cannot raise FD limit zweite Zeile"));
  EXPECT_THAT(Msg(w), HasSubstr("vorherigen Werte wurden wiederhergestellt"));
  EXPECT_EQ(store::GetPerfSettings(*db)->MaxConn, 1000);
  // The next change of anything deploys the old values again.
  fake.failWith.clear();
  ASSERT_OK(srv->syncHAProxy());
  EXPECT_EQ(fake.deploys.back().perf.MaxConn, 1000);
}

TEST_F(SystemTest, DesignDefault) {
  auto post = [&](const std::string& body) {
    return Call(handleDesignDefaultSave, "POST", "/settings/design/default", body,
                "application/json");
  };
  EXPECT_EQ(post(R"({"theme":"dark","reset":"true","x":"</script><b>"})").status, 204);
  std::string stored = *store::GetUIDesignDefault(*db);
  auto v = nlohmann::json::parse(stored);
  EXPECT_FALSE(v.contains("reset"));
  EXPECT_TRUE(v["updatedAt"].is_number_integer());
  EXPECT_EQ(v["x"], "</script><b>");
  EXPECT_THAT(stored, HasSubstr(R"(\u003c/script\u003e\u003cb\u003e)"));
  EXPECT_THAT(designDefaultJS(stored), HasSubstr("\"theme\":\"dark\""));
  // Every signed-in page carries it from the next page on (pages keep it between commits).
  srv->onboardingDone = true;
  auto page = [&] { return Call(handleToolsPage, "GET", "/tools"); };
  Response shown = page();
  ASSERT_EQ(shown.status, 200) << shown.body.substr(0, 300);
  EXPECT_THAT(shown.body, HasSubstr("\"theme\":\"dark\""));

  EXPECT_EQ(post(R"({"reset": true, "theme": "light"})").status, 204);
  EXPECT_EQ(designDefaultJS(*store::GetUIDesignDefault(*db)), "null");
  EXPECT_THAT(page().body, HasSubstr("window.__zervDefault = null;"));
  ASSERT_OK(store::SetUIDesignDefault(*db, "   "));
  EXPECT_EQ(designDefaultJS(*store::GetUIDesignDefault(*db)), "null");

  for (std::string bad : {std::string("[1,2]"), std::string("\"x\""), std::string("{"),
                          "{\"a\":\"" + std::string(16400, 'x') + "\"}"}) {
    Response w = post(bad);
    EXPECT_EQ(w.status, 400) << bad.substr(0, 20);
    EXPECT_EQ(w.body, "bad request\n");
  }
}

TEST_F(SystemTest, AdminDomainRefusalsStoreNothing) {
  struct {
    std::string form, msg;
  } bad[] = {
      {"admin_hostname=&admin_cert_mode=self-signed", "Ungueltiger Hostname"},
      {"admin_hostname=bad_name!&admin_cert_mode=self-signed", "Ungueltiger Hostname"},
      {"admin_hostname=admin.test", "Bitte waehlen, welches Zertifikat der Hostname bekommen soll"},
      {"admin_hostname=admin.test&admin_cert_mode=Self-Signed",
       "Bitte waehlen, welches Zertifikat der Hostname bekommen soll"},
      {"admin_hostname=admin.test&admin_cert_mode=self-signed&admin_allowed_cidrs=10.0.0.0%2F8%0A"
       "10.1.0.0%2F16%2C+10.2.0.0%2F16",
       "Ungueltige IP/CIDR: ungültige IP/CIDR \"10.1.0.0/16, 10.2.0.0/16\""},
  };
  for (const auto& b : bad) {
    Response w = Call(handleAdminDomainSave, "POST", "/settings/admin-domain", b.form);
    ASSERT_EQ(w.status, 303);
    EXPECT_THAT(w.headers.Get("Location"), HasSubstr("/settings?error=")) << b.form;
    EXPECT_EQ(Msg(w), b.msg);
    EXPECT_EQ(store::GetAdminAccess(*db)->Hostname, "");
  }
  EXPECT_TRUE(fake.deploys.empty());
}

TEST_F(SystemTest, AdminDomainSelfSignedAndDisable) {
  Response w = Call(handleAdminDomainSave, "POST", "/settings/admin-domain",
                    "admin_hostname=+*.Admin.test+&admin_cert_mode=self-signed"
                    "&admin_allowed_cidrs=127.0.0.1%0A%0A+10.0.0.0%2F8+");
  ASSERT_EQ(w.headers.Get("Location"),
            "/settings?success=Admin-Domain+aktiviert+mit+selbstsigniertem+Zertifikat.");
  EXPECT_EQ(
      lastAudit,
      "Admin-Domain (HTTPS auf 443) auf \"*.Admin.test\" gesetzt, selbstsigniertes Zertifikat");
  auto a = *store::GetAdminAccess(*db);
  EXPECT_EQ(a.Hostname, "*.Admin.test");
  EXPECT_TRUE(a.Enabled);
  EXPECT_EQ(a.AllowedCIDRs, (std::vector<std::string>{"127.0.0.1", "10.0.0.0/8"}));
  auto rec = **store::GetCertificateByDomain(*db, "*.Admin.test");
  EXPECT_EQ(rec.Type, "self-signed");
  EXPECT_EQ(rec.Status, "active");
  EXPECT_EQ(rec.Path, paths::Get().haproxy_certs_dir + "/*.Admin.test.pem");
  ASSERT_TRUE(rec.ExpiresAt);
  EXPECT_GT(*rec.ExpiresAt, clock::Now() + std::chrono::hours(24 * 3600));
  ASSERT_FALSE(fake.deploys.empty());
  auto admin_host = [](const FakeDeploy& d) {
    for (const auto& h : d.hosts)
      if (h.Name == "system-admin-ui") return true;
    return false;
  };
  EXPECT_TRUE(admin_host(fake.deploys.back()));

  w = Call(handleAdminDomainDisable, "POST", "/settings/admin-domain/disable");
  EXPECT_EQ(w.headers.Get("Location"), "/settings?success=Admin-Domain+deaktiviert");
  EXPECT_FALSE(admin_host(fake.deploys.back()));
  a = *store::GetAdminAccess(*db);
  EXPECT_FALSE(a.Enabled);
  EXPECT_EQ(a.Hostname, "*.Admin.test");
  EXPECT_EQ(a.CertMode, "self-signed");
  EXPECT_EQ(a.AllowedCIDRs.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(rec.Path));
  EXPECT_TRUE(*store::GetCertificateByDomain(*db, "*.Admin.test"));

  // An apply failure is shown, escaped to one line; the earlier file, record and settings
  // stay as HAProxy serves them.
  const std::string file = testutil::ReadFile(rec.Path);
  fake.failWith = "HAProxy lehnt ab\nZeile 2";
  w = Call(handleAdminDomainSave, "POST", "/settings/admin-domain",
           "admin_hostname=*.Admin.test&admin_cert_mode=self-signed");
  EXPECT_EQ(w.headers.Get("Location"),
            "/settings?error=Admin-Domain+nicht+%C3%BCbernommen+%E2%80%94+HAProxy-Abgleich+"
            "fehlgeschlagen%2C+das+bisherige+Zertifikat+bleibt+in+Kraft%3A+HAProxy+lehnt+ab+"
            "Zeile+2");
  EXPECT_EQ(testutil::ReadFile(rec.Path), file);
  EXPECT_FALSE(store::GetAdminAccess(*db)->Enabled);
  auto kept = **store::GetCertificateByDomain(*db, "*.Admin.test");
  EXPECT_EQ(kept.ExpiresAt, rec.ExpiresAt);
  EXPECT_EQ(kept.LastRenewedAt, rec.LastRenewedAt);
}

TEST_F(SystemTest, TimezoneSave) {
  const auto& p = paths::Get();
  std::filesystem::create_directories(p.zoneinfo_dir + "/Europe");
  testutil::WriteFile(p.zoneinfo_dir + "/Europe/Berlin", "TZif");
  testutil::WriteFile(p.zoneinfo_dir + "/Etc+GMT", "TZif");
  struct {
    std::string zone, location;
  } refused[] = {
      {"Europe", "/settings?error=Unbekannte+Zeitzone%3A+Europe"},
      {"Europe/Paris", "/settings?error=Unbekannte+Zeitzone%3A+Europe%2FParis"},
      {"../etc/passwd", "/settings?error=Ungueltige+Zeitzone"},
      {"Europe/..", "/settings?error=Ungueltige+Zeitzone"},
      {"-x", "/settings?error=Ungueltige+Zeitzone"},
      {"", "/settings?error=Ungueltige+Zeitzone"},
  };
  for (const auto& r : refused) {
    Response w =
        Call(handleTimezoneSave, "POST", "/settings/timezone", "timezone=" + QueryEscape(r.zone));
    EXPECT_EQ(w.headers.Get("Location"), r.location) << r.zone;
  }
  EXPECT_EQ(Calls(), "");
  Response w = Call(handleTimezoneSave, "POST", "/settings/timezone", "timezone=+Europe%2FBerlin+");
  EXPECT_EQ(w.headers.Get("Location"), "/settings?success=Zeitzone+gesetzt");
  EXPECT_EQ(Calls(), "timezone Europe/Berlin\n");
  EXPECT_EQ(lastAudit, "Zeitzone auf \"Europe/Berlin\" gesetzt");
  testutil::WriteFile(ToolDir() + "/fail", "keine Rechte");
  w = Call(handleTimezoneSave, "POST", "/settings/timezone", "timezone=Europe%2FBerlin");
  // The tool's own "netcfg: " tag stays out of the operator's text.
  EXPECT_EQ(Msg(w), "Zeitzone setzen fehlgeschlagen: keine Rechte");
}

TEST_F(SystemTest, TimeStatusWithoutTimedatectl) {
  exec::SetBinary("timedatectl", tmp / "missing-timedatectl");
  exec::SetBinary("chronyc", tmp / "missing-chronyc");
  Response w = Call(handleTimeStatusJSON, "GET", "/api/time/status");
  exec::SetBinary("timedatectl", "");
  exec::SetBinary("chronyc", "");
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  auto v = nlohmann::json::parse(w.body);
  EXPECT_EQ(v["error"], "timedatectl nicht verfügbar");
  EXPECT_EQ(v["timezone"], "");
  EXPECT_EQ(v["sync_offset"], "");
  EXPECT_TRUE(v["can_set"].get<bool>());
  EXPECT_GT(v["unix_millis"].get<int64_t>(), 1700000000000);
  for (const char* k : {"system_time", "ntp_enabled", "synced", "sync_source", "sync_server"})
    EXPECT_TRUE(v.contains(k)) << k;

  // The zone still shows without timedatectl: from the /etc/localtime link, and before it
  // from Debian's /etc/timezone.
  const auto& p = paths::Get();
  std::filesystem::create_directories(std::filesystem::path(p.etc_localtime).parent_path());
  std::filesystem::create_symlink("/usr/share/zoneinfo/Europe/Paris", p.etc_localtime);
  auto zone = [&] {
    exec::SetBinary("timedatectl", tmp / "missing-timedatectl");
    auto r = Call(handleTimeStatusJSON, "GET", "/api/time/status");
    exec::SetBinary("timedatectl", "");
    return nlohmann::json::parse(r.body)["timezone"].get<std::string>();
  };
  EXPECT_EQ(zone(), "Europe/Paris");
  testutil::WriteFile(p.etc_timezone, "Europe/Berlin\n");
  EXPECT_EQ(zone(), "Europe/Berlin");
  testutil::WriteFile(p.etc_timezone, "../../etc/passwd\n");
  EXPECT_EQ(zone(), "Europe/Paris") << "a name that is no zone is passed over";
}

TEST_F(SystemTest, NetworkForms) {
  struct {
    void (*h)(Server&, Request&, Response&);
    std::string form, location, call;
  } cases[] = {
      {handleNetworkDNS,
       "dns=192.0.2.1%3B192.0.2.2%2C+192.0.2.3%0A192.0.2.4%0D%0A192.0.2.5%092001%3Adb8%3A%3A1+"
       "192.0.2.7+192.0.2.8",
       "/settings/network?success=dns",
       "dns 192.0.2.1 192.0.2.2 192.0.2.3 192.0.2.4 192.0.2.5 2001:db8::1\n"},
      {handleNetworkDNS, "dns=192.0.2.1+example.org",
       "/settings/network?error=Ungueltige+IP%3A+example.org", ""},
      {handleNetworkDNS, "dns=+%2C%3B+",
       "/settings/network?error=Mindestens+einen+DNS-Server+angeben", ""},
      {handleNetworkIPv6, "ipv6=off", "/settings/network?success=ipv6_off", "ipv6 off\n"},
      {handleNetworkIPv6, "enabled=off", "/settings/network?success=ipv6_off", "ipv6 off\n"},
      {handleNetworkIPv6, "ipv6=OFF", "/settings/network?success=ipv6_on", "ipv6 on\n"},
      {handleNetworkFlush, "", "/settings/network?success=flush", "flushdns\n"},
      {handleIfaceApply, "iface=eth7&mode=static&address=192.168.0.10%2F24",
       "/settings/network?success=applied&pending=eth7",
       "iface-pending\niface-apply eth7 static 192.168.0.10/24 - -\n"},
      {handleIfaceApply,
       "iface=eth7&mode=static&address=192.168.0.10%2F24&gateway=192.168.0.1&dns=1.1.1.1%3B+9.9.9."
       "9",
       "/settings/network?success=applied&pending=eth7",
       "iface-pending\niface-apply eth7 static 192.168.0.10/24 192.168.0.1 1.1.1.1,9.9.9.9\n"},
      {handleIfaceApply, "iface=ens18&mode=dhcp", "/settings/network?success=applied&pending=ens18",
       "iface-pending\niface-apply ens18 dhcp\n"},
      {handleIfaceApply, "iface=eth7&mode=+dhcp", "/settings/network?error=Unbekannter+Modus",
       "iface-pending\n"},
      {handleIfaceApply, "iface=abcdefghijklmnop&mode=dhcp",
       "/settings/network?error=Ungueltiger+Adaptername", ""},
      {handleIfaceApply, "iface=-x&mode=dhcp", "/settings/network?error=Ungueltiger+Adaptername",
       ""},
      {handleIfaceApply, "iface=.x&mode=dhcp", "/settings/network?error=Ungueltiger+Adaptername",
       ""},
      {handleIfaceApply, "iface=eth7&mode=static&address=192.168.0.10",
       "/settings/network?error=Adresse+muss+CIDR+sein%2C+z.B.+192.168.0.10%2F24",
       "iface-pending\n"},
      {handleIfaceApply, "iface=eth7&mode=static&address=192.168.0.10%2F24&gateway=gw",
       "/settings/network?error=Ungueltiges+Gateway", "iface-pending\n"},
      {handleIfaceApply, "iface=eth7&mode=static&address=10.0.0.1%2F8&dns=1.1.1.1+x",
       "/settings/network?error=Ungueltiger+DNS%3A+x", "iface-pending\n"},
      {handleIfaceConfirm, "iface=eth7", "/settings/network?success=confirmed",
       "iface-confirm eth7\n"},
  };
  for (const auto& c : cases) {
    Response w = Call(c.h, "POST", "/x", c.form);
    EXPECT_EQ(w.headers.Get("Location"), c.location) << c.form;
    EXPECT_EQ(Calls(), c.call) << c.form;
  }
  // A pending adapter is refused before anything is applied.
  testutil::WriteFile(ToolDir() + "/pending", "[\"eth7\"]");
  Response w = Call(handleIfaceApply, "POST", "/x", "iface=eth7&mode=dhcp");
  EXPECT_EQ(Msg(w),
            "Fuer eth7 steht noch ein Rollback aus — bitte zuerst 'Behalten' bestaetigen oder ~2 "
            "Min abwarten");
  EXPECT_EQ(Calls(), "iface-pending\n");
  // Failures: iface-apply shows the tool's own text, the other verbs only the exit status.
  std::filesystem::remove(ToolDir() + "/pending");
  testutil::WriteFile(ToolDir() + "/fail", "Adapter nicht gefunden");
  w = Call(handleIfaceApply, "POST", "/x", "iface=ens18&mode=down");
  EXPECT_EQ(Msg(w), "Anwenden fehlgeschlagen: Adapter nicht gefunden");
  EXPECT_EQ(lastAudit, "Netzwerk-Adapter ens18 auf down gesetzt (Auto-Rollback in 120s)");
  w = Call(handleNetworkDNS, "POST", "/x", "dns=192.0.2.1");
  EXPECT_EQ(Msg(w), "DNS setzen fehlgeschlagen: exit status 3");
  w = Call(handleIfaceConfirm, "POST", "/x", "iface=eth7");
  EXPECT_EQ(Msg(w), "Bestaetigen fehlgeschlagen: exit status 3");
}

TEST(SystemParse, TimeOutputs) {
  auto c = parseChronyTracking(
      "Reference ID    : C0A80001 (192.168.0.1)\nStratum         : 3\n"
      "System time     : 0.000012345 seconds slow of NTP time\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, "-0.000012345");
  EXPECT_EQ(c->second, "192.168.0.1");
  c = parseChronyTracking("Reference ID : 7F7F0101 ()\nSystem time : 1.5 seconds fast of NTP time");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, "+1.5");
  EXPECT_FALSE(parseChronyTracking("System time : 0.1 seconds"));
  EXPECT_FALSE(parseChronyTracking("System time : x seconds fast of NTP time"));
  auto t =
      parseTimesyncStatus("       Server: 192.0.2.1 (ntp.example.org)\n       Offset: +345us\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, "0.000345");
  EXPECT_EQ(t->second, "ntp.example.org");
  EXPECT_FALSE(parseTimesyncStatus("Offset: 3min"));
  struct {
    std::string in;
    std::optional<std::string> out;
  } d[] = {{"+1.234ms", "0.001234"},  {"-345us", "-0.000345"}, {"2s", "2"},
           {"1min 2s", std::nullopt}, {"", std::nullopt},      {"12", std::nullopt},
           {"ms", std::nullopt}};
  for (const auto& x : d) EXPECT_EQ(parseSystemdDuration(x.in), x.out) << x.in;
  EXPECT_TRUE(validZoneName("Etc/GMT+1"));
  EXPECT_FALSE(validZoneName("Europe/../x"));
  auto kv = parseShowKVList("Timezone=Europe/Berlin\n NTP=yes \nbad\nNTP=no\n");
  ASSERT_EQ(kv.size(), 3u);
  EXPECT_EQ(kv[2].second, "no");
}

}  // namespace
}  // namespace dodive::api::testing
