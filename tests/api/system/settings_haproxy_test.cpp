// The system settings against a real HAProxy in a private network namespace: the administration
// domain served on 443 under its own name to allowed networks only, performance values in the
// file HAProxy reloaded, and the values HAProxy 2.6 itself refuses.
#include <algorithm>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "acme/acme.h"
#include "acme/pebble.h"

#include "api/account/account.h"
#include "api/client.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/system/system.h"
#include "auth/auth.h"
#include "exec/exec.h"
#include "haproxy/validate.h"
#include "http/http.h"
#include "http/listener.h"
#include "pki/bundle.h"
#include "store/certificates.h"
#include "store/db.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"
#include "store/users.h"
#include "testutil/haproxy_layout.h"
#include "testutil/live_web.h"
#include "testutil/loopback_server.h"
#include "testutil/shop_host.h"

namespace dodive::api::testing {
namespace {

using apitest::Reply;

std::string RunCmd(const std::vector<std::string>& argv) {
  auto r = exec::Run(argv, {.timeout = std::chrono::seconds(20)});
  return r ? r->Combined() : r.error().message;
}

class SystemLive : public testutil::LiveWebTest {
 protected:
  void SetUp() override {
    LiveWebTest::SetUp();
    if (HasFatalFailure()) return;
    port_ = std::to_string(web_.Port());
    web_.srv->SetAdminBackend("127.0.0.1", "127.0.0.1:" + port_, false);
  }
  // The HTTP status of the login page under the administration name on 443.
  std::string Curl443(const std::string& from) {
    return RunCmd({"curl", "-ks", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                   "--interface", from, "--resolve", "admin.test:443:127.0.0.1",
                   "https://admin.test/login"});
  }

  std::string port_;
};

TEST_F(SystemLive, AdminDomainServedToAllowedNetworksOnly) {
  Reply r = PostForm("/settings/admin-domain",
                     "admin_hostname=admin.test&admin_cert_mode=self-signed"
                     "&admin_allowed_cidrs=127.0.0.2%2F32");
  ASSERT_EQ(r.Header("Location"),
            "/settings?success=Admin-Domain+aktiviert+mit+selbstsigniertem+Zertifikat.");
  std::string cfg = testutil::ReadFile(paths::Get().haproxy_cfg);
  EXPECT_NE(cfg.find("admin.test"), std::string::npos);
  EXPECT_EQ(Curl443("127.0.0.2"), "200");
  EXPECT_NE(Curl443("127.0.0.1"), "200");
  std::string body = RunCmd({"curl", "-ks", "--interface", "127.0.0.2", "--resolve",
                             "admin.test:443:127.0.0.1", "https://admin.test/login"});
  EXPECT_NE(body.find("name=\"password\""), std::string::npos) << body.substr(0, 300);

  // The settings page shows the route and both ways in.
  Reply page = apitest::Get(web_.base + "/settings", {web_.admin.cookie});
  EXPECT_NE(page.body.find("Route auf 443 aktiv für <strong>admin.test</strong>"),
            std::string::npos);
  EXPECT_NE(page.body.find("https://admin.test/"), std::string::npos);

  r = PostForm("/settings/admin-domain/disable", "");
  EXPECT_EQ(r.Header("Location"), "/settings?success=Admin-Domain+deaktiviert");
  EXPECT_EQ(testutil::ReadFile(paths::Get().haproxy_cfg).find("admin.test"), std::string::npos);
  EXPECT_NE(Curl443("127.0.0.2"), "200");
  EXPECT_TRUE(std::filesystem::exists(paths::Get().haproxy_certs_dir + "/admin.test.pem"));
}

// A new self-signed certificate for the administration domain while HAProxy cannot take the
// configuration over (another program holds a port a stored host listens on): HAProxy goes on
// serving the earlier certificate, and file, record and settings stay as they were; the page
// says why. Once the fault is gone the same save puts the new one in force.
TEST_F(SystemLive, AdminDomainCertificateKeptWhileHAProxyRefuses) {
  const std::string form = "admin_hostname=admin.test&admin_cert_mode=self-signed";
  ASSERT_EQ(PostForm("/settings/admin-domain", form + "&admin_allowed_cidrs=").Header("Location"),
            "/settings?success=Admin-Domain+aktiviert+mit+selbstsigniertem+Zertifikat.");
  const std::string path = paths::Get().haproxy_certs_dir + "/admin.test.pem";
  auto fingerprint = [](const std::string& pem) {
    auto r = exec::Run({"openssl", "x509", "-noout", "-fingerprint", "-sha256"},
                       {.stdin_data = pem, .timeout = std::chrono::seconds(20)});
    return r ? r->Combined() : r.error().message;
  };
  auto served = [&] {
    auto r =
        exec::Run({"openssl", "s_client", "-connect", "127.0.0.1:443", "-servername", "admin.test"},
                  {.timeout = std::chrono::seconds(20)});
    return fingerprint(r ? r->Combined() : "");
  };
  const std::string original = testutil::ReadFile(path);
  ASSERT_TRUE(fingerprint(original).starts_with("sha256 Fingerprint="));
  ASSERT_EQ(served(), fingerprint(original));
  const store::Certificate before = **store::GetCertificateByDomain(*db, "admin.test");

  testutil::LoopbackServer holder(0, 4, [](int fd) { ::close(fd); });
  ASSERT_GT(holder.port(), 0);
  store::ProxyHost blocker;
  ASSERT_TRUE(testutil::StoreBlockerHost(*db, holder.port(), blocker));

  std::string where =
      PostForm("/settings/admin-domain", form + "&admin_allowed_cidrs=127.0.0.3%2F32")
          .Header("Location");
  ASSERT_TRUE(where.starts_with("/settings?error=")) << where;
  std::string said = PercentDecode(where.substr(where.find('=') + 1), true).value_or("");
  EXPECT_TRUE(
      said.starts_with("Admin-Domain nicht übernommen — HAProxy-Abgleich fehlgeschlagen, "
                       "das bisherige Zertifikat bleibt in Kraft: "))
      << said;
  EXPECT_EQ(testutil::ReadFile(path), original);
  EXPECT_EQ(served(), fingerprint(original));
  auto rec = **store::GetCertificateByDomain(*db, "admin.test");
  EXPECT_EQ(rec.ExpiresAt, before.ExpiresAt);
  EXPECT_EQ(rec.LastRenewedAt, before.LastRenewedAt);
  EXPECT_EQ(rec.Status, "active");
  EXPECT_TRUE(store::GetAdminAccess(*db)->AllowedCIDRs.empty());

  ASSERT_TRUE(store::DeleteProxyHost(*db, blocker.ID));
  ASSERT_EQ(PostForm("/settings/admin-domain", form + "&admin_allowed_cidrs=127.0.0.3%2F32")
                .Header("Location"),
            "/settings?success=Admin-Domain+aktiviert+mit+selbstsigniertem+Zertifikat.");
  EXPECT_NE(testutil::ReadFile(path), original);
  EXPECT_EQ(served(), fingerprint(testutil::ReadFile(path)));
  EXPECT_EQ(store::GetAdminAccess(*db)->AllowedCIDRs, std::vector<std::string>{"127.0.0.3/32"});
}

// Through the administration domain every visitor reaches dodive from HAProxy's loopback hop:
// the visitor is the right-most X-Forwarded-For entry, the one HAProxy appends, whatever the
// client sent itself. Five wrong sign-ins from one visitor lock out that visitor only.
TEST_F(SystemLive, AdminDomainVisitorsKeepTheirOwnAddress) {
  Reply r = PostForm("/settings/admin-domain",
                     "admin_hostname=admin.test&admin_cert_mode=self-signed&admin_allowed_cidrs=");
  ASSERT_EQ(r.Header("Location"),
            "/settings?success=Admin-Domain+aktiviert+mit+selbstsigniertem+Zertifikat.");
  // A sign-in through https://admin.test from `from`; the Location of the answer.
  auto signIn = [](const std::string& from, const std::string& user, const std::string& pass) {
    return RunCmd({"curl", "-ks", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                   "--max-time", "10", "--interface", from, "--resolve", "admin.test:443:127.0.0.1",
                   "-H", "X-Forwarded-For: 127.0.0.3", "-d",
                   "username=" + user + "&password=" + pass, "https://admin.test/login"});
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(signIn("127.0.0.2", "ghost", "wrong-pass"),
              "303 https://admin.test/login?error=invalid")
        << i;
  }
  EXPECT_EQ(signIn("127.0.0.2", "admin", "right-pass-1"),
            "303 https://admin.test/login?error=rate_limited");
  // Another visitor (the address the first one put into its own header) still gets in, through
  // the domain and directly.
  EXPECT_EQ(signIn("127.0.0.3", "admin", "right-pass-1"), "303 https://admin.test/");
  Reply direct = apitest::Post(web_.base + "/login", "username=admin&password=right-pass-1",
                               {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(direct.status, 303);
  EXPECT_EQ(direct.Header("Location"), "/");

  auto rows = store::ListActivity(*db, 20);
  ASSERT_TRUE(rows);
  int failedFrom2 = 0, okFrom3 = 0, okFromLoopback = 0;
  for (const auto& a : *rows) {
    if (a.Action == "LOGIN fehlgeschlagen" && a.IP == "127.0.0.2") ++failedFrom2;
    if (a.Action == "LOGIN erfolgreich" && a.IP == "127.0.0.3") ++okFrom3;
    if (a.Action == "LOGIN erfolgreich" && a.IP == "127.0.0.1") ++okFromLoopback;
    EXPECT_FALSE(a.Action == "LOGIN fehlgeschlagen" && a.IP != "127.0.0.2") << a.IP;
  }
  EXPECT_EQ(failedFrom2, 5);
  EXPECT_EQ(okFrom3, 1);
  EXPECT_GE(okFromLoopback, 1);  // the direct sign-in, not forwarded

  // HAProxy shows itself by a secret of this installation that only the administration host's
  // backend sets; no viewer of the configuration sees it.
  const std::string& secret = web_.srv->adminHopSecret;
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_NE(testutil::ReadFile(paths::Get().haproxy_cfg)
                .find("    http-request set-header X-Dodi-Ve-Hop " + secret + "\n"),
            std::string::npos);
  Reply diff = apitest::Get(web_.base + "/api/config/diff", {web_.admin.cookie});
  ASSERT_EQ(diff.status, 200) << diff.body;
  EXPECT_EQ(diff.body.find(secret), std::string::npos);
  EXPECT_NE(diff.body.find("X-Dodi-Ve-Hop ********"), std::string::npos) << diff.body;

  // Anything on this machine reaches the interface from loopback, a TCP host of HAProxy among
  // them (it adds no header of its own): such a host to the interface is refused at the form,
  // on every local address and listener port.
  haproxy::SetAppListenPorts({web_.Port(), 18080, 8888});
  struct Own {
    std::string address;
    int port;
  } own[] = {{"127.0.0.1", web_.Port()}, {"127.0.0.7", web_.Port()}, {"::1", web_.Port()},
             {"0.0.0.0", web_.Port()},   {"localhost", web_.Port()}, {"127.0.0.1", 18080}};
  for (const auto& o : own) {
    Reply tunnel = PostForm("/proxies",
                            "name=Tunnel&mode=tcp&is_active=on&listen_address=*&listen_port=9443"
                            "&health_check_type=tcp&backend_name%5B%5D=ui&backend_address%5B%5D=" +
                                o.address + "&backend_port%5B%5D=" + std::to_string(o.port));
    EXPECT_EQ(tunnel.status, 200) << o.address << ":" << o.port << " " << tunnel.Header("Location");
    EXPECT_NE(tunnel.body.find(fmt::format("({}:{}) ist die Weboberfläche dieses Systems — ein "
                                           "Proxy-Host darf nicht auf sie weiterleiten",
                                           o.address, o.port)),
              std::string::npos)
        << o.address << ":" << o.port;
  }
  haproxy::SetAppListenPorts({8080});
  auto hosts = store::ListProxyHosts(*db);
  ASSERT_TRUE(hosts);
  EXPECT_TRUE(hosts->empty());
  // And whatever reaches it from loopback without the secret names nobody with its
  // X-Forwarded-For: eight wrong sign-ins under eight made-up addresses are one client.
  Reply again = apitest::Post(web_.base + "/login", "username=admin&password=right-pass-1",
                              {"Content-Type: application/x-www-form-urlencoded"});
  ASSERT_EQ(again.Header("Location"), "/");
  std::vector<std::string> answers;
  for (int i = 1; i <= 8; ++i) {
    Reply f =
        apitest::Post(web_.base + "/login", fmt::format("username=ghost{}&password=wrong-pass", i),
                      {"Content-Type: application/x-www-form-urlencoded",
                       fmt::format("X-Forwarded-For: 198.51.100.{}", i),
                       fmt::format("X-Dodi-Ve-Hop: {}", std::string(64, 'a'))});
    answers.push_back(f.Header("Location"));
  }
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "/login?error=invalid"), 5);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "/login?error=rate_limited"), 3);
  rows = store::ListActivity(*db, 5);
  ASSERT_TRUE(rows);
  for (const auto& a : *rows) {
    EXPECT_EQ(a.Action, "LOGIN fehlgeschlagen");
    EXPECT_EQ(a.IP, "127.0.0.1");
  }
  // The loopback client below starts afresh.
  web_.srv->limiter->Reset("127.0.0.1");

  // A loopback client while the domain is off names nobody else with the header.
  r = PostForm("/settings/admin-domain/disable", "");
  ASSERT_EQ(r.Header("Location"), "/settings?success=Admin-Domain+deaktiviert");
  Reply spoofed = apitest::Post(
      web_.base + "/login", "username=nobody&password=x",
      {"Content-Type: application/x-www-form-urlencoded", "X-Forwarded-For: 198.51.100.4"});
  EXPECT_EQ(spoofed.Header("Location"), "/login?error=invalid");
  rows = store::ListActivity(*db, 1);
  ASSERT_TRUE(rows && !rows->empty());
  EXPECT_EQ(rows->front().IP, "127.0.0.1");
}

// A TCP host to a name that answered another address when it was saved and leads to this
// machine at HAProxy's next (outside) reload: whatever the name resolves to, the interface never
// takes HAProxy's connection for a client on this machine. A client outside gets no metrics and
// no sign-in (nothing is logged as from loopback); HAProxy's check of the administration host and
// a scraper on this machine from the same loopback address are told apart by who holds the socket.
TEST_F(SystemLive, ANameThatLeadsHereLaterGivesHAProxysClientsNoLoopbackTrust) {
  ASSERT_EQ(RunCmd({"ip", "addr", "replace", "10.88.0.9/32", "dev", "lo"}), "");
  haproxy::SetAppListenPorts({web_.Port()});
  // rebind.test answers 10.88.0.200 (this binary's hosts file): the form takes the host.
  Reply r = PostForm("/proxies",
                     "name=Rebind&mode=tcp&is_active=on&listen_address=*&listen_port=9443"
                     "&balance_algorithm=roundrobin&health_check_type=tcp"
                     "&backend_name%5B%5D=app&backend_address%5B%5D=rebind.test"
                     "&backend_port%5B%5D=" +
                         port_);
  ASSERT_EQ(r.status, 303) << r.body.substr(0, 2000);
  ASSERT_EQ(r.Header("Location"), "/proxies?success=created");
  haproxy::SetAppListenPorts({8080});

  // Now the name leads here (this binary's hosts file is its own), and HAProxy is reloaded from
  // outside.
  const std::string before = testutil::ReadFile("/etc/hosts");
  testutil::WriteFile("/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 rebind.test\n");
  const int64_t worker = peer_->WorkerPid();
  ASSERT_NE(peer_->Reload(worker), 0) << peer_->Log();

  // What a client elsewhere gets through the TCP host: the same loopback peer every time.
  auto relayed = [](const std::vector<std::string>& extra, const std::string& path) {
    std::vector<std::string> argv = {"curl",       "-s", "-w",          "\n%{http_code}",
                                     "--max-time", "10", "--interface", "10.88.0.9"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://10.88.0.9:9443" + path);
    return RunCmd(argv);
  };
  auto logins = [&] {
    auto rows = store::ListActivity(*db, 1000);
    EXPECT_TRUE(rows);
    return rows ? std::count_if(rows->begin(), rows->end(),
                                [](const auto& a) { return a.Action.starts_with("LOGIN"); })
                : -1;
  };
  const auto loginsBefore = logins();
  const std::string refused = std::string(kRelayRefusedText) + "\n\n403";
  EXPECT_EQ(relayed({}, "/metrics"), refused);
  EXPECT_EQ(relayed({"-d", "username=admin&password=wrong-pass"}, "/login"), refused);
  EXPECT_EQ(relayed({"-d", "username=admin&password=right-pass-1"}, "/login"), refused);
  EXPECT_EQ(relayed({}, "/healthz"), "{\"status\":\"ok\"}\n\n200");
  EXPECT_EQ(logins(), loginsBefore);  // no sign-in, and none from loopback in the log

  // A scraper on this machine, from the same loopback address, is still one.
  std::string direct = RunCmd({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                               "10", "http://127.0.0.1:" + port_ + "/metrics"});
  EXPECT_EQ(direct, "200");

  testutil::WriteFile("/etc/hosts", before);
  RunCmd({"ip", "addr", "del", "10.88.0.9/32", "dev", "lo"});
}

// Only the HAProxy the service drives is HAProxy to the interface: its workers (a reload's new one
// at once) are the ones counted, a second HAProxy on the machine is any other local client,
// and a loopback address among the trusted proxies gives a client relayed by the service's
// HAProxy no say: a forged X-Forwarded-For neither lets it in through a host to the interface
// nor names the address of a sign-in through the administration domain.
TEST_F(SystemLive, OnlyTheDrivenHAProxyRelaysAndATrustedLoopbackGivesItsClientsNoSay) {
  auto workers = [&] {
    auto p = control_->WorkerPids();
    EXPECT_TRUE(p);
    return p ? *p : std::vector<int>{};
  };
  auto has = [](const std::vector<int>& v, int64_t pid) {
    return std::find(v.begin(), v.end(), static_cast<int>(pid)) != v.end();
  };
  int64_t worker = peer_->WorkerPid();
  ASSERT_NE(worker, 0);
  EXPECT_TRUE(has(workers(), worker));

  // A second HAProxy master of its own, relaying its port 18188 to the interface.
  const std::string other = tmp / "other";
  std::filesystem::create_directories(other);
  testutil::WriteFile(other + "/haproxy.cfg",
                      testutil::MinimalHAProxyConfig(other + "/admin.sock") +
                          "\nfrontend other\n    bind 127.0.0.1:18188\n    default_backend ui\n"
                          "backend ui\n    server ui 127.0.0.1:" +
                          port_ + "\n");
  testutil::HAProxyPeer second(other + "/haproxy.cfg", other + "/haproxy.pid",
                               other + "/admin.sock", other);
  ASSERT_TRUE(second.Start()) << second.Log();
  const int64_t secondWorker = second.WorkerPid();
  ASSERT_NE(secondWorker, 0);
  EXPECT_FALSE(has(workers(), secondWorker));
  EXPECT_TRUE(has(workers(), worker));
  // An outside reload: the new worker counts at once.
  worker = peer_->Reload(worker);
  ASSERT_NE(worker, 0) << peer_->Log();
  EXPECT_TRUE(has(workers(), worker));

  // A client on this machine signs in directly while the other HAProxy runs, and one through
  // that HAProxy is a client on this machine too.
  Reply direct = apitest::Post(web_.base + "/login", "username=admin&password=right-pass-1",
                               {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(direct.status, 303);
  EXPECT_EQ(direct.Header("Location"), "/");
  EXPECT_EQ(RunCmd({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                    "http://127.0.0.1:18188/login"}),
            "200");

  // Loopback is a trusted proxy (the flag's own example), the administration domain is on, and
  // shop.test on HAProxy's port 8088 leads to the interface.
  web_.srv->trustedProxies = {*IPNet::Parse("127.0.0.1/32")};
  Reply r = PostForm("/settings/admin-domain",
                     "admin_hostname=admin.test&admin_cert_mode=self-signed&admin_allowed_cidrs=");
  ASSERT_EQ(r.Header("Location"),
            "/settings?success=Admin-Domain+aktiviert+mit+selbstsigniertem+Zertifikat.");
  ServeShop(web_.Port());
  ASSERT_FALSE(HasFatalFailure());
  auto rows = [&] {
    auto a = store::ListActivity(*db, 1000);
    EXPECT_TRUE(a);
    return a ? *a : std::vector<store::ActivityLog>{};
  };
  const size_t before = rows().size();
  const std::string refused = std::string(kRelayRefusedText) + "\n\n403";
  for (const char* form :
       {"username=admin&password=wrong-pass", "username=admin&password=right-pass-1"}) {
    EXPECT_EQ(RunCmd({"curl", "-s", "-w", "\n%{http_code}", "--max-time", "10", "--interface",
                      "127.0.0.2", "--resolve", "shop.test:8088:127.0.0.1", "-H",
                      "X-Forwarded-For: 203.0.113.9", "-d", form, "http://shop.test:8088/login"}),
              refused);
  }
  EXPECT_EQ(rows().size(), before);  // no sign-in, under any address

  // Through the administration domain the visitor is the address HAProxy saw.
  EXPECT_EQ(RunCmd({"curl", "-ks", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                    "--max-time", "10", "--interface", "127.0.0.2", "--resolve",
                    "admin.test:443:127.0.0.1", "-H", "X-Forwarded-For: 203.0.113.9", "-d",
                    "username=admin&password=right-pass-1", "https://admin.test/login"}),
            "303 https://admin.test/");
  auto after = rows();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front().Action, "LOGIN erfolgreich");
  EXPECT_EQ(after.front().IP, "127.0.0.2");
  for (const auto& a : after) EXPECT_NE(a.IP, "203.0.113.9") << a.Action;
}

// Let's Encrypt mode against pebble: HTTP-01 through HAProxy's port 80 to the ACME listener on
// 127.0.0.1:8888; the record goes pending -> active and HAProxy serves the issued chain; a
// failed order marks it failed and keeps the previous expiry.
TEST_F(SystemLive, AdminDomainLetsEncryptThroughPebble) {
  std::filesystem::create_directories(tmp / "pebble");
  // Every order validates afresh: pebble would otherwise reuse the first authorization.
  ::setenv("PEBBLE_AUTHZREUSE", "0", 1);
  testutil::Pebble pebble(tmp / "pebble", 80);
  ::unsetenv("PEBBLE_AUTHZREUSE");
  ASSERT_TRUE(pebble.ok()) << pebble.Log();
  ASSERT_TRUE(pebble.AddA("admin.test"));
  auto p = paths::Get();
  p.ca_bundle = pebble.TLSCert();
  paths::Set(p);
  acme::Manager m(p.haproxy_certs_dir, "8888");
  web_.srv->SetACME(&m);
  store::LESettings le = store::DefaultLESettings();
  le.Email = "ops@example.org";
  le.CAServer = pebble.DirectoryURL();
  ASSERT_OK(store::SaveLESettings(*db, le));
  auto record = [&] {
    auto c = store::GetCertificateByDomain(*db, "admin.test");
    return c && *c ? **c : store::Certificate{};
  };
  auto outcome = [&] {
    store::Certificate c;
    for (int i = 0; i < 600; ++i) {  // the issue runs in the background
      c = record();
      if (c.Status != "pending") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return c;
  };
  const std::string form = "admin_hostname=admin.test&admin_cert_mode=letsencrypt";

  Reply r = PostForm("/settings/admin-domain", form);
  EXPECT_EQ(
      r.Header("Location"),
      "/settings?success=Admin-Domain+aktiviert.+Let%27s-Encrypt-Zertifikat+wird+angefordert.");
  EXPECT_EQ(record().Status, "pending");
  EXPECT_EQ(record().Type, "letsencrypt");
  store::Certificate c = outcome();
  ASSERT_EQ(c.Status, "active") << c.ErrorMessage << "\n" << pebble.Log();
  EXPECT_EQ(c.Path, p.haproxy_certs_dir + "/admin.test.pem");
  auto expiry = pki::ParseExpiry(c.Path);
  ASSERT_TRUE(expiry);
  EXPECT_EQ(c.ExpiresAt, *expiry);
  // HAProxy serves the login page under the name with the chain pebble issued.
  testutil::WriteFile(tmp / "root.pem", pebble.Root());
  auto served = [&] {
    return RunCmd({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                   "--cacert", tmp / "root.pem", "--resolve", "admin.test:443:127.0.0.1",
                   "https://admin.test/login"});
  };
  std::string code;
  for (int i = 0; i < 300 && (code = served()) != "200"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(code, "200");

  // The next order fails: the CA is gone. (A name that no longer resolves is no sure refusal:
  // pebble reuses a valid authorization now and then even when asked never to.)
  pebble.StopCA();
  r = PostForm("/settings/admin-domain", form);
  EXPECT_EQ(
      r.Header("Location"),
      "/settings?success=Admin-Domain+aktiviert.+Let%27s-Encrypt-Zertifikat+wird+angefordert.");
  store::Certificate failed = outcome();
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_FALSE(failed.ErrorMessage.empty());
  EXPECT_EQ(failed.ExpiresAt, c.ExpiresAt);
  EXPECT_EQ(failed.LastRenewedAt, c.LastRenewedAt);
  // The issued certificate stays in place and in service.
  EXPECT_EQ(pki::ParseExpiry(c.Path).value_or(clock::TimePoint{}), *expiry);
  EXPECT_EQ(served(), "200");
  web_.srv->SetACME(nullptr);
}

TEST_F(SystemLive, PerformanceValuesReachTheReloadedFile) {
  Reply r = PostForm("/settings/performance",
                     "perf_nbthread=2&perf_bufsize=4096&perf_hard_stop_after=10&compression=on");
  ASSERT_EQ(r.Header("Location"), "/settings/performance?success=gespeichert");
  std::string cfg = testutil::ReadFile(paths::Get().haproxy_cfg);
  for (const char* line : {"nbthread 2", "tune.bufsize 4096", "hard-stop-after 10s"})
    EXPECT_NE(cfg.find(line), std::string::npos) << line << "\n" << cfg;

  // A value past what HAProxy can run with is taken back: the store keeps the previous record
  // and the next change deploys again.
  r = PostForm("/settings/performance", "perf_maxconn=200000&perf_nbthread=2");
  std::string loc = r.Header("Location");
  if (loc != "/settings/performance?success=gespeichert") {
    EXPECT_NE(loc.find("error="), std::string::npos);
    EXPECT_EQ(store::GetPerfSettings(*db)->MaxConn, 0);
    EXPECT_NE(loc.find("wiederhergestellt"), std::string::npos) << loc;
  }
  ASSERT_OK(web_.srv->syncHAProxy());
}

// The limits HAProxy 2.6 puts inside the bounds table, checked by HAProxy itself.
TEST_F(SystemLive, HAProxyRefusesWhatTheSaveRefuses) {
  const std::string head =
      "defaults\n    mode http\n    timeout connect 5s\n    timeout client 5s\n"
      "    timeout server 5s\nfrontend f\n    bind 127.0.0.1:9\n";
  auto check = [&](const std::string& global, const std::string& tail) {
    std::string f = tmp / "check.cfg";
    testutil::WriteFile(f, "global\n" + global + head + tail);
    auto r = exec::Run({"haproxy", "-c", "-f", f}, {.timeout = std::chrono::seconds(20)});
    return r && r->Ok();
  };
  auto cache = [](int mb, int kb) {
    return "cache c\n    total-max-size " + std::to_string(mb) + "\n    max-object-size " +
           std::to_string(int64_t(kb) * 1024) + "\n";
  };
  EXPECT_TRUE(check("    nbthread 64\n", ""));
  EXPECT_FALSE(check("    nbthread 65\n", ""));
  EXPECT_TRUE(check("", cache(4095, 10240)));
  EXPECT_FALSE(check("", cache(4096, 10240)));
  EXPECT_TRUE(check("", cache(256, 131072)));
  EXPECT_FALSE(check("", cache(256, 131073)));
  EXPECT_FALSE(check("", cache(16, 10240)));
  // ... and the save's own judgement matches.
  store::PerfSettings p;
  p.NbThread = 65;
  EXPECT_EQ(haproxy::PerfHAProxyRefusal(p), "nbthread");
  p = {};
  p.CacheMaxSizeMB = 4096;
  EXPECT_EQ(haproxy::PerfHAProxyRefusal(p), "cache_size_mb");
  p.CacheMaxSizeMB = 256;
  p.CacheMaxObjectKB = 131073;
  EXPECT_EQ(haproxy::PerfHAProxyRefusal(p), "cache_object_kb");
  p.CacheMaxObjectKB = 131072;
  EXPECT_EQ(haproxy::PerfHAProxyRefusal(p), "");
  p = {};
  p.CacheMaxSizeMB = 16;
  EXPECT_EQ(haproxy::PerfHAProxyRefusal(p), "cache_object_kb");
}

}  // namespace
}  // namespace dodive::api::testing
