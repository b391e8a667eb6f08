// Every render of a matrix of hosts, put into Debian's stock haproxy.cfg, passes the real
// "haproxy -c".
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "fixture.h"
#include "haproxy/gate.h"
#include "haproxy/render.h"
#include "haproxy/switches.h"
#include "haproxy/validate.h"
#include "pki/ipnet.h"
#include "store/settings.h"

namespace dodive::haproxy {
namespace {

using testing::Backend;

store::ProxyHost Host(int64_t id, const std::string& name, std::vector<std::string> names,
                      int64_t port, const std::string& mode = "http") {
  store::ProxyHost h;
  h.ID = id;
  h.Name = name;
  h.Hostnames = std::move(names);
  h.Mode = mode;
  h.ListenPort = port;
  h.Backends = {Backend("app1", "127.0.0.1", 9001)};
  return h;
}

// One host of every kind the generator knows.
std::vector<store::ProxyHost> Matrix() {
  // Ports 443, 8081, 8443 and 8444 each carry at least two hosts, so a render of the whole list
  // has to place them side by side on one listener, while 8082, 2525 and 8445 stand alone.
  std::vector<store::ProxyHost> v;
  auto plain = Host(1, "Plain Site", {"plain.test"}, 8081);
  v.push_back(plain);

  auto tls = Host(2, "TLS Shop", {"shop.test", "www.shop.test"}, 443);
  tls.TLSTermination = true;
  tls.ForceHTTPS = true;
  tls.HSTSDays = 365;
  tls.SecurityHeaders = true;
  tls.ForwardedHeaders = true;
  tls.MaxUploadMB = 5;
  tls.Backends.push_back(Backend("app2", "127.0.0.1", 9002));
  tls.Backends.back().IsBackup = true;
  tls.Backends.push_back(Backend("app3", "localhost", 9003));  // addressed by name
  v.push_back(tls);

  auto cache = Host(3, "Cached", {"cdn.test"}, 443);
  cache.TLSTermination = true;
  cache.CacheEnabled = true;
  cache.CacheImmutable = true;
  cache.SkipACMERoute = true;
  v.push_back(cache);

  auto ntlm = Host(4, "Exchange", {"mail.test"}, 443);
  ntlm.TLSTermination = true;
  ntlm.NTLMPassthrough = true;
  ntlm.ServerTimeoutSeconds = 600;
  ntlm.QueueTimeoutSeconds = 30;
  // This certificate is named by its file and not by the host name; SetUp puts one called
  // exchange-cert in place for it.
  ntlm.CertificatePath = "/etc/haproxy/certs/exchange-cert.pem";
  ntlm.Backends[0].UseSSL = true;
  ntlm.Backends[0].SSLVerify = false;
  v.push_back(ntlm);

  // The host's first name is a wildcard, so where a check or a TLS connection to the server needs
  // a concrete name, only health.test can serve. wild_only below has no concrete name at all.
  auto hc = Host(5, "Health", {"*.wild.test", "health.test"}, 8443);
  hc.HealthCheckType = "http";
  hc.HealthCheckPath = "/healthz?full=1";
  hc.HealthCheckExpect = "200,301-302";
  hc.Backends[0].UseSSL = true;
  hc.Backends[0].SSLVerify = true;
  hc.Backends[0].MaxConn = 100;
  hc.Backends.push_back(Backend("app2", "backend.internal", 9443));
  hc.Backends.back().IsActive = false;
  hc.ForwardedForOverwrite = true;
  v.push_back(hc);

  auto wild_only = Host(6, "Wildcard", {"*.only.test"}, 8443);
  wild_only.HealthCheckType = "http";
  wild_only.Backends[0].UseSSL = true;
  v.push_back(wild_only);

  auto nets = Host(7, "Intranet", {"intra.test"}, 8081);
  // A network, an IPv6 network padded with spaces and a single address without a prefix length:
  // all three forms have to become source lists HAProxy accepts.
  nets.AllowedCIDRs = {"10.0.0.0/8", " 2001:db8::/32 ", "192.168.1.5"};
  nets.ForwardedForOverwrite = true;
  v.push_back(nets);

  // No host names, on the port that hosts 1 and 7 serve by name, so it can only take what the
  // named ones leave over.
  auto deflt = Host(8, "Default Site", {}, 8081);
  deflt.AllowedCIDRs = {"127.0.0.0/8"};
  deflt.ForwardedForOverwrite = true;
  v.push_back(deflt);

  // Hosts 9 and 10 use the device certificate gate and match the ids given to AddDeviceCA in
  // SetUp. This one combines it with allowed networks and a serial number, the next has the gate
  // alone.
  auto gated = Host(9, "Device Portal", {"portal.test"}, 443);
  gated.TLSTermination = true;
  gated.DeviceCertAccess = true;
  gated.AllowedCIDRs = {"192.168.0.0/16"};
  gated.DeviceCertSerials = {"1001"};
  v.push_back(gated);

  auto gated2 = Host(10, "Device Only", {"devonly.test"}, 443);
  gated2.TLSTermination = true;
  gated2.DeviceCertAccess = true;
  v.push_back(gated2);

  auto custom = Host(11, "Custom", {"custom.test"}, 8082);
  custom.ForwardedHeaders = true;
  // Ordinary directives come first, then lines that would reach beyond this host: "backend evil"
  // opens a new section, and the lines after it would belong to that one if they were copied.
  custom.CustomConfig =
      "  option forwardfor except 127.0.0.0/8\n"
      "# a comment\n"
      "http-request set-header X-Forwarded-Proto http\n"
      "timeout server 45s\n"
      "http-response set-header X-Frame-Options DENY\n"
      "acl api path_beg /api\n"
      "http-request deny if api { src 10.0.0.1 }\n"
      "backend evil\n"
      "lua-load /tmp/x.lua\n"
      "http-request return status 200 file /var/lib/dodi-ve/secret.key\n"
      "# END DODI-VE-MANAGED\n";
  v.push_back(custom);

  auto tcp = Host(12, "Mail Relay", {}, 2525, "tcp");
  tcp.AllowedCIDRs = {"10.0.0.0/8"};
  tcp.MailSendProxy = true;
  tcp.BalanceAlgorithm = "leastconn";
  v.push_back(tcp);

  // Hosts 13 and 14 share TCP port 8444, where no HTTP Host header can be read; the name in the
  // TLS greeting has to pick 13, and 14 takes the rest.
  auto sni = Host(13, "SNI Passthrough", {"pass.test", "pass2.test"}, 8444, "tcp");
  sni.AllowedCIDRs = {"172.16.0.0/12"};
  sni.ServerTimeoutSeconds = 600;
  v.push_back(sni);
  auto sni_default = Host(14, "SNI Default", {}, 8444, "tcp");
  sni_default.AllowedCIDRs = {"127.0.0.1"};
  v.push_back(sni_default);

  auto admin = Host(0, "system-admin-ui", {"admin.test"}, 443);
  admin.TLSTermination = true;
  admin.ForceHTTPS = true;
  admin.HealthCheckType = "http";
  admin.HealthCheckPath = "/healthz";
  admin.HealthCheckExpect = "200-399";
  admin.AllowedCIDRs = {"10.0.0.0/8"};
  admin.EnrollExempt = true;
  admin.Backends = {Backend("dodi_ve", "127.0.0.1", 8080)};
  admin.HopSecret = std::string(64, 'a');  // as every administration host carries it
  v.push_back(admin);

  auto v6 = Host(15, "IPv6 Listener", {"v6.test"}, 8445);
  v6.ListenAddress = "::1";
  v.push_back(v6);
  return v;
}

struct Variant {
  const char* name;
  store::PerfSettings perf;
  bool all_switches;
};

std::vector<Variant> Variants() {
  std::vector<Variant> out;
  out.push_back({"defaults", {}, false});
  store::PerfSettings p;
  p.MaxConn = 20000;
  p.SSLCacheSize = 20000;
  p.NbThread = 2;
  p.BufSize = 32768;
  p.HardStopAfter = 30;
  p.ServerStatePersist = true;
  p.TimeoutConnect = 5;
  p.TimeoutClient = 60;
  p.TimeoutServer = 60;
  p.TimeoutHTTPRequest = 15;
  p.TimeoutKeepAlive = 30;
  p.TLSTickets = "off";
  p.CacheMaxSizeMB = 64;
  // 32768 KB is 32 MB, exactly half of the 64 MB cache and so the largest object size the renderer
  // lets through.
  p.CacheMaxObjectKB = 32768;
  p.CacheMaxAge = 600;
  p.ConnGuardLimit = 50;
  p.DNSResolvers = true;
  out.push_back({"everything on", p, true});
  store::PerfSettings q;
  q.Compression = "off";
  q.TLSTickets = "on";
  out.push_back({"compression off, tickets on", q, false});
  return out;
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The render refuses a TLS port for which no host has a certificate, and each host is also
    // rendered alone, so each TLS host of the matrix needs one here. The name nocert.test is
    // absent, which a later test relies on.
    for (const char* n : {"plain.test", "shop.test", "cdn.test", "exchange-cert", "portal.test",
                          "devonly.test", "admin.test", "v6.test", "*.wild.test"}) {
      side_.AddCert(n);
    }
    side_.AddDeviceCA(true, {9, 10});
    testutil::WriteFile(side_.layout().resolv_conf, "nameserver 127.0.0.53\n");
    // A CA bundle for the verified server connections.
    testutil::WriteFile(side_.layout().ca_bundle,
                        testutil::ReadFile("/etc/ssl/certs/ca-certificates.crt"));
  }
  void TearDown() override {
    // The switches are set through free functions and outlive the fixture object. Without this
    // step the last variant, or a test that failed midway, would decide how the next test renders.
    SetBanEnforce(true);
    SetGeoBlockEnforce(false);
    SetBlocklistEnforce(false);
    SetCrowdSecEnforce(false);
    SetDeviceCertCANames(true);
  }

  // Renders as a deploy does, writes what HAProxy reads and runs the check.
  std::string RenderAndCheck(const std::vector<store::ProxyHost>& hosts,
                             const store::PerfSettings& perf, const std::string& label) {
    // The result is empty on success and otherwise holds the failing stage's text, so that
    // EXPECT_EQ against "" prints the reason.
    std::string base = testing::DebianBaseConfig();
    // The certificate gates come first because both the render and the lists written below are
    // built from gates->Set; two different sets would let the configuration and its lists
    // disagree.
    auto gates = ResolveCertGates(hosts, ParseBaseEnv(base), side_.layout());
    if (!gates) return "gates: " + gates.error().message;
    auto text = RenderFullConfig(base, hosts, perf, gates->Set, side_.layout(), true);
    if (!text) return "render: " + text.error().message;
    side_.WriteCrtLists(hosts, gates->Set);
    std::string cfg = side_.path("haproxy.cfg");
    testutil::WriteFile(cfg, *text);
    std::string out = testing::HAProxyCheck(cfg);
    if (getenv("DODIVE_DUMP_CFG"))
      testutil::WriteFile(std::string(getenv("DODIVE_DUMP_CFG")) + "/" + label + ".cfg", *text);
    if (!out.empty()) return label + ": " + out + "\n--- config ---\n" + *text;
    return "";
  }

  testing::HAProxySide side_;
};

TEST_F(CheckTest, MatrixHostsAreValidAndPassHAProxy) {
  auto hosts = Matrix();
  for (const auto& h : hosts) {
    // The administration host is built by the system, not the form; the custom host carries
    // refused lines on purpose (the renderer must drop them).
    if (h.ID == 0 || h.ID == 11) continue;
    std::vector<store::ProxyBackend> bes = h.Backends;
    auto cidrs = pki::ValidateCIDRs(h.AllowedCIDRs);
    EXPECT_TRUE(cidrs) << h.Name;
    auto st = ValidateProxyHost(h, bes);
    EXPECT_TRUE(st) << h.Name << ": " << (st ? "" : st.error().message);
  }
  for (const auto& var : Variants()) {
    SetBanEnforce(var.all_switches);
    SetGeoBlockEnforce(var.all_switches);
    SetBlocklistEnforce(var.all_switches);
    SetCrowdSecEnforce(var.all_switches);
    // The opposite of the other switches, since its normal state is true: "everything on" is the
    // one variant that turns it off.
    SetDeviceCertCANames(!var.all_switches);
    // First all hosts together, then each alone: the joint render shows clashes on shared ports,
    // the single one shows a host that leans on something another host brings along. Three
    // variants with 17 renders each, plus the empty one below, make 52 HAProxy runs.
    EXPECT_EQ(RenderAndCheck(hosts, var.perf, std::string(var.name) + " / all hosts"), "");
    for (const auto& h : hosts) {
      EXPECT_EQ(RenderAndCheck({h}, var.perf, std::string(var.name) + " / " + h.Name), "");
    }
  }
  EXPECT_EQ(RenderAndCheck({}, {}, "no hosts"), "");
}

TEST_F(CheckTest, RefusesWhatHAProxyWouldRefuse) {
  auto tls = Host(2, "No Cert", {"nocert.test"}, 443);
  tls.TLSTermination = true;
  // A missing certificate is no error at this stage; the refusal comes from the render, which
  // finds that no host on the port has one.
  auto gates = ResolveCertGates({tls}, {}, side_.layout());
  ASSERT_TRUE(gates);
  auto text = RenderFullConfig("", {tls}, {}, gates->Set, side_.layout(), true);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message,
            "render config: TLS-Terminierung auf *:443 ist aktiv, aber für keinen Host wurde ein "
            "Zertifikat gefunden — HAProxy würde einen TLS-Listener ohne Zertifikat ablehnen. "
            "Bitte zuerst ein Zertifikat hinterlegen.");

  auto cache = Host(3, "Cached", {"cdn.test"}, 8081);
  cache.CacheEnabled = true;
  store::PerfSettings perf;
  perf.CacheMaxSizeMB = 16;
  // 16 MB are 16384 KB, so the limit is 8192 KB and this value is one above it.
  perf.CacheMaxObjectKB = 8193;
  text = RenderFullConfig("", {cache}, perf, {}, side_.layout(), true);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message,
            "render config: Asset-Cache: die maximale Objektgröße (8193 KB) darf höchstens halb "
            "so groß sein wie der Cache (16 MB) — bitte die Performance-Einstellungen anpassen");
  // Exactly half is what HAProxy still accepts.
  perf.CacheMaxObjectKB = 8192;
  EXPECT_EQ(RenderAndCheck({cache}, perf, "half"), "");
}

// Values a restored row can hold where the form allows none. Each stops the whole render, the
// preview of the host too, naming the host: nothing half-valid is deployed. The same host with
// the form's values passes HAProxy beside it.
TEST_F(CheckTest, StoredValuesTheFormRefusesStopTheRender) {
  // Begins with a line break, so a value copied unchanged would end its own line and add two
  // directives, among them an admin socket.
  const std::string inject =
      "\n    stats socket 127.0.0.1:9999 level admin\n    http-request return status 200";
  using Set = std::function<void(store::ProxyHost&)>;
  // set spoils one field of an otherwise good host, want is the beginning of the expected message
  // behind the host's name, and field only labels a failure.
  struct Case {
    std::string field;
    Set set;
    std::string want;
  } cases[] = {
      {"host name", [&](auto& h) { h.Hostnames = {"evil.test" + inject}; },
       "Ungültiger Hostname \"evil.test\\n    stats socket"},
      {"listen address", [&](auto& h) { h.ListenAddress = "127.0.0.1" + inject; },
       "Ungültige Listen-Adresse"},
      {"listen port", [](auto& h) { h.ListenPort = 70000; }, "Ungültiger Listen-Port 70000"},
      {"mode", [&](auto& h) { h.Mode = "http" + inject; }, "Ungültiger Modus"},
      {"balance", [&](auto& h) { h.BalanceAlgorithm = "roundrobin" + inject; },
       "Ungültiger Balance-Algorithmus"},
      {"allowed network", [&](auto& h) { h.AllowedCIDRs = {"10.0.0.0/8" + inject}; },
       "Ungültige IP/CIDR: ungültige IP/CIDR"},
      {"health-check path",
       [&](auto& h) {
         h.HealthCheckType = "http";
         h.HealthCheckPath = "/" + inject;
       },
       "Health-Check-Pfad enthält ungültige Zeichen"},
      {"health-check status",
       [&](auto& h) {
         h.HealthCheckType = "http";
         h.HealthCheckExpect = "200" + inject;
       },
       "Health-Check-Erwartung enthält ungültige Zeichen"},
      {"certificate name", [](auto& h) { h.CertificatePath = "/etc/haproxy/certs/a b.pem"; },
       "Ungültiger Zertifikatsname"},
      {"server name", [&](auto& h) { h.Backends[0].Name = "app1" + inject; },
       "Ungültiger Backend-Name"},
      {"server address", [&](auto& h) { h.Backends[0].Address = "127.0.0.1" + inject; },
       "Ungültige Backend-Adresse"},
      {"server port", [](auto& h) { h.Backends[0].Port = 0; }, "Ungültiger Backend-Port 0"},
      {"listen port 80 beside the redirect", [](auto& h) { h.ListenPort = 80; },
       "Port 80 ist reserviert"},
      {"listen port of the challenge server", [](auto& h) { h.ListenPort = 8888; },
       "Port 8888 ist reserviert (ACME-Challenge-Server dieses Systems)"},
      {"upload limit whose bytes overflow", [](auto& h) { h.MaxUploadMB = INT64_MAX; },
       "Max. Upload muss zwischen 0 und 1048576 MB liegen"},
      {"HSTS days whose seconds overflow",
       [](auto& h) {
         // HSTS applies to HTTPS, so TLS is turned on with it. INT64_MAX days times 86400 seconds
         // would not fit int64_t.
         h.TLSTermination = true;
         h.HSTSDays = INT64_MAX;
       },
       "Ungültige HSTS-Dauer 9223372036854775807 Tage"},
      {"server time-out", [](auto& h) { h.ServerTimeoutSeconds = INT64_MAX; },
       "Ungültiger Server-Timeout 9223372036854775807 s"},
      {"queue time-out", [](auto& h) { h.QueueTimeoutSeconds = 86401; },
       "Ungültiger Queue-Timeout 86401 s"},
  };
  const auto good = Host(1, "Good", {"good.test"}, 8081);
  for (const auto& c : cases) {
    // A new host per case, so one case's bad value doesn't carry over. The good host stands first
    // in the list and still nothing is rendered: the result is an error, not a partial text.
    auto evil = Host(7, "Evil", {"evil.test"}, 8443);
    c.set(evil);
    auto text =
        RenderFullConfig(testing::DebianBaseConfig(), {good, evil}, {}, {}, side_.layout(), true);
    ASSERT_FALSE(text) << c.field;
    // rfind from position 0 finds the text only at the very start, so this checks a prefix; the
    // rest of the message may quote the bad value.
    EXPECT_EQ(text.error().message.rfind("render config: Proxy-Host \"Evil\" (ID 7): " + c.want, 0),
              0u)
        << c.field << ": " << text.error().message;
    // The preview is called on its own and has to fail with the same host prefix and reason, only
    // without "render config: ".
    auto one = RenderHostSection(evil, side_.layout());
    ASSERT_FALSE(one) << c.field;
    EXPECT_EQ(one.error().message.rfind("Proxy-Host \"Evil\" (ID 7): " + c.want, 0), 0u)
        << c.field << ": " << one.error().message;
  }
  // A tuning value the performance form never stores stops it too.
  store::PerfSettings perf;
  // The largest signed 32-bit value, far above the limit of 86400. The error names the setting and
  // no host, as it belongs to none.
  perf.TimeoutServer = 2147483647;
  auto tuned =
      RenderFullConfig(testing::DebianBaseConfig(), {good}, perf, {}, side_.layout(), true);
  ASSERT_FALSE(tuned);
  EXPECT_EQ(tuned.error().message,
            "render config: Performance-Einstellung timeout_server: 2147483647 liegt außerhalb "
            "von 1–86400");
  // The form's largest values are numbers HAProxy takes.
  auto edge = Host(7, "Evil", {"evil.test"}, 8443);
  edge.MaxUploadMB = kMaxUploadMB;
  edge.HSTSDays = 365;
  edge.ServerTimeoutSeconds = kMaxTimeoutSeconds;
  edge.QueueTimeoutSeconds = kMaxTimeoutSeconds;
  EXPECT_EQ(RenderAndCheck({good, edge}, {}, "form values"), "");
}

// Words a custom line assembles from quotes, escapes and environment variables: each is refused,
// and HAProxy, handed the line as it stands, reads the file it names ("{P}": a path that does
// not exist, so the check names it). $X is unset, so HAProxy expands it to nothing.
TEST(CustomLineBypass, RefusedAndHAProxyWouldReadTheFile) {
  ::unsetenv("X");
  // These are raw strings, so \x66 reaches HAProxy as four characters and its own parser makes an
  // "f" of it. With X unset, "f${X}ile" becomes "file"; in the same way ma\x70 becomes map. A
  // check that searches the line as written would find neither word.
  const char* cases[] = {
      R"(http-request return status 200 content-type text/plain "f${X}ile" {P})",
      R"(http-request return status 200 content-type text/plain "${X}file" {P})",
      R"(http-request return status 200 content-type text/plain "fi${X}le" {P})",
      R"(http-request return status 200 content-type text/plain "fi$X"le {P})",
      R"(http-request return status 200 content-type text/plain "${X-file}" {P})",
      R"(http-request return status 200 content-type text/plain "${X[*]}file" {P})",
      R"(http-request return status 200 content-type text/plain "file\x00junk" {P})",
      R"(http-request return status 200 content-type text/plain "lf-file\x00" {P})",
      R"(http-request return status 200 content-type text/plain 'fi'le {P})",
      R"(http-request return status 200 content-type text/plain \x66ile {P})",
      R"(http-request deny "error${X}file" {P})",
      R"(http-request set-header X-A %[src,"m${X}ap"({P})])",
      R"(http-request set-header X-A "%[src,m${X}ap_str({P})]")",
      R"(http-request set-header X-A %[src,ma\x70({P})])",
      R"(acl a src "-${X}f" {P})",
      R"(acl a src "-f\x00" {P})",
  };
  testutil::TempDir dir;
  // The line in a backend, as the generator places it.
  auto config = [&](const std::string& line) {
    std::string cfg = dir / "haproxy.cfg";
    testutil::WriteFile(cfg,
                        "defaults\n  mode http\n  timeout client 1s\n  timeout server 1s\n"
                        "  timeout connect 1s\nfrontend f\n  bind 127.0.0.1:1\n"
                        "  default_backend b\nbackend b\n  " +
                            line + "\n");
    return cfg;
  };
  int n = 0;
  for (std::string line : cases) {
    std::string path = dir / ("secret-" + std::to_string(++n));
    // Works on the std::string copy of the case. Every case holds {P}; without it find would give
    // npos and replace would throw.
    line.replace(line.find("{P}"), 3, path);
    // The single-line check and the check of a whole custom text must agree, and the HAProxy run
    // then shows that the refusal was needed.
    EXPECT_FALSE(CustomLineAllowed(line)) << line;
    EXPECT_FALSE(ValidateCustomConfig(line)) << line;
    std::string out = testing::HAProxyCheck(config(line));
    EXPECT_NE(out.find(path), std::string::npos) << line << "\n" << out;
  }
  // "$" where HAProxy does not expand it, "#" ending the line, quotes kept as text: accepted, and
  // valid for HAProxy.
  const char* ok[] = {
      R"(acl api path_reg ^/api$)",
      R"(http-request set-header X-A 'a$b' # don't)",
      R"(http-request set-header X-A "\$5 \"f\"ile")",
      R"(http-request set-header X-A "fi'le")",
  };
  for (const char* line : ok) {
    EXPECT_TRUE(ValidateCustomConfig(line)) << line;
    EXPECT_EQ(testing::HAProxyCheck(config(line)), "") << line;
  }
}

}  // namespace
}  // namespace dodive::haproxy
