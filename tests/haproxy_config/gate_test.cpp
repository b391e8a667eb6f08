// Which hosts get a device-certificate gate, where its sockets live, and what the router and
// the legs say.
#include <filesystem>

#include <gtest/gtest.h>

#include "fixture.h"
#include "haproxy/gate.h"
#include "haproxy/render.h"
#include "haproxy/render_parts.h"
#include "haproxy/switches.h"
#include "store/settings.h"

namespace dodive::haproxy {
namespace {

// A host that meets every condition for a gate except the certificate file: an ID, a hostname, TLS
// termination and the default mode. Tests then take away one condition at a time. Port 443 is what
// leads to the "*:443" group and the "all-443" names below.
store::ProxyHost Gated(int64_t id, const std::string& name, const std::string& hostname) {
  store::ProxyHost h;
  h.ID = id;
  h.Name = name;
  h.Hostnames = {hostname};
  h.ListenPort = 443;
  h.TLSTermination = true;
  h.DeviceCertAccess = true;
  h.Backends = {testing::Backend("app1", "10.0.0.5", 8080)};
  return h;
}

// Plain substring search, so indentation and line breaks in the needle are part of what is
// checked.
bool Has(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Covers tab and space indentation. The line with two words after user is passed over and leaves
// the earlier value, and the user under defaults belongs to another section.
TEST(ParseBaseEnv, GlobalSectionOnly) {
  auto env = ParseBaseEnv(
      "global\n\tchroot /var/lib/haproxy\n  user haproxy\n  group haproxy\n"
      "  user two words\n"
      "defaults\n  user other\n");
  EXPECT_EQ(env.Chroot, "/var/lib/haproxy");
  EXPECT_EQ(env.User, "haproxy");
  EXPECT_EQ(env.Group, "haproxy");
  // Comments are nothing to HAProxy: one in the first column does not end the section.
  env = ParseBaseEnv("global\n  user a\n# note\n  chroot /srv/jail\n  # chroot /commented\n");
  // The chroot after the unindented comment is still read, and the commented one after it does not
  // replace it.
  EXPECT_EQ(env.Chroot, "/srv/jail");
  // A section line with a name after "global" does not count as the global section, so its chroot
  // is not taken.
  env = ParseBaseEnv("global named\n  chroot /x\n");
  EXPECT_EQ(env.Chroot, "");
}

// The steps share one side that fills up as the test goes on: first no CA, then the CA without a
// certificate for the portal, then both. Moving an AddDeviceCA or AddCert call changes which
// warnings appear.
TEST(ResolveCertGates, WarningsAndPlan) {
  testing::HAProxySide side;
  const Layout& l = side.layout();
  auto portal = Gated(9, "Portal", "portal.test");
  // No device CA: no gate, one warning.
  auto r = ResolveCertGates({portal}, {}, l);
  ASSERT_TRUE(r);
  // A missing CA is no error: the call succeeds with an inactive set, and the warning says that
  // the hosts concerned are closed from outside until the CA is back.
  EXPECT_FALSE(r->Set.Active());
  ASSERT_EQ(r->Warnings.size(), 1u);
  EXPECT_EQ(r->Warnings[0], "Gerätezertifikate sind aktiv, aber die CA fehlt (" + l.device_ca_pem +
                                ") — die betroffenen Hosts sind von außen gesperrt, bis sie "
                                "wieder da ist");

  // The CRL is left out on purpose, as HasCRL is expected to be false further down.
  side.AddDeviceCA(false, {9});
  auto tcp = Gated(3, "Relay", "relay.test");
  tcp.Mode = "tcp";
  auto admin = Gated(0, "system-admin-ui", "admin.test");
  // With its certificate in place, the ID of 0 is the only thing that keeps this host from a gate.
  side.AddCert("admin.test");
  auto nocert = Gated(4, "No Cert", "nocert.test");
  r = ResolveCertGates({tcp, admin, nocert, portal}, {}, l);
  ASSERT_TRUE(r);
  // Comparing whole vectors also fixes the order: warnings follow the hosts as passed in. The
  // portal is among them because its certificate is added only afterwards.
  EXPECT_EQ(r->Warnings,
            (std::vector<std::string>{
                "Host \"Relay\": Gerätezertifikate verlangen HTTP-Modus, TLS-Terminierung und "
                "mindestens einen Hostnamen — Einstellung wird ignoriert",
                "Host \"system-admin-ui\": interner Host ohne Datenbank-ID — Gerätezertifikate "
                "werden dort nicht unterstützt",
                "Host \"No Cert\": Gerätezertifikate aktiv, aber kein Server-Zertifikat gefunden — "
                "der Host ist von außen gesperrt",
                "Host \"Portal\": Gerätezertifikate aktiv, aber kein Server-Zertifikat gefunden — "
                "der Host ist von außen gesperrt"}));
  side.AddCert("portal.test");
  r = ResolveCertGates({portal}, {}, l);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Set.Active());
  EXPECT_FALSE(r->Set.HasCRL);
  EXPECT_EQ(r->Set.Gates.at(9).ACLPath, l.devicecerts_dir + "/9.serials");
  // The bind address becomes part of the file name, with "*:443" written as "all-443", followed by
  // the leg. Without a chroot, the bind and connect paths are the same.
  EXPECT_EQ(r->Set.Plan.BindPath("*:443", "cert"), l.socket_dir + "/zerv-tls-all-443-cert.sock");
  EXPECT_EQ(r->Set.Plan.ConnectPath("*:443", "cert"), l.socket_dir + "/zerv-tls-all-443-cert.sock");

  // chroot: bound inside it, reached from its root
  std::string jail = side.path("jail");
  std::filesystem::create_directories(jail);
  r = ResolveCertGates({portal}, {jail, "haproxy", "haproxy"}, l);
  ASSERT_TRUE(r);
  // HAProxy opens its listeners before it enters the chroot and connects to servers afterwards, so
  // one socket needs two names: the full path to bind, and the path without the jail prefix to
  // connect.
  EXPECT_EQ(r->Set.Plan.BindPath("*:443", "cert"), jail + "/zerv-tls-all-443-cert.sock");
  EXPECT_EQ(r->Set.Plan.ConnectPath("*:443", "cert"), "/zerv-tls-all-443-cert.sock");
  // Unlike a missing CA or certificate, a chroot folder that does not exist fails the whole call.
  r = ResolveCertGates({portal}, {side.path("missing"), "", ""}, l);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "chroot \"" + side.path("missing") +
                                   "\" aus der HAProxy-Basiskonfiguration existiert nicht — die "
                                   "internen Sockets könnten dort nicht angelegt werden");
}

// The portal's own socket name is only 27 characters, so a 64-character folder would give 91. It
// is still refused, which shows that the check counts with the longest possible name and not with
// the one in use.
TEST(ResolveCertGates, SocketPathLimit) {
  testing::HAProxySide side;
  side.AddDeviceCA(false, {9});
  side.AddCert("portal.test");
  auto portal = Gated(9, "Portal", "portal.test");
  // "/zerv-tls-0-0-0-0-65535-plain.sock" is 34 characters: 63 + 34 = 97 still fits.
  std::string base = side.root() + "/";
  // Pads the folder to exactly 63 characters: a base of 20 gets 43 times "c". The subtraction is
  // unsigned, so the test root with its slash must not be longer than 63.
  std::string ok = base + std::string(63 - base.size(), 'c');
  std::string too_long = ok + "d";
  // Both folders must exist, or the call would fail on the missing chroot before the length
  // matters.
  std::filesystem::create_directories(ok);
  std::filesystem::create_directories(too_long);
  EXPECT_TRUE(ResolveCertGates({portal}, {ok, "", ""}, side.layout()));
  // One character more gives 64 + 34 = 98, just over the limit of 97.
  auto r = ResolveCertGates({portal}, {too_long, "", ""}, side.layout());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "interner Socket-Pfad unter \"" + too_long +
                                   "\" wird zu lang (max 97 Zeichen) — HAProxy könnte ihn nicht "
                                   "anlegen");
}

TEST(GateRender, LegsRouterAndCANames) {
  testing::HAProxySide side;
  side.AddDeviceCA(true, {9});
  side.AddCert("portal.test");
  auto portal = Gated(9, "Portal", "portal.test");
  // The allowed network is what gives the rules below their source conditions: clients inside it
  // need no certificate.
  portal.AllowedCIDRs = {"10.0.0.0/8"};
  auto r = ResolveCertGates({portal}, DefaultBaseEnv(), side.layout());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Set.HasCRL);
  // The group holds a pointer to portal, so the host must outlive it.
  FrontendGroup g{"*:443", "http", {&portal}};
  std::string t = RenderGroup(g, {}, r->Set, side.layout());
  const Layout& l = side.layout();
  EXPECT_TRUE(Has(t,
                  "    use_backend be_tlsleg_all-443_cert if sni_portal !rsrc_portal\n"
                  "    default_backend be_tlsleg_all-443_plain\n"));
  // Ignoring certificate errors lets the TLS handshake finish, so a client with a bad certificate
  // gets an HTTP 403 from the rules instead of a broken connection.
  EXPECT_TRUE(
      Has(t, " crl-file " + l.device_ca_crl + " crt-ignore-err all ca-ignore-err all alpn"));
  // accept-proxy takes the client's address from the PROXY header. Over a unix socket the leg
  // would otherwise not know it, and the source rules could not work.
  EXPECT_TRUE(Has(t, "    bind unix@" + l.socket_dir +
                         "/zerv-tls-all-443-plain.sock accept-proxy user haproxy group haproxy "
                         "mode 600 ssl crt-list " +
                         l.crt_list + " alpn h2,http/1.1\n"));
  // plain leg: only the allowed networks; cert leg: certificate, verification, allowlist
  EXPECT_TRUE(Has(t, "    http-request deny deny_status 403 if is_portal !is_src_portal\n"));
  EXPECT_TRUE(Has(t, "if is_portal !is_src_portal !{ ssl_c_used }\n"));
  EXPECT_TRUE(Has(t, "if is_portal !is_src_portal !devcert_portal\n"));
  // The serial is compared as a hex string without regard to case, against the allowlist file of
  // host 9.
  EXPECT_TRUE(Has(t, "    acl devcert_portal ssl_c_serial,hex -m str -i -f " + l.devicecerts_dir +
                         "/9.serials\n"));
  // both legs refuse overlong Content-Length values; the TLS router (TCP) has no such rule
  EXPECT_EQ(Count(t,
                  "http-request deny deny_status 400 if { req.fhdr(content-length) -m reg "
                  "[0-9]{20} }\n"),
            2u);
  // This switch holds for the whole process and RenderGroup reads it while rendering. It is set
  // back right after the call, before the expectation, so that later tests see the default.
  SetDeviceCertCANames(false);
  t = RenderGroup(g, {}, r->Set, side.layout());
  SetDeviceCertCANames(true);
  EXPECT_TRUE(Has(t, "ca-ignore-err all no-ca-names alpn h2,http/1.1\n"));
}

// The preview of one host is exactly its part of the full render.
TEST(RenderHostSection, MatchesFullRender) {
  // The three hosts take different paths through the renderer: a gated one, a plain TLS host with
  // cache, and a TCP relay without TLS or hostnames.
  testing::HAProxySide side;
  side.AddDeviceCA(false, {9});
  side.AddCert("portal.test");
  side.AddCert("shop.test");
  auto portal = Gated(9, "Portal", "portal.test");
  store::ProxyHost shop;
  shop.ID = 2;
  shop.Name = "Shop";
  shop.Hostnames = {"shop.test"};
  shop.ListenPort = 8443;
  shop.TLSTermination = true;
  shop.CacheEnabled = true;
  shop.Backends = {testing::Backend("a", "10.0.0.1", 80)};
  store::ProxyHost relay;
  relay.ID = 3;
  relay.Name = "Relay";
  relay.Mode = "tcp";
  relay.ListenPort = 2525;
  relay.Backends = {testing::Backend("m", "10.0.0.2", 25)};
  std::vector<store::ProxyHost> hosts{portal, shop, relay};
  auto full = GenerateConfigText("global\n    user haproxy\n    group haproxy\n", hosts,
                                 store::PerfSettings{}, side.layout());
  ASSERT_TRUE(full) << full.error().message;
  for (const auto& h : hosts) {
    auto one = RenderHostSection(h, side.layout());
    ASSERT_TRUE(one) << one.error().message;
    // The preview must occur in the full text as one unbroken piece, so a difference of a single
    // space fails.
    EXPECT_TRUE(Has(full->Text, *one)) << h.Name << "\n" << *one;
    EXPECT_FALSE(Has(*one, "DODI-VE-MANAGED"));
    // No host here listens on port 80, so that frontend, like the marker above, belongs to the
    // full file and must not leak into a preview.
    EXPECT_FALSE(Has(*one, "fe_http_80"));
  }
}

}  // namespace
}  // namespace dodive::haproxy
