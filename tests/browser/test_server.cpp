// A web server for the browser tests: the real web application object on a temporary
// database, on a free loopback port. Prints "LISTENING <port>" and serves until standard
// input closes.
//
//   pages_test_server DIR ready   an administrator "admin" (password "admin-pass-1"), wizard done
//   pages_test_server DIR fresh   the same administrator on a new installation (wizard open)
//   pages_test_server DIR monitor as ready, with a running metrics collector (HAProxy not
//                                 reachable: the samples carry only the host figures), one
//                                 published host
//   pages_test_server DIR alerts  as ready, with a viewer "vera" (password "viewer-pass-1")
//                                 and one alert event; the alert evaluator is attached
//   pages_test_server DIR system  as alerts, with stand-ins for the privileged network tool
//                                 (records its calls in DIR/netcfg.argv, lists DIR/pending),
//                                 timedatectl (its zone: DIR/timezone, else Europe/Berlin),
//                                 chronyc and ip, and two zone files
//   pages_test_server DIR health  as monitor, with a health report judging 20 server errors
//                                 on a path holding "</script>" and 300 handshake failures,
//                                 and the live log following DIR/haproxy-requests.log
//   pages_test_server DIR security as ready, with two hosts, an active ban, blocklist hits and
//                                 the CrowdSec setup tool and unit in place (stand-ins under DIR)
//   pages_test_server DIR diag    as ready, with the log ring attached, stand-ins for systemctl
//                                 (records its calls in DIR/systemctl.argv) and apt-get, and
//                                 no public-address service (the port test falls back to the
//                                 host's own address); run inside a private network namespace
//   pages_test_server DIR persons as ready, with the log collector following
//                                 DIR/haproxy-devices.log into the device rate and sighting
//                                 trackers (the live columns of the person monitor)
//   pages_test_server DIR update  as ready, with self-update on: the release source is
//                                 UPDATE_SERVER_URL, sudo, systemctl and the update tool are
//                                 stand-ins under DIR (the activation writes DIR/restart-requested,
//                                 the test then restarts this server on the same DIR); the commit
//                                 is PAGES_TEST_COMMIT and the port PAGES_TEST_PORT when set
//
// Certificate export keeps its store, authorized_keys and log under DIR.
//
// HAProxy is a stand-in that accepts every deploy: the pages are under test here, the real
// deploy is covered by the integration tests in their own network namespace.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "acme/acme.h"
#include "acme/dns.h"
#include "alert/evaluator.h"
#include "api/account/account.h"
#include "api/apply.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/server.h"
#include "api/system/system.h"
#include "auth/auth.h"
#include "blocklist/blocklist.h"
#include "certexport/authkeys.h"
#include "crowdsec/client.h"
#include "download/download.h"
#include "exec/exec.h"
#include "geoip/geoip.h"
#include "geoip/import.h"
#include "haproxy/manager.h"
#include "health/engine.h"
#include "http/listener.h"
#include "log/log.h"
#include "monitor/ban_manager.h"
#include "monitor/collector.h"
#include "monitor/device_trackers.h"
#include "monitor/error_trackers.h"
#include "monitor/hub.h"
#include "monitor/log_collector.h"
#include "monitor/loghub.h"
#include "paths/paths.h"
#include "safe/safe.h"
#include "store/alerts.h"
#include "store/bans.h"
#include "store/blocklist.h"
#include "store/db.h"
#include "store/persons.h"
#include "store/proxy_hosts.h"
#include "store/secretkey.h"
#include "store/settings.h"
#include "store/users.h"

using namespace dodive;

namespace {

void ToolScript(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return;
  std::fputs(("#!/bin/sh\n" + body).c_str(), f);
  std::fclose(f);
  ::chmod(path.c_str(), 0755);
}

void Write(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return;
  std::fputs(body.c_str(), f);
  std::fclose(f);
}

// The privileged side of the update: sudo and systemctl that run the tool stand-in, which
// appends to the protocol and writes the phases as the real tool does.
void InstallUpdateStandIns(const std::string& dir) {
  const auto& p = paths::Get();
  const std::string d = p.data_dir;
  std::filesystem::create_directories(d);
  if (const char* url = std::getenv("UPDATE_SERVER_URL"))
    Write(p.update_server_file, std::string(url) + "\n");
  ToolScript(dir + "/bin/sudo",
             "[ \"$1\" = -n ] && shift\n"
             "if [ \"$1\" = systemctl ]; then shift; exec " +
                 dir +
                 "/bin/systemctl \"$@\"; fi\n"
                 "exec \"$@\"\n");
  ToolScript(dir + "/bin/systemctl",
             "case \"$3\" in\n"
             "  dodi-ve-update.service) " +
                 p.tool_update +
                 " build </dev/null >/dev/null 2>&1 & ;;\n"
                 "  dodi-ve-activate.service) " +
                 p.tool_update +
                 " activate </dev/null >/dev/null 2>&1 & ;;\n"
                 "esac\nexit 0\n");
  // Like the real tool, the state file is replaced whole: the page polls it while the tool
  // writes, and a half-written file would read as "idle" and end the page's watch.
  ToolScript(
      p.tool_update,
      "case \"$1\" in\n"
      "  preflight) if [ -f " +
          p.release_key +
          " ]; then echo '{\"ready\":true,\"releaseKey\":true,\"releaseOk\":true,"
          "\"method\":\"download\"}'; else echo '{\"ready\":false,\"releaseKey\":false,"
          "\"releaseOk\":true,\"method\":\"download\"}'; fi ;;\n"
          "  build) echo '[build] Lade Release …' >> " +
          d +
          "/last-update.log; sleep 1\n"
          "    echo '[build] Signatur gültig, Prüfsumme OK' >> " +
          d +
          "/last-update.log\n"
          "    printf '{\"phase\":\"built\",\"version\":\"v2\",\"commit\":\"bbbbbbbb\"}' > " +
          d + "/.update-state.tmp && mv " + d + "/.update-state.tmp " + d +
          "/update-state.json ;;\n"
          "  activate) echo '[activate] Wiederherstellungspunkt geprüft, Neustart …' >> " +
          d +
          "/last-update.log\n"
          "    touch " +
          dir +
          "/restart-requested ;;\n"
          "esac\n");
  Write(dir + "/etc/systemd/system/dodi-ve-update.service", "[Unit]\n");
  Write(dir + "/etc/systemd/system/dodi-ve-activate.service", "[Unit]\n");
  exec::SetBinary("sudo", dir + "/bin/sudo");
  exec::SetBinary("systemctl", dir + "/bin/systemctl");
  exec::SetAssumeRoot(false);
}

// Runtime ban entries are accepted and forgotten.
class AcceptingBans final : public monitor::BanEnforcer {
 public:
  Status BanIP(std::string_view) override { return Ok(); }
  Status UnbanIP(std::string_view) override { return Ok(); }
  Result<bool> Holds(std::string_view) override { return false; }
  Result<std::vector<std::string>> Entries() override { return std::vector<std::string>{}; }
  Status WriteBanList(const std::vector<std::string>&) override { return Ok(); }
};

class AcceptingHAProxy final : public api::HAProxyControl {
 public:
  explicit AcceptingHAProxy(std::string cfg) : cfg_(std::move(cfg)) {}
  Status SyncConfig(const std::vector<store::ProxyHost>&, const store::PerfSettings&,
                    const std::vector<api::Revocation>&, api::DeployResult&) override {
    return Ok();
  }
  Result<std::string> GenerateConfig(const std::vector<store::ProxyHost>& hosts,
                                     const store::PerfSettings&) override {
    std::string s = "global\n";
    for (const auto& h : hosts) s += "backend " + h.Name + "\n";
    return s;
  }
  std::string ConfigPath() const override { return cfg_; }
  Status ValidateFile(const std::string&) override { return Ok(); }
  Status Reload() override { return Ok(); }

 private:
  std::string cfg_;
};

}  // namespace

// A stand-in script at `path`.
void Script(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return;
  std::fputs(("#!/bin/sh\n" + body).c_str(), f);
  std::fclose(f);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The host tools of the system pages: the privileged network tool, timedatectl, chronyc, ip.
void SystemStandIns(const std::string& dir) {
  const auto& p = paths::Get();
  Script(p.tool_netcfg,
         "echo \"$*\" >> '" + dir +
             "/netcfg.argv'\n"
             "case \"$1\" in\n"
             "  status) echo '{\"ipv6\":\"on\",\"dns\":\"192.0.2.53,192.0.2.54\"}';;\n"
             "  iface-pending) cat '" +
             dir +
             "/pending' 2>/dev/null || echo '[]';;\n"
             "esac\n");
  Script(dir + "/bin/timedatectl",
         "case \"$1\" in\n"
         "  show) printf 'Timezone=%s\\nNTP=yes\\nNTPSynchronized=yes\\n' \"$(cat '" +
             dir +
             "/timezone' 2>/dev/null || echo Europe/Berlin)\";;\n"
             "  list-timezones) printf 'Europe/Berlin\\nEurope/Paris\\nbad..zone\\nUTC\\n';;\n"
             "  *) exit 1;;\n"
             "esac\n");
  Script(dir + "/bin/chronyc",
         "printf 'Reference ID    : 7F000001 (127.0.0.1)\\n"
         "System time     : 0.001500000 seconds fast of NTP time\\n'\n");
  Script(dir + "/bin/ip",
         "cat <<'EOF'\n"
         "[{\"ifname\":\"lo\",\"operstate\":\"UNKNOWN\",\"address\":\"00:00:00:00:00:00\","
         "\"addr_info\":[{\"family\":\"inet\",\"local\":\"127.0.0.1\",\"prefixlen\":8}]},"
         "{\"ifname\":\"eth7\",\"operstate\":\"UP\",\"address\":\"02:00:00:00:00:07\","
         "\"addr_info\":[{\"family\":\"inet\",\"local\":\"192.168.0.10\",\"prefixlen\":24}]},"
         "{\"ifname\":\"ens18\",\"operstate\":\"DOWN\",\"address\":\"02:00:00:00:00:18\","
         "\"addr_info\":[]},"
         "{\"ifname\":\"wg0\",\"operstate\":\"UP\",\"addr_info\":[]},"
         "{\"ifname\":\"docker0\",\"operstate\":\"UP\",\"addr_info\":[]}]\n"
         "EOF\n");
  exec::SetBinary("timedatectl", dir + "/bin/timedatectl");
  exec::SetBinary("chronyc", dir + "/bin/chronyc");
  exec::SetBinary("ip", dir + "/bin/ip");
  std::filesystem::create_directories(p.zoneinfo_dir + "/Europe");
  for (const char* z : {"/Europe/Berlin", "/Europe/Paris"}) {
    FILE* f = std::fopen((p.zoneinfo_dir + z).c_str(), "w");
    if (f) std::fclose(f);
  }
}

// The host commands of the diagnostics pages: systemctl with five units in five states (one
// detail holding markup) and apt-get with one security update of a watched package.
void DiagStandIns(const std::string& dir) {
  Script(dir + "/bin/systemctl",
         "echo \"$*\" >> '" + dir +
             "/systemctl.argv'\n"
             "if [ \"$1\" = is-active ]; then echo active; exit 0; fi\n"
             "cat <<'EOF'\n"
             "LoadState=loaded\nActiveState=active\nSubState=running\nUnitFileState=enabled\n\n"
             "LoadState=loaded\nActiveState=active\nSubState=<img src=x onerror=alert(1)>\n"
             "UnitFileState=enabled\n\n"
             "LoadState=not-found\nActiveState=inactive\nSubState=dead\n\n"
             "LoadState=loaded\nActiveState=inactive\nSubState=dead\nUnitFileState=disabled\n\n"
             "LoadState=loaded\nActiveState=failed\nSubState=failed\nUnitFileState=enabled\n"
             "EOF\n");
  Script(dir + "/bin/apt-get",
         "echo 'Inst openssl [3.0.11-1] (3.0.13-1 Debian-Security:12/stable-security [amd64])'\n"
         "echo 'Inst curl [7.88.1-10] (7.88.1-10+deb12u5 Debian:12.5/stable [amd64])'\n");
  exec::SetBinary("systemctl", dir + "/bin/systemctl");
  exec::SetBinary("apt-get", dir + "/bin/apt-get");
  // A host whose init is systemd: its units are asked.
  std::filesystem::create_directories(paths::Get().systemd_run_dir);
  api::SetExternalIPServices({}, "");
  api::LogWriter();
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pages_test_server DIR ready|fresh\n";
    return 2;
  }
  std::string dir = argv[1];
  std::string mode = argv[2];
  // Every fixed host location (HAProxy's ACL files ...) lies under the test folder.
  paths::Set(paths::Paths::UnderRoot(dir));
  std::filesystem::create_directories(paths::Get().haproxy_dir);
  // The public DNS pre-check asks the name server on loopback named by DODIVE_TEST_DNS
  // ("ip:port") in place of the public resolvers; without one its lookups are refused at once
  // and come back "unchecked". The host's own resolver reads the test folder's resolver
  // configuration, which is missing: c-ares then asks loopback's port 53.
  const char* dns = std::getenv("DODIVE_TEST_DNS");
  std::string dnsAddr = dns && *dns ? dns : "127.0.0.1:9";
  acme::SetPublicResolvers({{"A", dnsAddr}, {"B", dnsAddr}, {"C", dnsAddr}});
  auto db = store::DB::Open(dir + "/dodive.db");
  if (!db) {
    std::cerr << "open db: " << db.error().message << "\n";
    return 1;
  }
  auto hash = auth::HashPassword("admin-pass-1");
  store::User admin;
  admin.Username = "admin";
  admin.Email = "admin@localhost";
  admin.PasswordHash = *hash;
  admin.Role = "admin";
  bool restarted =
      mode == "update" && store::GetUserByUsername(**db, "admin").value_or(std::nullopt);
  if (restarted) {
    // The same installation after the update tool restarted the service.
  } else if (auto st = store::CreateUser(**db, admin); !st) {
    std::cerr << "create admin: " << st.error().message << "\n";
    return 1;
  }
  if (mode == "system") SystemStandIns(dir);
  if (mode == "diag") DiagStandIns(dir);
  if (mode == "alerts" || mode == "enduser" || mode == "system") {
    store::User vera;
    vera.Username = "vera";
    vera.Email = "vera@localhost";
    vera.PasswordHash = *auth::HashPassword("viewer-pass-1");
    vera.Role = "viewer";
    (void)store::CreateUser(**db, vera);
    store::AlertEvent e;
    e.RuleKey = "backend_down:be_shop";
    e.Kind = "firing";
    e.Severity = "critical";
    e.Title = "Backend \"shop\" ist DOWN";
    e.Body = "Alle 1 Server des Backends \"shop\" sind nicht erreichbar (0/1 UP).";
    (void)store::InsertAlertEvent(**db, e);
  }
  if (mode == "enduser") {
    // Sealed values as in production (the box of "secret.key").
    if (auto box = store::LoadSecretBox(**db, dir + "/secret.key")) (*db)->SetSecret(*box);
    // The owner of the devices the test issues (person id 1).
    store::Person p;
    p.DisplayName = "Erika Muster";
    p.Mail = "erika@example.org";
    (void)store::CreatePerson(**db, p);
  }
  if ((mode == "update" && !restarted) || mode == "persons") {
    store::User vera;
    vera.Username = "vera";
    vera.Email = "vera@localhost";
    vera.PasswordHash = *auth::HashPassword("viewer-pass-1");
    vera.Role = "viewer";
    (void)store::CreateUser(**db, vera);
  }
  if (mode == "update") InstallUpdateStandIns(dir);
  if (mode == "security") {
    for (auto [name, host] : {std::pair{"shop", "shop.test"}, std::pair{"blog", "blog.test"}}) {
      store::ProxyHost h;
      h.Name = name;
      h.Hostnames = {host};
      h.ListenPort = 8081;  // a port the form takes (80 is the redirect's)
      (void)store::CreateProxyHost(**db, h);
    }
    (void)store::AddBan(**db, "198.51.100.7", "zu viele 404", "auto", std::nullopt);
    store::BanEvent ev;
    ev.IP = "198.51.100.7";
    ev.TopHost = "shop.test";
    (void)store::AddBanEvent(**db, ev);
    auto now = clock::Now();
    (void)store::InsertBlocklistHits(**db, {{"203.0.113.5", "spamhaus", "blog.test", 1, true, now},
                                            {"<img src=x onerror=alert(1)>", "feed", "", 1, true,
                                             now - std::chrono::minutes(1)}});
    ToolScript(paths::Get().tool_crowdsec, "echo '{}'\n");
    Write(dir + "/etc/systemd/system/dodi-ve-crowdsec-setup.service", "[Unit]\n");
  }
  if (mode == "ready" || mode == "monitor" || mode == "alerts" || mode == "enduser" ||
      mode == "system" || mode == "health" || mode == "update" || mode == "security" ||
      mode == "diag" || mode == "persons") {
    (void)store::SetOnboardingPwChanged(**db, true);
    (void)store::SetOnboardingDone(**db, true);
  }
  (void)auth::DummyHash();
  if (auto st = api::parseTemplates(); !st) {
    std::cerr << "FATAL: parse templates: " << st.error().message << "\n";
    return 1;
  }
  api::setAssetVersion("dev");
  api::Server::Options o;
  o.db = db->get();
  if (mode == "update") {
    const char* commit = std::getenv("PAGES_TEST_COMMIT");
    o.version = "1.0.0";
    o.commit = commit ? commit : "aaaaaaaa11111111";
    o.allowSelfUpdate = true;
  }
  auto srv = api::Server::New(std::move(o));
  if (mode == "update") srv->StartUpdatePoller(std::chrono::minutes(30));
  AcceptingHAProxy haproxy(dir + "/haproxy.cfg");
  srv->SetHAProxy(&haproxy);
  AcceptingBans ban_enforcer;
  monitor::BanManager bans(**db, ban_enforcer, {});
  srv->SetBanManager(&bans);
  // Certificate export on the test folder; the authorized_keys folder exists, so changes sync.
  srv->SetCertExport(
      certexport::OpenService(dir + "/certexport/grants.json", "/usr/local/bin/dodi-ve",
                              dir + "/certexport/authorized_keys", dir + "/cert-export.log"));
  srv->SetStaticFiles(api::EmbeddedStaticFiles());
  // A small country dataset in the data folder, and the feeds; feed downloads go to a closed
  // loopback port (never to the Internet), so they fail with a connection error.
  std::filesystem::create_directories(dir + "/geoip");
  (void)geoip::writeCompactGzip(geoip::DatasetPath(dir), clock::FromUTC(2026, 12, 1),
                                {"DE 192.0.2.0/24", "FR 198.51.100.0/24"});
  auto geo = geoip::DB::Open(dir).db;
  auto feeds = blocklist::DB::Open(dir);
  std::vector<std::string> closed;
  for (const auto& f : blocklist::Catalogue()) {
    std::string host = f.URL.substr(8, f.URL.find('/', 8) - 8);
    closed.push_back(host + ":443:127.0.0.1:1");
  }
  // The registries' feeds of the GeoIP refresh too: the refresh fails at once, as without
  // outside network.
  for (const auto& r : geoip::Registries()) {
    std::string url(r.url);
    closed.push_back(url.substr(8, url.find('/', 8) - 8) + ":443:127.0.0.1:1");
  }
  download::SetConnectTo(closed);
  srv->SetGeoIP(geo.get());
  // Let's Encrypt requests, when the suite asks for them: it points the process's HTTPS proxy
  // at a closed loopback port, so every request to a CA fails as without outside network.
  if (const char* a = std::getenv("DODIVE_TEST_ACME"); a && *a) {
    // Kept until the process ends: background issuance tasks may outlive the server.
    srv->SetACME(new acme::Manager(paths::Get().haproxy_certs_dir, "18888"));
  }
  srv->SetBlocklist(feeds.get());
  // The CrowdSec client of the CrowdSec page; the test points it at a closed loopback port.
  crowdsec::Client crowdsec_client(std::chrono::seconds(2));
  if (mode == "security") srv->SetCrowdSec(&crowdsec_client);
  api::InitOnboarding(*srv);
  // The live metrics of the monitoring pages: a collector whose HAProxy socket does not exist.
  monitor::Hub hub;
  haproxy::Manager mgr(dir + "/haproxy.cfg", dir + "/no-haproxy.sock");
  monitor::Collector collector(
      &mgr, db->get(), &hub,
      monitor::MakeCadence(std::chrono::milliseconds(500), std::chrono::milliseconds(500)));
  // The health report and the live log.
  monitor::ErrorTracker errors;
  monitor::HandshakeTracker handshakes;
  monitor::LogHub log_hub;
  monitor::LogTailer::Options to;
  to.candidates = {dir + "/haproxy-requests.log"};
  monitor::LogTailer tailer(&log_hub, to);
  log_hub.SetLifecycle([&tailer] { tailer.Start(); }, [&tailer] { tailer.Stop(); });
  health::Sources hs;
  hs.Errors = [&errors](clock::TimePoint t) { return errors.Snapshot(t); };
  hs.Handshakes = [&handshakes](clock::TimePoint t) { return handshakes.Snapshot(t); };
  hs.JournalDir = dir + "/no-journal";
  health::Engine engine(hs, health::DefaultConfig());
  if (mode == "health") {
    auto now = clock::Now();
    for (int i = 0; i < 20; ++i)
      errors.Record("be_http_shop", "10.0.0.1", "GET /fail/</script><svg/onload=alert(1)>", 502,
                    false, now);
    for (int i = 0; i < 300; ++i) handshakes.Record("127.0.0.1", "all-443", now);
    std::ofstream(dir + "/haproxy-requests.log").flush();
    srv->SetErrorTracker(&errors);
    srv->SetHandshakeTracker(&handshakes);
    srv->SetLogHub(&log_hub);
    srv->SetHealthEngine(&engine);
    engine.Start();
  }
  if (mode == "monitor" || mode == "health") {
    store::ProxyHost h;
    h.Name = "Shop <b>\"x\"</b>";
    h.Hostnames = {"shop.test"};
    h.ListenPort = 8081;  // a port the form takes (80 is the redirect's)
    (void)store::CreateProxyHost(**db, h);
    srv->SetMonitoring(&collector, &hub);
    collector.Start();
  }
  // Device traffic from HAProxy's request log, as the appliance follows it.
  monitor::RateTracker rates;
  monitor::DeviceSeenTracker seen(db->get());
  monitor::LogCollector::Options lco;
  lco.candidates = {dir + "/haproxy-devices.log"};
  lco.readTick = std::chrono::milliseconds(200);
  lco.idleWait = std::chrono::milliseconds(500);
  monitor::LogCollector devlog(nullptr, nullptr, lco);
  if (mode == "persons") {
    // The host that serves the persons' mailboxes (mail profiles name it).
    store::ProxyHost mh;
    mh.Name = "Exchange";
    mh.Hostnames = {" ", "mail.test"};
    (void)store::CreateProxyHost(**db, mh);
    std::ofstream(dir + "/haproxy-devices.log").flush();
    devlog.SetRateTracker(&rates);
    devlog.SetDeviceSeenTracker(&seen);
    srv->SetRateTracker(&rates);
    srv->SetDeviceSeenTracker(&seen);
    devlog.Start();
  }
  alert::Evaluator alerts(**db, {});
  srv->SetAlertEvaluator(&alerts);
  api::Handler h = srv->BuildHandler();
  api::ListenerOptions lo;
  const char* port = std::getenv("PAGES_TEST_PORT");
  lo.addr = std::string("127.0.0.1:") + (port ? port : "0");
  lo.tempDir = dir;
  lo.beforeBody = srv->BeforeBodyHandler();
  api::HttpServer http(h, lo);
  if (auto st = http.Listen(); !st) {
    std::cerr << "listen: " << st.error().message << "\n";
    return 1;
  }
  http.Start();
  std::cout << "LISTENING " << http.Port() << std::endl;
  // Serve until the test closes our standard input.
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  http.Shutdown();
  devlog.Stop();
  collector.Stop();
  engine.Stop();
  tailer.Stop();
  srv->Stop();
  safe::WaitAll(std::chrono::seconds(3));
  return 0;
}
