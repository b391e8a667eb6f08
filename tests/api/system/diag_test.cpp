// The diagnostics handlers: the debug switch and its persistence, the diagnostics file, the
// package and unit status with their caches, the network tools' input rules.
#include <gmock/gmock.h>

#include "api/pages.h"
#include "api/proxies/proxies.h"
#include "api/system/system.h"
#include "fixture.h"
#include "log/log.h"
#include "store/settings.h"

namespace dodive::api::testing {
namespace {

using ::testing::HasSubstr;

// Posts the form to the real handler and checks each place the switch lives: the server's flag,
// the stored setting and the lines that reach the log. The log writer is taken first, so that its
// dump covers everything the handlers write afterwards.
TEST_F(SystemTest, DebugSwitchPersistsAndLetsDebugLinesThrough) {
  auto ring = LogWriter();
  Response w = Call(handleDebugToggle, "POST", "/settings/debug", "debug_enabled=1");
  EXPECT_EQ(w.headers.Get("Location"), "/settings/debug?success=debug_an");
  EXPECT_TRUE(srv->debugOn.load());
  EXPECT_TRUE(store::GetDebugEnabled(*db));
  // Both rows belong to the same proxy, so the "2" expected in the debug line counts server rows,
  // not backends.
  fake.rows = {{.Proxy = "be_a", .Server = "s1"}, {.Proxy = "be_a", .Server = "s2"}};
  Call(handleBackendStatus, "GET", "/api/backends/status");
  EXPECT_THAT(ring->Dump(), HasSubstr("[DEBUG] /api/backends/status → 2 HAProxy server rows"));
  // A restart loads the switch from the store.
  srv->debugOn = false;
  // The logger has a flag of its own beside the server's. Both are cleared while the stored
  // setting stays on, so LoadDebugSwitch passes only if it restores both from the store.
  log::SetDebug(false);
  LoadDebugSwitch(*srv);
  EXPECT_TRUE(srv->debugOn.load());
  EXPECT_TRUE(log::DebugOn());
  // No field, or any other value, switches it off.
  for (std::string form : {"", "debug_enabled=true", "debug_enabled=off"}) {
    Call(handleDebugToggle, "POST", "/settings/debug", "debug_enabled=on");
    w = Call(handleDebugToggle, "POST", "/settings/debug", form);
    EXPECT_EQ(w.headers.Get("Location"), "/settings/debug?success=debug_aus") << form;
    EXPECT_FALSE(srv->debugOn.load());
    EXPECT_FALSE(store::GetDebugEnabled(*db));
  }
  // Debug lines from the first half of the test are still in the ring. Searching from the former
  // length of the dump looks only at what the next call appends.
  std::string before = ring->Dump();
  Call(handleBackendStatus, "GET", "/api/backends/status");
  EXPECT_EQ(ring->Dump().find("[DEBUG]", before.size()), std::string::npos);
}

TEST_F(SystemTest, DiagnosticsFileWithoutSocketAndWithoutSecrets) {
  fake.cfgPath = paths::Get().haproxy_cfg;
  // The config holds one credential in each of three forms: a hashed password, an
  // insecure-password and a stats auth pair. It has two backend sections, and the listen section
  // must not raise the expected count of 2.
  testutil::WriteFile(fake.cfgPath,
                      "global\n    log stdout local0\nuserlist ops\n    user anna password "
                      "$6$geheimhash\n    user bob insecure-password klartext1\n"
                      "listen stats\n    bind 127.0.0.1:9000\n    stats auth admin:s3cret\n"
                      "backend be_one\n    server s 127.0.0.1:1\nbackend be_two\n");
  // The socket read fails, yet the download must still answer 200 and report the failure inside
  // the file, with a null backend list and a count of 0.
  fake.statusErr = "kein Socket";
  Response w = Call(handleDebugDownload, "GET", "/settings/debug/download");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(
      w.headers.Get("Content-Disposition"),
      ::testing::MatchesRegex("attachment; filename=\"dodi-ve-diagnose-[0-9]{8}-[0-9]{6}\\.txt\""));
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  const std::string& f = w.body;
  EXPECT_TRUE(f.starts_with("DODI-VE Diagnose-Paket\nerstellt:   "));
  // Each search starts at the previous hit, so the sections must appear in the listed order. A
  // missing one leaves the position unchanged, so it is reported alone instead of failing those
  // after it.
  size_t last = 0;
  for (const char* sec :
       {"debug-mode: false", "===== Dienste (systemctl is-active) =====",
        "===== HAProxy Config-Check (haproxy -c) =====", "backend-Blöcke in der Config: 2",
        "===== HAProxy show stat (Socket) =====", "FEHLER beim Lesen des Sockets",
        "(Kein Socket-Zugriff => keine Server-Zeilen => Hosts bleiben auf WAITING)",
        "===== Backend-Status (wie /api/backends/status) =====",
        "{\n  \"backends\": null,\n  \"count\": 0\n}",
        "===== haproxy.cfg =====", "===== App-Log (letzte ~2 MiB) ====="}) {
    size_t at = f.find(sec, last);
    EXPECT_NE(at, std::string::npos) << sec;
    if (at != std::string::npos) last = at;
  }
  for (const char* secret : {"s3cret", "geheimhash", "klartext1"})
    EXPECT_EQ(f.find(secret), std::string::npos) << secret;
  // Only the secret itself is removed. The directive and the user name stay, so the config in the
  // file remains readable for diagnosis.
  EXPECT_THAT(f, HasSubstr("stats auth admin:"));
  EXPECT_THAT(f, HasSubstr("user anna password "));
}

TEST(SystemStatus, PackagesAndUnits) {
  // Four package lines give two upgrades. newpkg has no installed version in square brackets, so
  // it is a new installation and not counted, and the Conf line would only repeat openssl. curl
  // shows that a trailing "[]" does no harm.
  auto ups = parseAptSimulation(
      "Reading package lists...\n"
      "Inst openssl [3.0.11-1] (3.0.13-1 Debian-Security:12/stable-security [amd64])\n"
      "Inst newpkg (1.0 Debian:12/stable [amd64])\n"
      "Inst curl [7.88.1-10] (7.88.1-10+deb12u5 Debian:12.5/stable [amd64]) []\n"
      "Conf openssl (3.0.13-1 Debian-Security:12/stable-security [amd64])\n");
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].name, "openssl");
  EXPECT_EQ(ups[0].from, "3.0.11-1");
  EXPECT_EQ(ups[0].to, "3.0.13-1");
  EXPECT_TRUE(ups[0].security);
  EXPECT_FALSE(ups[1].security);
  auto now = clock::Now();
  // The limit is inclusive: 47 hours is still fresh, 48 is stale. Without an index time the age is
  // -1 and counts as stale. Passing in the same "now" keeps the hours exact.
  EXPECT_EQ(aptIndexAgeFrom(now - std::chrono::hours(47), now), std::pair(47, false));
  EXPECT_EQ(aptIndexAgeFrom(now - std::chrono::hours(48), now), std::pair(48, true));
  EXPECT_EQ(aptIndexAgeFrom(std::nullopt, now), std::pair(-1, true));

  const std::vector<std::string> units = {"haproxy", "dodi-ve", "crowdsec", "fail2ban", "nftables"};
  // The blocks carry no unit names, so they are matched to the units by position, separated by
  // blank lines. Four blocks for five units leave nftables without one.
  auto st = classifyUnits(
      "LoadState=loaded\nActiveState=active\nSubState=running\nUnitFileState=enabled\n\n"
      "LoadState=masked\nActiveState=inactive\nSubState=dead\nUnitFileState=masked\n\n"
      "LoadState=loaded\nActiveState=inactive\nSubState=dead\nUnitFileState=disabled\n\n"
      "LoadState=loaded\nActiveState=inactive\nSubState=dead\nUnitFileState=enabled\n",
      units);
  ASSERT_EQ(st.size(), 5u);
  EXPECT_EQ(st[0].state, "running");
  EXPECT_EQ(st[0].detail, "active (running)");
  // A masked unit is reported as missing, although systemd returned a full block for it.
  EXPECT_EQ(st[1].state, "missing");
  EXPECT_EQ(st[1].detail, "nicht installiert");
  // Both this unit and the next are inactive (dead). UnitFileState alone decides between
  // "disabled" and "stopped".
  EXPECT_EQ(st[2].state, "disabled");
  EXPECT_EQ(st[2].detail, "inactive (dead), deaktiviert");
  EXPECT_EQ(st[3].state, "stopped");
  EXPECT_EQ(st[4].state, "missing");  // no block
  // This block has no UnitFileState line; ActiveState is enough to report the failure.
  auto failed = classifyUnits("LoadState=loaded\nActiveState=failed\nSubState=failed\n", {"x"});
  EXPECT_EQ(failed[0].state, "failed");
}

TEST_F(SystemTest, StatusEndpointsWithStandIns) {
  std::string bin = tmp / "bin";
  std::filesystem::create_directories(bin);
  std::string log = tmp / "calls";
  testutil::WriteFile(bin + "/systemctl",
                      "#!/bin/sh\necho \"$*\" >> '" + log +
                          "'\n"
                          "printf 'LoadState=loaded\\nActiveState=active\\nSubState=running\\n"
                          "UnitFileState=enabled\\n'\n");
  testutil::WriteFile(bin + "/apt-get",
                      "#!/bin/sh\necho \"apt $* LC_ALL=$LC_ALL DEBIAN_FRONTEND=$DEBIAN_FRONTEND\" "
                      ">> '" +
                          log +
                          "'\n"
                          "echo 'Inst haproxy [2.6.12-1] (2.6.12-1+deb12u2 "
                          "Debian-Security:12/stable-security [amd64])'\n");
  ::chmod((bin + "/systemctl").c_str(), 0755);
  ::chmod((bin + "/apt-get").c_str(), 0755);
  exec::SetBinary("systemctl", bin + "/systemctl");
  exec::SetBinary("apt-get", bin + "/apt-get");
  // A host whose init is systemd.
  std::filesystem::create_directories(paths::Get().systemd_run_dir);
  Response w = Call(handleServicesJSON, "GET", "/api/services");
  auto v = nlohmann::json::parse(w.body);
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[0]["name"], "haproxy");
  EXPECT_EQ(v[0]["state"], "running");
  EXPECT_EQ(v[1]["state"], "missing");  // one block for five units
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  Call(handleServicesJSON, "GET", "/api/services");
  w = Call(handleSystemUpdates, "GET", "/api/system/updates");
  v = nlohmann::json::parse(w.body);
  EXPECT_EQ(v["total"], 1);
  EXPECT_EQ(v["security_count"], 1);
  EXPECT_EQ(v["watched"][0]["name"], "haproxy");
  EXPECT_EQ(v["index_age_hours"], -1);
  EXPECT_EQ(v["index_stale"], true);
  Call(handleSystemUpdates, "GET", "/api/system/updates");
  std::string calls = testutil::ReadFile(log);
  // Each endpoint was called twice, but the log holds two lines: one systemctl run and one apt-get
  // run. The second calls were answered from the caches.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 2) << calls;
  EXPECT_THAT(calls, HasSubstr("show --property=LoadState --property=ActiveState "
                               "--property=SubState --property=UnitFileState --no-pager haproxy "
                               "dodi-ve crowdsec fail2ban nftables"));
  EXPECT_THAT(calls, HasSubstr("apt -s dist-upgrade LC_ALL=C DEBIAN_FRONTEND=noninteractive"));
  exec::SetBinary("systemctl", tmp / "missing");
  exec::SetBinary("apt-get", tmp / "missing");
  // The caches belong to the server, so a new one has to run the commands again and meets the
  // missing binaries. The old server could still answer from its cache.
  auto fresh = Server::New({.db = db.get()});
  v = nlohmann::json::parse([&] {
    Response r2;
    Request q;
    handleServicesJSON(*fresh, q, r2);
    return r2.body;
  }());
  EXPECT_EQ(v[0]["state"], "unknown");
  EXPECT_EQ(v[0]["detail"], "nicht abfragbar");
  Response r3;
  Request q3;
  handleSystemUpdates(*fresh, q3, r3);
  EXPECT_THAT(r3.body, HasSubstr("\"error\":\"apt nicht abfragbar: "));
  fresh->Stop();
  // Without systemd as init no unit is asked: each one is unknown for that reason, none is
  // called missing.
  std::filesystem::remove(paths::Get().systemd_run_dir);
  exec::SetBinary("systemctl", bin + "/systemctl");
  auto bare = Server::New({.db = db.get()});
  Response r4;
  Request q4;
  handleServicesJSON(*bare, q4, r4);
  v = nlohmann::json::parse(r4.body);
  ASSERT_EQ(v.size(), 5u);
  for (const auto& u : v) {
    EXPECT_EQ(u["state"], "unknown") << u;
    EXPECT_EQ(u["detail"], "kein systemd") << u;
  }
  calls = testutil::ReadFile(log);
  // The total is still the 2 from before: a further systemctl run would have added a third line.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 2) << "systemctl was not run: " << calls;
  bare->Stop();
  exec::SetBinary("systemctl", "");
  exec::SetBinary("apt-get", "");
}

TEST(SystemTools, InputRules) {
  // Input is trimmed before the check, so " -v" is refused like "-c"; a leading dash could be read
  // as an option by a command. One pair of brackets is removed and the inside is checked again:
  // "[-x]" is refused, while "[[::1]]" keeps its inner pair.
  struct {
    std::string in, out;
  } hosts[] = {{"example.org", "example.org"},
               {" 127.0.0.1 ", "127.0.0.1"},
               {"-c", ""},
               {" -v", ""},
               {"a;b", ""},
               {"a b", ""},
               {"[::1]", "::1"},
               {"[-x]", ""},
               {"bücher.de", ""},
               {"::1", "::1"},
               {"", ""},
               {"[[::1]]", "[::1]"}};
  for (const auto& h : hosts) EXPECT_EQ(safeHost(h.in), h.out) << h.in;
  // An IPv6 address needs brackets, or its own colons could not be told from the one before the
  // port.
  EXPECT_EQ(dialAddress("::1", "443"), "[::1]:443");
  EXPECT_EQ(dialAddress("a.test", "80"), "a.test:80");
  EXPECT_EQ(safeURL(" https://x/ "), "https://x/");
  // The scheme is compared case-sensitively, so even an upper-case HTTP is refused.
  EXPECT_EQ(safeURL("HTTP://x/"), "");
  EXPECT_EQ(safeURL("ftp://x/"), "");
  // Units change at 1024: 1023 stays in bytes, 1536 / 1024 gives 1.5 KB, and 1024 * 1024 is the
  // first value shown in MB.
  EXPECT_EQ(fmtSize(1023), "1023 B");
  EXPECT_EQ(fmtSize(1536), "1.5 KB");
  EXPECT_EQ(fmtSize(1048576), "1.0 MB");
  EXPECT_EQ(tlsVersionName(0x0304), "TLS 1.3");
  // A version number without a known name is shown as hex instead of being dropped.
  EXPECT_EQ(tlsVersionName(0x7f1c), "0x7f1c");
  EXPECT_TRUE(isGlobalUnicast("8.8.8.8"));
  for (const char* ip :
       {"127.0.0.1", "10.1.2.3", "172.16.0.1", "192.168.1.1", "169.254.1.1", "224.0.0.1", "0.0.0.0",
        "100.64.0.1", "::1", "fe80::1", "fc00::1", "ff02::1", "::", "::ffff:10.0.0.1"})
    EXPECT_FALSE(isGlobalUnicast(ip)) << ip;
  EXPECT_TRUE(isGlobalUnicast("2001:4860::8888"));
}

}  // namespace
}  // namespace dodive::api::testing
