// The text of the managed block and its pieces, for the cases where a wrong word would change
// what HAProxy does.
#include <gtest/gtest.h>

#include "fixture.h"
#include "haproxy/gate.h"
#include "haproxy/render.h"
#include "haproxy/render_parts.h"
#include "haproxy/switches.h"
#include "haproxy/validate.h"
#include "log/log.h"
#include "store/settings.h"

namespace dodive::haproxy {
namespace {

using testing::Backend;

// Smallest host the tests start from: one backend at a literal address and, unless said otherwise,
// plain HTTP on port 443. Each test then changes only the fields it is about.
store::ProxyHost Host(int64_t id, const std::string& name, std::vector<std::string> names,
                      int64_t port = 443, const std::string& mode = "http") {
  store::ProxyHost h;
  h.ID = id;
  h.Name = name;
  h.Hostnames = std::move(names);
  h.Mode = mode;
  h.ListenPort = port;
  h.Backends = {Backend("app1", "10.0.0.5", 8080)};
  return h;
}

// Plain substring search without line anchors. Needles therefore carry the indentation and the
// newline wherever a whole line is meant.
bool Has(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too.
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The refusal of Content-Length values of 20 digits and more (HAProxy 2.6 reads them as 0).
const std::string kOverlong =
    "    http-request deny deny_status 400 if { req.fhdr(content-length) -m reg [0-9]{20} }\n";

// Each test gets its own HAProxySide and so its own layout of paths. The enforcement switches live
// outside the fixture and are shared by the process.
class RenderTest : public ::testing::Test {
 protected:
  // Runs even after a failed assertion, so a switch changed by one test cannot alter the text
  // another one expects. The capability probe is not covered here; tests that set it clear it
  // themselves.
  void TearDown() override {
    SetBanEnforce(true);
    SetGeoBlockEnforce(false);
    SetBlocklistEnforce(false);
    SetCrowdSecEnforce(false);
    SetDeviceCertCANames(true);
  }
  // Renders the managed block alone, without the operator's part of the file. A refusal is
  // reported with its message and yields an empty text, so the caller's searches run on without
  // touching a missing value.
  std::string Block(const std::vector<store::ProxyHost>& hosts, RenderOptions opt = {},
                    const CertGateSet& gates = {}) {
    auto r = RenderConfigGated(hosts, opt, gates, side_.layout());
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : "";
  }
  testing::HAProxySide side_;
};

TEST_F(RenderTest, NoHostsGiveMarkersACMEAndPort80Only) {
  // With ban enforcement on, a deny rule would join the expected text. The ACL declarations stay
  // in either case.
  SetBanEnforce(false);
  const Layout& l = side_.layout();
  // The complete text is compared, so a changed order, blank line or indentation in the fixed
  // parts shows here first.
  EXPECT_EQ(Block({}),
            "# BEGIN DODI-VE-MANAGED\n"
            "backend be_acme_challenge\n"
            "    mode http\n"
            "    server acme_standalone 127.0.0.1:8888\n"
            "\n"
            "frontend fe_http_80\n"
            "    bind *:80\n"
            "    mode http\n"
            "    option httplog\n"
            "    acl layer_banned src -f " +
                l.acl_banned +
                "\n"
                "    acl layer_geoblock src -f " +
                l.acl_geoblock +
                "\n"
                "    acl layer_blocklist src -f " +
                l.acl_blocklist +
                "\n"
                "    acl layer_crowdsec src -f " +
                l.acl_crowdsec +
                "\n"
                "    acl layer_whitelist src -f " +
                l.acl_whitelist +
                "\n"
                "    acl is_acme_challenge path_beg /.well-known/acme-challenge/\n"
                "    http-request del-header X-Dodi-Ve-Hop\n"
                "    http-request deny deny_status 400 if { req.fhdr(content-length) -m reg "
                "[0-9]{20} }\n"
                "    use_backend be_acme_challenge if is_acme_challenge\n"
                "\n"
                "# END DODI-VE-MANAGED\n");
}

TEST_F(RenderTest, GroupsByAddressPortAndMode) {
  auto a = Host(1, "A", {"a.test"}, 8443);
  auto b = Host(2, "B", {"b.test"}, 8443);
  auto c = Host(3, "C", {"c.test"}, 8443, "tcp");
  // The TCP host stands between the two HTTP hosts, so B appearing before C in the output proves
  // that grouping, not input order, decides the place.
  std::string t = Block({a, c, b});
  EXPECT_EQ(Count(t, "frontend fe_http_all-8443\n"), 1u);
  EXPECT_EQ(Count(t, "frontend fe_tcp_all-8443\n"), 1u);
  // the HTTP group holds both HTTP hosts, in input order, and comes first
  EXPECT_LT(t.find("use_backend be_http_a if is_a"), t.find("use_backend be_http_b if is_b"));
  EXPECT_LT(t.find("fe_http_all-8443"), t.find("fe_tcp_all-8443"));
  // backends follow their group
  EXPECT_LT(t.find("backend be_http_b"), t.find("frontend fe_tcp_all-8443"));
}

TEST_F(RenderTest, ApplyManagedBlock) {
  std::string block = "# BEGIN DODI-VE-MANAGED\nX\n# END DODI-VE-MANAGED\n";
  // Without markers the block is appended, set off from the operator's last line by two empty
  // lines.
  EXPECT_EQ(ApplyManagedBlock("global\n", block), "global\n\n\n" + block);
  std::string base =
      "a\n# BEGIN DODI-VE-MANAGED\nold1\n# END DODI-VE-MANAGED\nb\n"
      "# BEGIN DODI-VE-MANAGED\nold2\n# END DODI-VE-MANAGED\nc\n";
  // Every marked block is replaced, while the lines a, b and c around them stay where they are.
  EXPECT_EQ(ApplyManagedBlock(base, block),
            "a\n# BEGIN DODI-VE-MANAGED\nX\n# END DODI-VE-MANAGED\nb\n"
            "# BEGIN DODI-VE-MANAGED\nX\n# END DODI-VE-MANAGED\nc\n");
}

// Markers an apply would pair wrongly: the operator's lines between a stray begin marker and
// the next end marker would be replaced. Each is refused with its line; balanced blocks pass.
TEST_F(RenderTest, MarkersThatDoNotPairAreRefused) {
  const std::string managed = "# BEGIN DODI-VE-MANAGED\nold\n# END DODI-VE-MANAGED\n";
  const std::string global = "global\n    log /dev/log local0\n";
  // Both tuning blocks in the indentation the markers must have; the last case shows that an end
  // marker with two spaces instead of four is refused.
  const std::string tuned =
      "global\n    log /dev/log local0\n    # BEGIN DODI-VE-GLOBAL\n    maxconn 5\n"
      "    # END DODI-VE-GLOBAL\ndefaults\n    mode http\n    # BEGIN DODI-VE-DEFAULTS\n"
      "    timeout queue 10s\n    # END DODI-VE-DEFAULTS\n";
  // One base file with the start of its expected refusal. Two managed blocks are refused by the
  // full pipeline even though ApplyManagedBlock on its own would replace both; a repeated tuning
  // block is accepted.
  struct Case {
    std::string name;
    std::string base;
    std::string want;  // empty: accepted
  } cases[] = {
      {"no markers", global, ""},
      {"one block and tuning blocks", tuned + managed, ""},
      {"tuning blocks twice", tuned + "    # BEGIN DODI-VE-GLOBAL\n    # END DODI-VE-GLOBAL\n", ""},
      {"begin without end", global + "# BEGIN DODI-VE-MANAGED\nfrontend own\n",
       "haproxy.cfg, Zeile 3: „# BEGIN DODI-VE-MANAGED“ ohne folgendes „# END DODI-VE-MANAGED“"},
      {"stray begin before a block", "# BEGIN DODI-VE-MANAGED\nfrontend own\n" + managed,
       "haproxy.cfg, Zeile 1: „# BEGIN DODI-VE-MANAGED“ ohne folgendes „# END DODI-VE-MANAGED“"},
      {"end without begin", global + "# END DODI-VE-MANAGED\n" + managed,
       "haproxy.cfg, Zeile 3: „# END DODI-VE-MANAGED“ ohne vorangehendes „# BEGIN "
       "DODI-VE-MANAGED“"},
      {"two blocks", managed + global + managed,
       "haproxy.cfg, Zeile 6: „# BEGIN DODI-VE-MANAGED“ steht ein zweites Mal in der Datei"},
      {"global begin without end", global + "    # BEGIN DODI-VE-GLOBAL\n    maxconn 5\n",
       "haproxy.cfg, Zeile 3: „# BEGIN DODI-VE-GLOBAL“ ohne folgendes „# END DODI-VE-GLOBAL“"},
      {"defaults end without begin", "defaults\n    # END DODI-VE-DEFAULTS\n",
       "haproxy.cfg, Zeile 2: „# END DODI-VE-DEFAULTS“ ohne vorangehendes „# BEGIN "
       "DODI-VE-DEFAULTS“"},
      {"global end in another indentation",
       global + "    # BEGIN DODI-VE-GLOBAL\n  # END DODI-VE-GLOBAL\n",
       "haproxy.cfg, Zeile 4: die Markierung „# END DODI-VE-GLOBAL“ steht nicht in der Form"},
  };
  for (const auto& c : cases) {
    auto got =
        RenderFullConfig(c.base, {Host(1, "A", {"a.test"}, 8081)}, {}, {}, side_.layout(), true);
    if (c.want.empty()) {
      // The message is read only when the expectation fails, because the streamed part is not
      // evaluated otherwise.
      EXPECT_TRUE(got) << c.name << ": " << got.error().message;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    // A reverse search limited to position 0 is a starts-with test, so the text after the expected
    // part may vary.
    EXPECT_EQ(got.error().message.rfind("render config: " + c.want, 0), 0u)
        << c.name << ": " << got.error().message;
  }
}

TEST_F(RenderTest, SharedCertificateIsListedOnce) {
  side_.AddCert("shop.test");
  auto a = Host(1, "A", {"shop.test"});
  a.TLSTermination = true;
  auto b = Host(2, "B", {"x.test"});
  b.TLSTermination = true;
  // Only the last path component counts: the certificate is looked up as shop.test.pem in the
  // certificate directory, not under /anywhere. Both hosts thus lead to the same file.
  b.CertificatePath = "/anywhere/shop.test";
  auto lists = BuildCrtLists(side_.layout().certs_dir, {a, b}, {});
  EXPECT_EQ(lists.Main, std::vector<std::string>{side_.layout().certs_dir + "/shop.test.pem"});
  // No gates were passed, so nothing belongs in the list for device certificates.
  EXPECT_TRUE(lists.Device.empty());
  EXPECT_TRUE(lists.Warnings.empty());
}

TEST_F(RenderTest, CacheDefaults) {
  auto h = Host(1, "A", {"a.test"}, 8081);
  // Only the cache flag is set, so all numbers below are defaults. The object size is in bytes: 10
  // * 1024 * 1024 = 10485760.
  h.CacheEnabled = true;
  std::string t = Block({h});
  EXPECT_TRUE(Has(t,
                  "cache dodive_cache\n    total-max-size 256\n    max-object-size 10485760\n    "
                  "max-age 86400\n    process-vary on\n\n"));
  // The age sent to browsers is the same default as the cache section's max-age.
  EXPECT_TRUE(Has(t, "\"public, max-age=86400\""));
}

TEST_F(RenderTest, StatsSocketGroup) {
  std::string in =
      "global\n  stats socket /run/haproxy/admin.sock mode 660 level admin\n"
      "  stats socket ipv4@127.0.0.1:9999 group adm level user\n";
  // The group goes right after the path of the Unix socket and the other words keep their order.
  // The TCP socket, which already names a group, stays untouched.
  EXPECT_EQ(EnsureStatsSocketGroup(in),
            "global\n  stats socket /run/haproxy/admin.sock group haproxy mode 660 level admin\n"
            "  stats socket ipv4@127.0.0.1:9999 group adm level user\n");
}

TEST_F(RenderTest, DenySwitches) {
  auto h = Host(1, "A", {"a.test"}, 8081);
  SetBanEnforce(false);
  // The frontend is rendered directly from a hand-built group, which leaves out the port-80
  // frontend and its own rules.
  std::string t = RenderHTTPFrontend({"*:8081", "http", {&h}}, {}, {}, "", side_.layout());
  EXPECT_FALSE(Has(t, "http-request deny deny_status 403 if { src -f"));
  // The needle joins the host ACL, the length refusal and the challenge routing, which proves that
  // no deny rule stands between them.
  EXPECT_TRUE(Has(t, "-i a.test\n" + kOverlong + "\n    use_backend be_acme_challenge"));
  SetCrowdSecEnforce(true);
  t = RenderHTTPFrontend({"*:8081", "http", {&h}}, {}, {}, "", side_.layout());
  // Exactly one rule: the CrowdSec switch must not bring back the ban rule that was turned off
  // above.
  EXPECT_EQ(Count(t, "http-request deny deny_status 403 if { src -f"), 1u);
  // A listed source is still let through for certificate challenges and when it is on the
  // whitelist; without the first exception, issuing a certificate could fail.
  EXPECT_TRUE(Has(t, "-i a.test\n" + kOverlong +
                         "\n    http-request deny deny_status 403 if { src -f " +
                         side_.layout().acl_crowdsec + " } !is_acme_challenge !{ src -f " +
                         side_.layout().acl_whitelist + " }\n"));
}

TEST_F(RenderTest, FrontendRules) {
  SetBanEnforce(false);
  auto tls = Host(1, "TLS", {"t.test"});
  tls.TLSTermination = true;
  auto plain = Host(2, "Plain", {"p.test"});
  plain.ForceHTTPS = true;
  // Both hosts share one address and port, so a single TLS host turns the bind line into a TLS
  // listener for the whole group.
  std::string t = RenderHTTPFrontend({"*:443", "http", {&tls, &plain}}, {}, {}, "", side_.layout());
  EXPECT_TRUE(
      Has(t, "    bind *:443 ssl crt-list " + side_.layout().crt_list + " alpn h2,http/1.1\n"));
  // The plain host asks for HTTPS, but requests on this listener already arrive over TLS, so a
  // redirect here would have nothing to do.
  EXPECT_FALSE(Has(t, "redirect scheme https if"));

  // two default hosts: only the first routes, the second's network rule still applies
  auto named = Host(3, "Named", {"n.test"});
  // No hostnames, hence no host ACL. Rules for a default host have to be written as "none of the
  // named hosts".
  auto d1 = Host(4, "D1", {});
  auto d2 = Host(5, "D2", {});
  d2.AllowedCIDRs = {"10.0.0.0/8"};
  d2.ForwardedForOverwrite = true;
  t = RenderHTTPFrontend({"*:8081", "http", {&named, &d1, &d2}}, {}, {}, "", side_.layout());
  EXPECT_EQ(Count(t, "default_backend"), 1u);
  EXPECT_TRUE(Has(t, "    default_backend be_http_d1\n"));
  EXPECT_TRUE(Has(t, "    http-request deny deny_status 403 if !is_src_d2 !is_named\n"));
  EXPECT_TRUE(Has(t, "    http-request del-header X-Forwarded-For if !is_named\n"));
  // Without named hosts there is nothing to exclude, so the rule loses its condition altogether.
  t = RenderHTTPFrontend({"*:8081", "http", {&d2}}, {}, {}, "", side_.layout());
  EXPECT_TRUE(Has(t, "    http-request del-header X-Forwarded-For\n"));

  // enrollment exemption: normalisation before every deny rule
  SetBanEnforce(true);
  auto admin = Host(0, "system-admin-ui", {"admin.test"});
  admin.AllowedCIDRs = {"10.0.0.0/8"};
  admin.EnrollExempt = true;
  t = RenderHTTPFrontend({"*:443", "http", {&admin}}, {}, {}, "", side_.layout());
  // All three conditions must hold for a denial: the administration host is addressed, the source
  // is outside its networks, and the path is not an enrollment path.
  EXPECT_TRUE(Has(t,
                  "http-request deny deny_status 403 if is_system-admin-ui "
                  "!is_src_system-admin-ui !enroll_system-admin-ui\n"));
  // The exemption depends on the path. If a deny rule ran first, it would judge a path that still
  // contains dot segments, not the one that results from removing them.
  EXPECT_LT(t.find("normalize-uri path-strip-dotdot full"), t.find("http-request deny"));

  // connection guard
  RenderOptions opt;
  // One limit yields two thresholds: 50 itself, and ten times that, 500.
  opt.ConnGuard.Limit = 50;
  t = RenderHTTPFrontend({"*:8081", "http", {&named}}, opt, {}, "", side_.layout());
  // The low threshold applies only while the source's gpc0 rate is zero. That counter goes up with
  // HTTP requests, so this catches sources that open connections without sending any.
  EXPECT_TRUE(Has(t, "{ sc0_conn_rate gt 50 } { sc0_gpc0_rate eq 0 }"));
  EXPECT_TRUE(Has(t, "{ sc0_conn_rate gt 500 } !{"));
  // Feeds the counter the low threshold looks at. Without this line the rate would stay zero and
  // ordinary clients would fall under the low limit.
  EXPECT_TRUE(Has(t, "    http-request sc-inc-gpc0(0)\n"));

  // hosts with their own certificate route their challenges to themselves
  auto own = Host(6, "Own", {"own.test"});
  own.SkipACMERoute = true;
  t = RenderHTTPFrontend({"*:8081", "http", {&named, &own}}, {}, {}, "", side_.layout());
  // The exclusion names only the host with SkipACMERoute; challenges for n.test still go to the
  // shared backend.
  EXPECT_TRUE(Has(t, "    use_backend be_acme_challenge if is_acme_challenge !is_own\n"));
}

// The hop header: every HTTP frontend removes what a client sent under it before any other
// request rule, and only the administration host's backend sets it, with the secret.
TEST_F(RenderTest, OnlyTheAdministrationBackendSetsTheHopHeader) {
  // 64 characters that are all hex digits, as the renderer writes the secret only if it is hex
  // text.
  const std::string secret(64, 'c');
  auto admin = Host(0, "system-admin-ui", {"admin.test"});
  admin.ForceHTTPS = true;  // with the port-80 frontend's redirect
  admin.HopSecret = secret;
  auto shop = Host(1, "Shop", {"shop.test"}, 8081);
  auto gated = Host(2, "Gated", {"gated.test"}, 8443);
  // Gives this frontend a deny rule, so there is a rule that could wrongly come before the header
  // removal.
  gated.AllowedCIDRs = {"10.0.0.0/8"};
  // A TCP frontend among the others; the loop below has to skip it, since HTTP request rules do
  // not apply there.
  auto tunnel = Host(3, "Tunnel", {}, 9443, "tcp");
  RenderOptions opt;
  opt.ConnGuard.Limit = 50;
  std::string t = Block({admin, shop, gated, tunnel}, opt);
  size_t http_frontends = 0;
  // After the first hit the search includes the newline, so only section headings match and not
  // the word inside another line.
  for (size_t at = t.find("frontend "); at != std::string::npos;
       at = t.find("\nfrontend ", at + 1)) {
    // Cuts at the first empty line. This may be only the head of a frontend, which is enough to
    // see its first request rule.
    size_t end = t.find("\n\n", at);
    std::string section = t.substr(at, end - at);
    if (!Has(section, "    mode http\n")) continue;
    ++http_frontends;
    // Position of the first request rule of any kind; it must be the removal. A rule running
    // earlier would still see the header as the client sent it.
    size_t first_rule = section.find("    http-request ");
    EXPECT_EQ(section.find("    http-request del-header X-Dodi-Ve-Hop\n"), first_rule) << section;
  }
  EXPECT_EQ(http_frontends, 4u);  // port 80, 443, 8081, 8443
  // Counted over the whole text, so the secret appears in no frontend and in no other host's
  // backend.
  EXPECT_EQ(Count(t, "X-Dodi-Ve-Hop " + secret), 1u);
  size_t set = t.find("    http-request set-header X-Dodi-Ve-Hop " + secret + "\n");
  ASSERT_NE(set, std::string::npos);
  // The last backend heading before the line must be that of the administration host, which shows
  // in whose section the line stands.
  EXPECT_EQ(t.rfind("\nbackend ", set), t.find("\nbackend be_http_system-admin-ui\n"));
  // A secret that is no hex text is left out rather than written into the line.
  admin.HopSecret = "abc def\n    use_backend x";
  EXPECT_FALSE(Has(RenderHTTPBackend(admin, 86400, false, {}, side_.layout()), "X-Dodi-Ve-Hop"));
}

TEST_F(RenderTest, TCPFrontendSNIAndDefault) {
  auto sni = Host(1, "S", {"s.test"}, 8444, "tcp");
  auto def = Host(2, "D", {}, 8444, "tcp");
  def.AllowedCIDRs = {"10.0.0.0/8"};
  // Two hosts share the port, so the server name decides. It is known only after the TLS hello,
  // which is why the refusal is a content rule and exempts connections meant for s.test.
  std::string t = RenderTCPFrontend({"*:8444", "tcp", {&sni, &def}});
  EXPECT_TRUE(Has(t, "    tcp-request content reject if !is_src_d !{ req_ssl_sni -i s.test }\n"));
  EXPECT_TRUE(Has(t, "    use_backend be_tcp_s if { req_ssl_sni -i s.test }\n"));
  EXPECT_TRUE(Has(t, "    default_backend be_tcp_d\n"));
  // Alone on its port the default host needs no server name: the source address suffices, the
  // connection is refused at once, and no inspection delay is needed.
  t = RenderTCPFrontend({"*:2525", "tcp", {&def}});
  EXPECT_TRUE(Has(t, "    tcp-request connection reject if !is_src_d\n"));
  EXPECT_FALSE(Has(t, "inspect-delay"));
}

TEST_F(RenderTest, Backends) {
  auto h = Host(1, "Web Shop", {"*.shop.test"});
  // NTLM authenticates the connection, not the single request. The backend therefore balances by
  // source despite the requested leastconn and does not share server connections.
  h.NTLMPassthrough = true;
  h.WebSocketEnabled = true;
  h.BalanceAlgorithm = "leastconn";
  h.HealthCheckType = "http";
  // Empty path and expectation select the defaults checked below: "/" and the status range
  // 200-499.
  h.HealthCheckPath = "";
  h.HealthCheckExpect = "";
  h.MaxUploadMB = 5;
  h.Backends[0].UseSSL = true;
  h.Backends[0].SSLVerify = true;  // no CA bundle under the test root: never "verify none"
  h.Backends.push_back(Backend("off", "10.0.0.6", 8080));
  // An inactive server is left out of the section completely, not written as disabled.
  h.Backends.back().IsActive = false;
  std::string t = RenderHTTPBackend(h, 86400, false, {}, side_.layout());
  EXPECT_TRUE(Has(t, "backend be_http_web-shop\n    mode http\n    balance source\n"));
  EXPECT_FALSE(Has(t, "http-reuse safe"));
  // WebSocket support and NTLM are both on here, yet the tunnel timeout is written once.
  EXPECT_EQ(Count(t, "timeout tunnel 1h"), 1u);
  EXPECT_TRUE(Has(t, "    option httpchk GET /\n"));
  EXPECT_TRUE(Has(t, "    http-check expect status 200-499\n"));
  EXPECT_FALSE(Has(t, "http-check send"));
  // The HTTP health check needs check-ssl to speak TLS to the server; with the TCP check further
  // down the word is absent.
  EXPECT_TRUE(Has(t, "    server app1 10.0.0.5:8080 check ssl verify required ca-file " +
                         side_.layout().ca_bundle + " check-ssl\n"));
  EXPECT_FALSE(Has(t, "server off"));
  // The upload limit is converted to bytes: 5 * 1024 * 1024 = 5242880.
  EXPECT_TRUE(Has(t, "{ req.body_size gt 5242880 }"));

  // Now the bundle exists. The server line names it just as before, so verification does not
  // depend on the file being there at render time.
  testutil::WriteFile(side_.layout().ca_bundle, "x");
  h.HealthCheckType = "tcp";
  h.NTLMPassthrough = false;
  h.TLSTermination = true;
  h.HSTSDays = 365;
  t = RenderHTTPBackend(h, 86400, false, {}, side_.layout());
  EXPECT_TRUE(Has(t, "    server app1 10.0.0.5:8080 check ssl verify required ca-file " +
                         side_.layout().ca_bundle + "\n"));
  EXPECT_FALSE(Has(t, "httpchk"));
  // Days become seconds, 365 * 86400 = 31536000, and the header is sent only on TLS connections.
  EXPECT_TRUE(Has(t, "\"max-age=31536000\" if { ssl_fc }"));
  EXPECT_EQ(Count(t, "timeout tunnel 1h"), 1u);

  // forwarding headers: the custom key suppresses only its own line; TLS facts only over TLS
  h.ForwardedHeaders = true;
  // Five lines: one that mentions a forwarding header, one acceptable directive, and three that
  // must not reach the backend. The end marker among them would cut the managed block short at the
  // next apply.
  h.CustomConfig =
      "X-Forwarded-Proto http\n  option httplog\nbackend x\nlua-load /x\n# END DODI-VE-MANAGED";
  t = RenderHTTPBackend(h, 86400, false, {}, side_.layout());
  EXPECT_FALSE(Has(t, "X-Forwarded-Proto https"));
  EXPECT_TRUE(Has(t, "    option forwardfor\n"));
  EXPECT_TRUE(Has(t, "    http-request set-header X-Forwarded-Ssl on if { ssl_fc }\n"));
  EXPECT_TRUE(Has(t, "    http-request set-header X-Forwarded-Port 443 if { ssl_fc }\n"));
  EXPECT_TRUE(Has(t, "    http-request set-header X-Forwarded-Host %[req.hdr(Host)]\n"));
  // The two spaces of the stored line become the four of the generated section.
  EXPECT_TRUE(Has(t, "\n    option httplog\n"));
  EXPECT_FALSE(Has(t, "backend x"));
  EXPECT_FALSE(Has(t, "lua-load"));
  EXPECT_FALSE(Has(t, "END DODI"));

  auto tcp = Host(2, "T", {}, 2525, "tcp");
  // Without a configured server timeout only the tunnel timeout is written; a configured one, 600
  // seconds below, sets both.
  EXPECT_TRUE(Has(RenderTCPBackend(tcp, {}, side_.layout()), "    timeout tunnel 1h\n"));
  EXPECT_FALSE(Has(RenderTCPBackend(tcp, {}, side_.layout()), "timeout server"));
  tcp.ServerTimeoutSeconds = 600;
  EXPECT_TRUE(Has(RenderTCPBackend(tcp, {}, side_.layout()),
                  "    timeout server 600s\n    timeout tunnel 600s\n"));
}

TEST_F(RenderTest, CustomLinesUseTheSaveJudgement) {
  // Two of the lines survive, the option and the comment. The file-reading rules, the server line
  // and the empty line are dropped, and the survivors are indented anew.
  EXPECT_EQ(IndentCustomConfig(
                "  option httplog\n\nhttp-request return status 200 file /etc/x\n"
                "acl a src -f /etc/haproxy/zerv-whitelist.acl\n# note\nserver x 1.2.3.4:1"),
            "    option httplog\n    # note\n");
}

// A stored line the save check refuses now (here one saved before "$" in double quotes was
// refused) stays out of the backend, and the log and the host's form say which and why.
TEST_F(RenderTest, CustomLinesLeftOutAreNamed) {
  auto h = Host(1, "Shop", {"shop.test"});
  h.CustomConfig =
      "option httplog\n  http-request set-header X-Home \"$HOME\"\n# DODI-VE-MANAGED\n"
      "http-request set-header X-Cost '$5'";
  auto refused = RefusedCustomLines(h.CustomConfig);
  ASSERT_EQ(refused.size(), 2u);
  // Numbers count from 1 in the stored text, including accepted lines, and the text comes back
  // without its indentation.
  EXPECT_EQ(refused[0].Number, 2);
  EXPECT_EQ(refused[0].Text, "http-request set-header X-Home \"$HOME\"");
  EXPECT_TRUE(Has(refused[0].Reason, "Eigene Konfiguration (Zeile 2): \"$\" in doppelten"));
  EXPECT_EQ(refused[1].Number, 3);
  // Must exist before the backend is rendered, since the message is logged during rendering.
  log::Capture logs;
  std::string t = RenderHTTPBackend(h, 86400, false, {}, side_.layout());
  EXPECT_TRUE(Has(t, "    option httplog\n    http-request set-header X-Cost '$5'\n")) << t;
  EXPECT_FALSE(Has(t, "HOME"));
  EXPECT_FALSE(Has(t, "DODI-VE-MANAGED"));
  // The quotes of the refused line are expected in escaped form, because the log message itself
  // puts the line in quotes.
  EXPECT_TRUE(logs.Contains(
      "Proxy-Host \"Shop\": Zeile 2 der eigenen Konfiguration wird nicht übernommen: "
      "\"http-request set-header X-Home \\\"$HOME\\\"\" — Eigene Konfiguration (Zeile 2)"))
      << logs.Text();
}

TEST_F(RenderTest, Resolvers) {
  // One line for each special case: an unrelated keyword, a duplicate with a trailing comment, an
  // address with a zone, plain IPv6, and a tab before something that is no address.
  testutil::WriteFile(side_.path("resolv.conf"),
                      "search example\nnameserver 10.0.0.1\nnameserver 10.0.0.1 # again\n"
                      "nameserver fe80::1%eth0\nnameserver ::1\nnameserver\tbogus\n");
  auto ns = SystemNameservers(side_.path("resolv.conf"));
  // File order is kept, port 53 is added, and IPv6 gets brackets so that the port can be told from
  // the address.
  EXPECT_EQ(ns, (std::vector<std::string>{"10.0.0.1:53", "[::1]:53"}));
  EXPECT_TRUE(SystemNameservers(side_.path("missing")).empty());

  RenderOptions opt;
  opt.Resolvers.Nameservers = ns;
  auto h = Host(1, "A", {"a.test"}, 8081);
  std::string t = Block({h}, opt);
  // The only server has a literal address, so the configured nameservers alone do not bring a
  // resolvers section.
  EXPECT_FALSE(Has(t, "resolvers zerv"));
  h.Backends.push_back(Backend("dns", "app.internal", 80));
  t = Block({h}, opt);
  EXPECT_TRUE(
      Has(t, "resolvers zerv\n    nameserver dns1 10.0.0.1:53\n    nameserver dns2 [::1]:53\n"));
  // Only the server given by name uses the resolvers. The final "none" lets HAProxy start even if
  // the name cannot be resolved yet.
  EXPECT_TRUE(Has(t, "server dns app.internal:80 check resolvers zerv init-addr last,libc,none\n"));
  EXPECT_TRUE(Has(t, "server app1 10.0.0.5:8080 check\n"));
}

TEST_F(RenderTest, TuningBlocks) {
  store::PerfSettings p;
  // The global section already holds two tuning blocks, which must be merged into one with the new
  // value.
  std::string base =
      "global\n    log stdout\n    # BEGIN DODI-VE-GLOBAL\n    maxconn 1\n    # END "
      "DODI-VE-GLOBAL\n"
      "    # BEGIN DODI-VE-GLOBAL\n    maxconn 2\n    # END DODI-VE-GLOBAL\n\n"
      "defaults\n    mode http\n";
  // A fixed answer keeps the result independent of the HAProxy installed on the machine.
  SetCapsProbe([] { return false; });
  p.MaxConn = 500;
  std::string t = ApplyTuning(base, p, side_.layout());
  EXPECT_EQ(Count(t, "# BEGIN DODI-VE-GLOBAL"), 1u);
  EXPECT_TRUE(Has(t, "    # BEGIN DODI-VE-GLOBAL\n    maxconn 500\n    # END DODI-VE-GLOBAL\n"));
  EXPECT_EQ(ApplyTuning(t, p, side_.layout()), t);  // idempotent
  // Zero means no limit is set, so the global block disappears with its markers. The timeouts
  // checked next are defaults and are written all the same.
  p.MaxConn = 0;
  t = ApplyTuning(t, p, side_.layout());
  EXPECT_FALSE(Has(t, "DODI-VE-GLOBAL"));
  EXPECT_TRUE(Has(t,
                  "    timeout http-request 10s\n    timeout http-keep-alive 120s\n"
                  "    timeout queue 10s\n"));
  // An empty probe hands the decision back to real detection, which a later test relies on.
  SetCapsProbe(nullptr);

  // tickets
  std::string tk = "global\n  ssl-default-bind-options ssl-min-ver TLSv1.2 no-tls-tickets\n";
  // The word is already present and must not be added a second time.
  EXPECT_EQ(ApplyTLSTickets(tk, false),
            "global\n  ssl-default-bind-options ssl-min-ver TLSv1.2 no-tls-tickets\n");
  // Allowing tickets removes just this word; the operator's other bind options stay.
  EXPECT_EQ(ApplyTLSTickets(tk, true), "global\n  ssl-default-bind-options ssl-min-ver TLSv1.2\n");
  EXPECT_EQ(ApplyTLSTickets("global\n", false),
            "global\n    ssl-default-bind-options no-tls-tickets\n");
  // An unset value leaves the operator's own no-tls-tickets in place.
  p.TLSTickets = "";
  EXPECT_TRUE(Has(ApplyTuning(tk, p, side_.layout()), "no-tls-tickets"));

  // without a global section: no block, no tickets line, no experimental line
  std::string nog = "defaults\n  http-request normalize-uri path-merge-slashes\n";
  p.MaxConn = 10;
  p.TLSTickets = "off";
  t = EnsureExperimentalDirectives(ApplyTuning(nog, p, side_.layout()));
  EXPECT_FALSE(Has(t, "GLOBAL"));
  EXPECT_FALSE(Has(t, "no-tls-tickets"));
  EXPECT_FALSE(Has(t, "expose-experimental"));
  // The mere presence of normalize-uri triggers the line, because HAProxy refuses experimental
  // directives that are not enabled in the global section.
  EXPECT_EQ(EnsureExperimentalDirectives("global\nx normalize-uri\n"),
            "global\n    expose-experimental-directives\nx normalize-uri\n");
}

// Compression sits in every HTTP backend and nowhere the frontends inherit it from: a frontend's
// compression would run before the backend's asset cache and leave nothing to store.
TEST_F(RenderTest, CompressionInTheHTTPBackendsOnly) {
  const std::string lines =
      "    compression algo gzip\n"
      "    compression type text/html text/plain text/css text/xml text/javascript "
      "application/javascript application/x-javascript application/json application/xml "
      "application/soap+xml application/rss+xml application/atom+xml application/manifest+json "
      "application/vnd.api+json image/svg+xml\n";
  // Written only when the probe reports the newer capabilities; the older HAProxy does not know
  // this keyword.
  const std::string minsize = "    compression minsize-res 1024\n";
  auto plain = Host(1, "A", {"a.test"}, 8081);
  auto cached = Host(2, "B", {"b.test"}, 8081);
  cached.CacheEnabled = true;
  auto relay = Host(3, "T", {}, 2525, "tcp");
  const std::string base = "global\n    log stdout\n\ndefaults\n    mode http\n";
  struct Case {
    std::string setting;
    bool caps;
    std::string want;  // what each HTTP backend carries
  } cases[] = {
      {"", false, lines},
      {"on", false, lines},
      {"on", true, lines + minsize},
      {"off", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("compression \"" + c.setting + "\", 3.2: " + std::to_string(c.caps));
    // The lambda refers to the current case, so the probe must not outlive the loop; it is
    // replaced in each pass and cleared after the last.
    SetCapsProbe([&] { return c.caps; });
    store::PerfSettings p;
    p.Compression = c.setting;
    auto t = RenderFullConfig(base, {plain, cached, relay}, p, {}, side_.layout(), false);
    ASSERT_TRUE(t) << t.error().message;
    // Two of the three hosts are HTTP, so the directive appears twice or not at all.
    EXPECT_EQ(Count(*t, "compression algo"), c.want.empty() ? 0u : 2u) << *t;
    // After the connection handling, before the cache rules.
    EXPECT_TRUE(Has(*t,
                    "backend be_http_a\n    mode http\n    balance roundrobin\n"
                    "    http-reuse safe\n    timeout tunnel 1h\n" +
                        c.want + "    server "))
        << *t;
    EXPECT_TRUE(Has(*t, "    timeout tunnel 1h\n" + c.want + "    acl zerv_static ")) << *t;
    // The TCP backend comes last, so everything from its heading to the end of the text can be
    // searched.
    EXPECT_FALSE(Has(t->substr(t->find("backend be_tcp_t")), "compression"));
    // Cuts out the tuning block of the defaults section, from which the frontends would inherit.
    auto defaults = t->substr(t->find("# BEGIN DODI-VE-DEFAULTS"));
    EXPECT_FALSE(Has(defaults.substr(0, defaults.find("# END DODI-VE-DEFAULTS")), "compression"));
  }
  SetCapsProbe(nullptr);
}

// The whole pipeline edits the operator's sections without copying the generated block per
// edit; the result must be what the edits give when applied to the whole text.
TEST_F(RenderTest, FullConfigEqualsTheEditsOnTheWholeText) {
  // Values that force an edit in both the global and the defaults section, so the comparison is
  // not made on unchanged text.
  store::PerfSettings p;
  p.MaxConn = 700;
  p.TimeoutClient = 40;
  p.TLSTickets = "off";
  auto plain = Host(1, "A", {"a.test"}, 8081);
  auto cached = Host(2, "B", {"b.test"}, 8082);
  cached.CacheEnabled = true;  // brings normalize-uri into the generated block
  const std::string old_block =
      "# BEGIN DODI-VE-MANAGED\nbackend be_old\n    server s 10.0.0.1:80\n# END DODI-VE-MANAGED\n";
  // Three shapes of an operator's file: an old block with own lines after it, no markers at all,
  // and no global section.
  const std::vector<std::string> bases = {
      "global\n    stats socket /run/haproxy/admin.sock mode 660 level admin\n\ndefaults\n"
      "    mode http\n\n" +
          old_block + "\nlisten own\n    bind :9999\n",
      "global\n    log stdout format raw local0\n\ndefaults\n    mode http\n",
      "defaults\n    mode http\n" + old_block,
  };
  SetCapsProbe([] { return false; });
  // The first set renders without the cache rules, the second with them, so the experimental
  // directive is tested as both absent and needed.
  for (const auto& hosts : {std::vector<store::ProxyHost>{plain}, {plain, cached}}) {
    for (const auto& base : bases) {
      auto block =
          RenderConfigGated(hosts, RenderOptionsFromPerf(p, side_.layout()), {}, side_.layout());
      ASSERT_TRUE(block);
      // The reference result, one edit after another. The block goes in first and the experimental
      // directive comes last, because that step must see the normalize-uri of the generated block.
      std::string want = ApplyManagedBlock(base, *block);
      want = EnsureStatsSocketGroup(want);
      want = EnsureExperimentalDirectives(ApplyTuning(want, p, side_.layout()));
      auto got = RenderFullConfig(base, hosts, p, {}, side_.layout(), true);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, want) << "base:\n" << base;
    }
  }
  SetCapsProbe(nullptr);
}

TEST(Version, Parse) {
  EXPECT_EQ(ParseVersion("HAProxy version 2.6.12-1+deb12u4 2026/10/17").Major, 2);
  EXPECT_EQ(ParseVersion("HAProxy version 2.6.12-1+deb12u4 2026/10/17").Minor, 6);
  // 3.1 shares the major number with 3.2, so the minor number decides.
  EXPECT_FALSE(ParseVersion("HAProxy version 3.1.0").AtLeast(3, 2));
  EXPECT_TRUE(ParseVersion("HAProxy version 3.2.1").AtLeast(3, 2));
  // The minor number 0 is below 2, but a greater major number is enough.
  EXPECT_TRUE(ParseVersion("HAProxy version 4.0.0").AtLeast(3, 2));
  // Text without a version gives 0, which stays below every requirement instead of raising an
  // error.
  EXPECT_EQ(ParseVersion("nothing").Major, 0);
  // Asks the HAProxy installed on the machine, so these two lines hold only in an environment with
  // that release.
  EXPECT_EQ(DetectVersion().Major, 2);  // Debian 12 ships 2.6
  EXPECT_FALSE(DetectCaps());
}

TEST(ReadConfig, MissingFileIsEmpty) {
  testutil::TempDir tmp;
  // A missing file is a valid, empty starting point, whereas a path that exists but cannot be read
  // is an error. Callers can thus tell a first setup from a failure.
  auto r = ReadConfig(tmp / "nope.cfg");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_FALSE(ReadConfig(tmp.str()));  // a directory cannot be read
}

}  // namespace
}  // namespace dodive::haproxy
