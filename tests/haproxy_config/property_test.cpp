// Property: every set of hosts that passes the host validation (and the store's conflict
// rules) renders to a configuration that the real HAProxy accepts.
#include <cstdlib>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "fixture.h"
#include "haproxy/gate.h"
#include "haproxy/names.h"
#include "haproxy/render.h"
#include "haproxy/switches.h"
#include "haproxy/validate.h"
#include "pki/ipnet.h"
#include "store/settings.h"

namespace dodive::haproxy {
namespace {

// Source of all random choices in the property test. Everything is drawn from one seeded engine,
// so a seed fixes the whole run, and a draw added, removed or moved shifts every draw after it.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Int yields 1 to 100, so 0 percent never hits and 100 percent always does.
  bool Coin(int percent = 50) { return Int(1, 100) <= percent; }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    // The list must not be empty: its upper bound would be -1, below the lower bound 0, which the
    // distribution does not allow. The result refers into the caller's vector.
    return v[static_cast<size_t>(Int(0, static_cast<int>(v.size()) - 1))];
  }
  std::string Label() {
    static const std::string chars = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    int n = Int(1, 10);
    for (int i = 0; i < n; ++i) s += chars[static_cast<size_t>(Int(0, 35))];
    // The hyphen replaces the second character only from three characters on, so it never ends up
    // first or last: "abc" becomes "a-c".
    if (n > 2 && Coin(20)) s[1] = '-';
    return s;
  }
  // Every label brings its own dot, so two labels give "ab.c3.test"; one name in ten gets a
  // wildcard in front.
  std::string Hostname() {
    std::string h = Coin(10) ? "*." : "";
    int labels = Int(1, 3);
    for (int i = 0; i < labels; ++i) h += Label() + ".";
    return h + "test";
  }
  std::string IPv4() {
    // The first octet stays between 1 and 223, which leaves out 0 and the multicast range from
    // 224.
    return std::to_string(Int(1, 223)) + "." + std::to_string(Int(0, 255)) + "." +
           std::to_string(Int(0, 255)) + "." + std::to_string(Int(0, 255));
  }
  std::string CIDR() {
    switch (Int(0, 3)) {
      case 0:
        return IPv4();
      case 1:
        return IPv4() + "/" + std::to_string(Int(1, 32));
      case 2:
        // The decimal number is read as a hexadecimal group; at most four digits keep it well
        // formed.
        return "2001:db8:" + std::to_string(Int(0, 9999)) + "::/" + std::to_string(Int(16, 128));
      default:
        return "fd00::" + std::to_string(Int(1, 9999));
    }
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// Lines are drawn for HTTP and TCP hosts alike, so a host may get lines that do not suit its mode.
// Such a host counts only if ValidateProxyHost passes it.
const std::vector<std::string> kCustomLines = {
    "option httplog",
    "timeout server 45s",
    "http-response set-header X-Frame-Options SAMEORIGIN",
    "http-request set-header X-Client-IP %[src]",
    "acl is_api path_beg /api",
    "http-request deny if { path_beg /admin } !{ src 10.0.0.0/8 }",
    "retries 3",
    "option redispatch",
    "# just a note",
    "http-check expect status 200",
    "compression algo gzip",
    "maxconn 500",
    "balance leastconn",
    "option forwardfor",
    "http-request set-header X-Forwarded-Proto https",
    "cookie SRV insert indirect nocache",
};

// The list is short on purpose of collisions: hosts of one round often land on the same port and
// then share a frontend or conflict.
const std::vector<int64_t> kPorts = {443, 8081, 8443, 9443, 2525, 10000, 60001};

// The result is a candidate, not a valid host; the caller discards what the validation refuses.
// Mode and hostnames are filled first because later fields depend on them.
store::ProxyHost RandomHost(Gen& g, int64_t id) {
  store::ProxyHost h;
  h.ID = id;
  h.Name = "Host " + g.Label() + " " + std::to_string(id);
  h.Mode = g.Coin(75) ? "http" : "tcp";
  h.ListenAddress = g.Coin(80) ? "*" : (g.Coin(50) ? "127.0.0.1" : "::1");
  h.ListenPort = g.Pick(kPorts);
  // Zero names makes a default host, the one that takes requests no other host of the frontend
  // claims.
  int names = g.Int(0, 3);
  for (int i = 0; i < names; ++i) h.Hostnames.push_back(g.Hostname());
  static const std::vector<std::string> algos = {"roundrobin", "static-rr", "leastconn", "first",
                                                 "source",     "random",    "uri"};
  h.BalanceAlgorithm = g.Pick(algos);
  // Balancing by URI needs an HTTP request to look at, so a TCP host falls back to the source
  // address.
  if (h.Mode == "tcp" && h.BalanceAlgorithm == "uri") h.BalanceAlgorithm = "source";
  if (g.Coin(40)) {
    int n = g.Int(1, 3);
    for (int i = 0; i < n; ++i) h.AllowedCIDRs.push_back(g.CIDR());
  }
  if (h.Mode == "http") {
    // The coin is thrown before the hostname check, so the number of draws does not depend on the
    // names. TLS needs a name because the test creates certificates per hostname.
    h.TLSTermination = g.Coin(50) && !h.Hostnames.empty();
    h.ForceHTTPS = g.Coin(40);
    h.NTLMPassthrough = g.Coin(15);
    h.WebSocketEnabled = g.Coin(60);
    h.SecurityHeaders = g.Coin(40);
    h.HSTSDays = g.Coin(30) ? g.Int(1, 730) : 0;
    h.ForwardedHeaders = g.Coin(40);
    h.ForwardedForOverwrite = g.Coin(30);
    h.MaxUploadMB = g.Coin(30) ? g.Int(1, 2048) : 0;
    h.CacheEnabled = g.Coin(30);
    h.CacheImmutable = h.CacheEnabled && g.Coin(50);
    h.HealthCheckType = g.Coin(50) ? "http" : "tcp";
    static const std::vector<std::string> paths = {"/", "/healthz", "/status?full=1",
                                                   "/a/b-c_d.e~f;g=h", ""};
    static const std::vector<std::string> expects = {"200", "200-399", "200,301-302", "", "204"};
    h.HealthCheckPath = g.Pick(paths);
    h.HealthCheckExpect = g.Pick(expects);
    // Device certificates are presented in the TLS handshake, so the flag is drawn only for hosts
    // that terminate TLS.
    h.DeviceCertAccess = h.TLSTermination && g.Coin(30);
    h.EnrollExempt = false;
    h.SkipACMERoute = g.Coin(20);
  } else {
    h.MailSendProxy = g.Coin(30);
  }
  h.ServerTimeoutSeconds = g.Coin(30) ? g.Int(1, 7200) : 0;
  h.QueueTimeoutSeconds = g.Coin(20) ? g.Int(1, 120) : 0;
  if (g.Coin(30)) {
    int n = g.Int(1, 4);
    // Draws are made with repetition, so the same directive can stand twice in one host.
    for (int i = 0; i < n; ++i) h.CustomConfig += g.Pick(kCustomLines) + "\n";
  }
  int backends = g.Int(1, 3);
  for (int i = 0; i < backends; ++i) {
    store::ProxyBackend b;
    // The index keeps server names distinct within the host, whatever label follows: "srv0_ab" and
    // "srv1_ab".
    b.Name = "srv" + std::to_string(i) + (g.Coin(30) ? "_" + g.Label() : "");
    static const std::vector<std::string> addrs = {"127.0.0.1", "10.1.2.3", "::1", "2001:db8::10",
                                                   "localhost"};
    b.Address = g.Pick(addrs);
    b.Port = g.Int(1, 65535);
    b.IsBackup = g.Coin(20);
    b.IsActive = g.Coin(85);
    b.UseSSL = g.Coin(30);
    b.SSLVerify = g.Coin(50);
    b.MaxConn = g.Coin(30) ? g.Int(1, 100000) : 0;
    h.Backends.push_back(b);
  }
  return h;
}

// What the proxy pages refuse before a host is stored: slug clashes, HTTP and TCP on one
// port, a second default host of a frontend.
bool ConflictsWith(const store::ProxyHost& h, const std::vector<store::ProxyHost>& hosts) {
  for (const auto& o : hosts) {
    // Slugs are compared, not names, because sections are named after the slug: two different
    // names with one slug would give two sections of the same name.
    if (Slug(o.Name) == Slug(h.Name)) return true;
    bool same_port = o.ListenAddress == h.ListenAddress && o.ListenPort == h.ListenPort;
    if (same_port && o.Mode != h.Mode) return true;
    if (same_port && o.Mode == h.Mode && o.Hostnames.empty() && h.Hostnames.empty()) return true;
  }
  return false;
}

TEST(Property, RandomValidHostsPassHAProxy) {
  // Setting DODIVE_SEED to the seed printed by a failed run repeats it; text that is no number
  // reads as 0.
  uint64_t seed = std::getenv("DODIVE_SEED")
                      ? std::strtoull(std::getenv("DODIVE_SEED"), nullptr, 10)
                      : 20261214;
  // DODIVE_ROUNDS must be a positive number. With 0 nothing is checked, and the final expectation
  // fails because 0 is not greater than 0.
  int rounds = std::getenv("DODIVE_ROUNDS") ? std::atoi(std::getenv("DODIVE_ROUNDS")) : 80;
  Gen g(seed);
  testing::HAProxySide side;
  std::vector<int64_t> ids;
  // Host IDs restart at 1 in each round and reach 6 at most, so eight IDs cover every host.
  for (int64_t i = 1; i <= 8; ++i) ids.push_back(i);
  side.AddDeviceCA(true, ids);
  testutil::WriteFile(side.layout().resolv_conf, "nameserver 127.0.0.53\n");
  // The CA bundle of the verified servers (the form refuses them without one).
  testutil::WriteFile(side.layout().ca_bundle,
                      testutil::ReadFile("/etc/ssl/certs/ca-certificates.crt"));
  std::string base = testing::DebianBaseConfig();
  int checked = 0, refused = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<store::ProxyHost> hosts;
    int n = g.Int(1, 6);
    // The counter only limits the attempts to 40; the host's ID comes from the list size, so
    // accepted hosts are numbered without gaps. A round may end with fewer than n hosts.
    for (int64_t id = 1; static_cast<int>(hosts.size()) < n && id <= 40; ++id) {
      auto h = RandomHost(g, static_cast<int64_t>(hosts.size()) + 1);
      if (!ValidateProxyHost(h, h.Backends) || !pki::ValidateCIDRs(h.AllowedCIDRs) ||
          ConflictsWith(h, hosts)) {
        continue;
      }
      hosts.push_back(h);
    }
    // Certificates exist for most TLS hosts (a deploy refuses a TLS listener without any).
    for (const auto& h : hosts) {
      for (const auto& name : h.Hostnames) {
        // The names left without a certificate lead to the certificate refusals that are allowed
        // below.
        if (g.Coin(80)) side.AddCert(name);
      }
    }
    // Each setting stays at zero or empty in part of the rounds, so defaults are rendered as well
    // as explicit values.
    store::PerfSettings perf;
    perf.ConnGuardLimit = g.Coin(30) ? g.Int(1, 1000) : 0;
    perf.DNSResolvers = g.Coin(30);
    perf.CacheMaxSizeMB = g.Coin(50) ? g.Int(1, 1024) : 0;
    perf.CacheMaxObjectKB = g.Coin(50) ? g.Int(1, 512) : 0;
    perf.CacheMaxAge = g.Coin(50) ? g.Int(1, 100000) : 0;
    perf.TLSTickets = g.Coin(50) ? "off" : "on";
    perf.Compression = g.Coin(20) ? "off" : "";
    perf.ServerStatePersist = g.Coin(30);
    perf.MaxConn = g.Coin(30) ? g.Int(100, 100000) : 0;
    // These switches are global to the process and are thrown anew for each round, before anything
    // is rendered.
    SetBanEnforce(g.Coin(50));
    SetCrowdSecEnforce(g.Coin(30));
    SetDeviceCertCANames(g.Coin(50));

    // The same gate set goes to the renderer and to WriteCrtLists, so the bind lines and the
    // certificate lists describe the same hosts.
    auto gates = ResolveCertGates(hosts, ParseBaseEnv(base), side.layout());
    ASSERT_TRUE(gates) << gates.error().message;
    auto text = RenderFullConfig(base, hosts, perf, gates->Set, side.layout(), true);
    if (!text) {
      // Only the two refusals that stand for HAProxy's own are allowed here.
      const std::string& m = text.error().message;
      // A refusal with any other message fails the test, but the remaining rounds still run.
      EXPECT_TRUE(m.find("Asset-Cache") != std::string::npos ||
                  m.find("kein Zertifikat") != std::string::npos ||
                  m.find("für keinen Host wurde ein Zertifikat") != std::string::npos)
          << m;
      ++refused;
      continue;
    }
    // The lists must be on disk before the check, since HAProxy loads the files a configuration
    // names.
    side.WriteCrtLists(hosts, gates->Set);
    std::string cfg = side.path("haproxy.cfg");
    testutil::WriteFile(cfg, *text);
    std::string out = testing::HAProxyCheck(cfg);
    // Empty output means accepted. The first rejected configuration ends the test and is printed
    // in full with seed and round.
    ASSERT_EQ(out, "") << "seed " << seed << " round " << round << "\n" << *text;
    ++checked;
  }
  std::printf("seed %llu: %d configurations accepted by HAProxy, %d refused before the check\n",
              static_cast<unsigned long long>(seed), checked, refused);
  // Guards against a run that passes because nearly everything was refused earlier: with 80
  // rounds, at least 41 must have reached HAProxy.
  EXPECT_GT(checked, rounds / 2);
  // Puts the switches back to the values that RenderTest also restores, so tests in the same
  // process start alike.
  SetBanEnforce(true);
  SetCrowdSecEnforce(false);
  SetDeviceCertCANames(true);
}

}  // namespace
}  // namespace dodive::haproxy
