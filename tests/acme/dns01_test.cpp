// DNS-01 through the five providers' APIs (a stand-in speaking their wire format over HTTPS),
// the propagation wait against the mock DNS on the public resolvers' addresses, and a wildcard
// certificate from pebble validated over DNS-01.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "acme/acme.h"
#include "acme/dns.h"
#include "dns_standin.h"
#include "paths/paths.h"
#include "pebble.h"
#include "pki/bundle.h"

namespace dodive::acme {
namespace {

using namespace std::chrono_literals;
using Creds = std::map<std::string, std::string>;

Creds credsFor(const std::string& provider) {
  auto all = testutil::StandinCredentials();
  Creds c;
  for (auto& [k, v] : all.items()) c[k] = v.get<std::string>();
  if (provider == "dns_ovh") c["OVH_END_POINT"] = " OVH-EU ";
  return c;
}

TEST(DNS01Names, CandidatesRelativeNamesSnippetsAndRefusals) {
  EXPECT_EQ(parentDomains("a.b.example.com"),
            (std::vector<std::string>{"a.b.example.com", "b.example.com", "example.com"}));
  EXPECT_EQ(parentDomains("example.com."), (std::vector<std::string>{"example.com"}));
  EXPECT_TRUE(parentDomains("localhost").empty());
  EXPECT_EQ(relativeName("_acme-challenge.a.example.com.", "example.com"), "_acme-challenge.a");
  EXPECT_EQ(relativeName("_acme-challenge.example.org", "example.com"),
            "_acme-challenge.example.org");
  EXPECT_EQ(errorSnippet("  short \n"), "short");
  EXPECT_EQ(errorSnippet(std::string(5000, 'x')), std::string(200, 'x') + "…");
  // The signature OVH documents: "$1$" + SHA-1 over the joined parts.
  EXPECT_EQ(ovhSignature("s", "c", "GET", "https://eu.api.ovh.com/1.0/auth/time", "", "1"),
            "$1$9cdbbd8ac8570a43c5bc1badab1e5976ca81f750");

  auto d = std::chrono::steady_clock::now() + 5s;
  struct Case {
    std::string provider;
    Creds creds;
    std::string domain, want;
  } cases[] = {
      {"DNS_CF", {}, "a.test", "unbekannter DNS-Provider \"DNS_CF\""},
      {"dns_aws",
       {},
       "a.test",
       "DNS-Provider \"dns_aws\" ist noch nicht nativ unterstützt. Nativ verfügbar: Cloudflare, "
       "Hetzner, DigitalOcean, GoDaddy, OVH. Alternativ HTTP-01 (Port 80) verwenden."},
      {"dns_cf", {{"CF_Token", "  "}}, "a.test", "Cloudflare: CF_Token fehlt"},
      {"dns_hetzner", {}, "a.test", "Hetzner: HETZNER_Token fehlt"},
      {"dns_do", {}, "a.test", "DigitalOcean: DO_API_KEY fehlt"},
      {"dns_gd", {{"GD_Key", "k"}}, "a.test", "GoDaddy: GD_Key/GD_Secret fehlen"},
      {"dns_ovh",
       {{"OVH_APP_KEY", "k"}},
       "a.test",
       "OVH: OVH_APP_KEY/OVH_APP_SECRET/OVH_CONSUMER_KEY fehlen"},
  };
  for (const auto& c : cases) {
    auto r = setupDNS01(d, c.provider, c.creds, c.domain, "v");
    ASSERT_FALSE(r) << c.provider;
    EXPECT_EQ(r.error().message, c.want);
  }
}

class DNS01 : public ::testing::Test {
 protected:
  void SetUp() override {
    pebble_ = std::make_unique<testutil::Pebble>(tmp.str(), 8888);
    ASSERT_TRUE(pebble_->ok()) << pebble_->Log();
    standin_ = std::make_unique<testutil::DNSStandin>(
        tmp.str(), "127.0.0.1", 8443, std::vector<std::string>{"shop.test", "big.test"});
    ASSERT_TRUE(standin_->ok()) << testutil::ReadFile(tmp / "standin.log");
    // One trust store holding pebble's and the stand-in's certificates.
    testutil::WriteFile(tmp / "trust.pem", testutil::ReadFile(pebble_->TLSCert()) +
                                               testutil::ReadFile(standin_->CA()));
    auto p = paths::Paths::UnderRoot(tmp.str());
    p.ca_bundle = tmp / "trust.pem";
    paths::Set(p);
    ProviderBases b;
    b.cloudflare = b.hetzner = b.digitalocean = b.godaddy = standin_->Base();
    for (auto& [k, v] : b.ovh) v = standin_->Base() + "/1.0";
    SetProviderBases(b);
  }
  void TearDown() override {
    SetProviderBases(ProviderBases{});
    SetPropagationLimit(120s);
    paths::Set(paths::Paths{});
  }
  std::vector<std::string> Log() {
    std::vector<std::string> out;
    auto st = standin_->State();
    for (auto& l : st["log"]) out.push_back(l.get<std::string>());
    return out;
  }
  Deadline Soon() { return std::chrono::steady_clock::now() + 60s; }

  testutil::TempDir tmp;
  std::unique_ptr<testutil::Pebble> pebble_;
  std::unique_ptr<testutil::DNSStandin> standin_;
};

TEST_F(DNS01, EveryProviderCreatesWaitsAndCleansUp) {
  for (std::string p : {"dns_cf", "dns_hetzner", "dns_do", "dns_gd", "dns_ovh"}) {
    SCOPED_TRACE(p);
    auto cleanup = setupDNS01(Soon(), p, credsFor(p), "*.a.shop.test", "val-" + p);
    ASSERT_TRUE(cleanup) << cleanup.error().message;
    // The wait is over: every public resolver sees the value.
    for (const auto& r : PublicResolvers()) {
      EXPECT_TRUE(txtHasValue(r.address, "_acme-challenge.a.shop.test", "val-" + p));
    }
    auto st = standin_->State();
    EXPECT_EQ(st["records"]["_acme-challenge.a.shop.test"], nlohmann::json({"val-" + p}));
    (*cleanup)();
    (*cleanup)();  // once only
    st = standin_->State();
    EXPECT_FALSE(st["records"].contains("_acme-challenge.a.shop.test")) << st.dump();
  }
  auto st = standin_->State();
  EXPECT_EQ(st["created"], 5);
  EXPECT_EQ(st["deleted"], 5);
  EXPECT_TRUE(st["refused"].empty()) << st.dump();  // the OVH signature and every token passed
  auto log = Log();
  ASSERT_GE(log.size(), 3u);
  // Cloudflare asked the candidates longest first and stopped at the first zone found.
  EXPECT_EQ(log[0], "GET /client/v4/zones?name=a.shop.test&status=active");
  EXPECT_EQ(log[1], "GET /client/v4/zones?name=shop.test&status=active");
  EXPECT_EQ(log[2], "POST /client/v4/zones/cf-shop.test/dns_records");
}

TEST_F(DNS01, SearchRefusalsErrorSnippetsAndGoDaddyKeepsOtherValues) {
  // A 401 ends the zone search at Cloudflare and Hetzner; DigitalOcean and GoDaddy move on.
  auto cf = setupDNS01(Soon(), "dns_cf", credsFor("dns_cf"), "deny.shop.test", "v");
  ASSERT_FALSE(cf);
  EXPECT_EQ(cf.error().message, "Cloudflare Zone-Suche: 401 {\"success\": false}");
  auto hz = setupDNS01(Soon(), "dns_hetzner", credsFor("dns_hetzner"), "deny.shop.test", "v");
  ASSERT_FALSE(hz);
  EXPECT_TRUE(hz.error().message.starts_with("Hetzner Zone-Suche: 401 ")) << hz.error().message;
  for (std::string p : {"dns_do", "dns_gd"}) {
    auto ok = setupDNS01(Soon(), p, credsFor(p), "deny.shop.test", "v");
    ASSERT_TRUE(ok) << p << ": " << ok.error().message;
    (*ok)();
    auto none = setupDNS01(Soon(), p, credsFor(p), "x.nowhere.test", "v");
    ASSERT_FALSE(none);
    EXPECT_EQ(
        none.error().message,
        (p == "dns_do" ? "DigitalOcean" : "GoDaddy") +
            std::string(": keine passende Domain für _acme-challenge.x.nowhere.test gefunden"));
  }
  auto big = setupDNS01(Soon(), "dns_cf", credsFor("dns_cf"), "big.test", "v");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "Cloudflare TXT anlegen: 500 " + std::string(200, 'x') + "…");
  auto wrong = credsFor("dns_ovh");
  wrong["OVH_APP_SECRET"] = "other";
  auto ovh = setupDNS01(Soon(), "dns_ovh", wrong, "shop.test", "v");
  ASSERT_FALSE(ovh);
  EXPECT_TRUE(ovh.error().message.starts_with("OVH Zonenliste: 401")) << ovh.error().message;

  // A wildcard and its base name validated at once share one record name: the clean-up of one
  // leaves the other's value (and a foreign one) in place.
  auto gd = credsFor("dns_gd");
  auto foreign = setupDNS01(Soon(), "dns_gd", gd, "shop.test", "foreign");
  ASSERT_TRUE(foreign);
  auto a = setupDNS01(Soon(), "dns_gd", gd, "*.shop.test", "one");
  auto b = setupDNS01(Soon(), "dns_gd", gd, "shop.test", "two");
  ASSERT_TRUE(a && b);
  (*a)();
  EXPECT_EQ(standin_->State()["records"]["_acme-challenge.shop.test"],
            nlohmann::json({"foreign", "two"}));
  (*b)();
  EXPECT_EQ(standin_->State()["records"]["_acme-challenge.shop.test"], nlohmann::json({"foreign"}));
  for (int i = 0; i < 2; ++i) (*foreign)();
  EXPECT_FALSE(standin_->State()["records"].contains("_acme-challenge.shop.test"));

  // A provider that cannot be reached is named in German with its address.
  ProviderBases closed;
  closed.cloudflare = "https://127.0.0.1:1";
  SetProviderBases(closed);
  auto gone = setupDNS01(Soon(), "dns_cf", credsFor("dns_cf"), "shop.test", "v");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message,
            "Anfrage an https://127.0.0.1:1/client/v4/zones?name=shop.test&status=active nicht "
            "möglich: Verbindung fehlgeschlagen: Verbindung abgelehnt (kein Dienst auf diesem "
            "Port)");
}

TEST_F(DNS01, WaitEndsQuietlyAtItsLimitAndAtOnceWhenStopped) {
  // A value no resolver returns: the wait polls until its limit and then lets the setup go on.
  SetPropagationLimit(2s);
  auto t0 = std::chrono::steady_clock::now();
  waitDNSPropagation(Soon(), "_acme-challenge.none.test", "v");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);

  // Stopped while it polls (the mock DNS has been asked for the name), a wait whose limit and
  // deadline lie an hour away ends.
  SetPropagationLimit(3600s);
  std::stop_source src;
  const std::string name = "_acme-challenge.stopped.test";
  auto waiting = std::async(std::launch::async, [&] {
    waitDNSPropagation(std::chrono::steady_clock::now() + 1h, name, "v", src.get_token());
  });
  const auto ceiling = std::chrono::steady_clock::now() + 3min;
  bool asked = false;
  while (!(asked = pebble_->DNSQuestions(name) > 0) && std::chrono::steady_clock::now() < ceiling)
    std::this_thread::sleep_for(20ms);
  src.request_stop();
  EXPECT_TRUE(asked);
  EXPECT_EQ(waiting.wait_for(3min), std::future_status::ready);
  SetPropagationLimit(120s);
}

TEST_F(DNS01, WildcardCertificateFromPebble) {
  Manager m(tmp / "certs");
  IssueOptions o{"ops@example.org", pebble_->DirectoryURL(), ""};
  // GoDaddy keeps a value of another tool on the same name.
  auto foreign = setupDNS01(Soon(), "dns_gd", credsFor("dns_gd"), "g.shop.test", "foreign");
  ASSERT_TRUE(foreign);
  for (auto [p, base] :
       {std::pair{"dns_cf", "shop.test"}, {"dns_ovh", "o.shop.test"}, {"dns_gd", "g.shop.test"}}) {
    SCOPED_TRACE(p);
    std::string wild = std::string("*.") + base;
    auto st = m.IssueDNSMulti({wild, base}, p, credsFor(p), o);
    ASSERT_TRUE(st) << st.error().message << "\n" << pebble_->Log();
    std::string path = tmp / ("certs/" + wild + ".pem");
    auto names = pki::CertFileDomains(path);
    ASSERT_TRUE(names) << names.error().message;
    EXPECT_EQ(std::set<std::string>(names->begin(), names->end()),
              (std::set<std::string>{wild, base}));
    EXPECT_FALSE(std::filesystem::exists(tmp / ("certs/" + std::string(base) + ".pem")));
  }
  auto s = standin_->State();
  EXPECT_EQ(s["records"], nlohmann::json({{"_acme-challenge.g.shop.test", {"foreign"}}}))
      << s.dump();
  EXPECT_EQ(s["created"].get<int>(), s["deleted"].get<int>() + 1) << s.dump();
  EXPECT_GE(s["created"].get<int>(), 7) << s.dump();  // two per issuance and the foreign one
  EXPECT_TRUE(s["refused"].empty()) << s.dump();
  (*foreign)();
}

}  // namespace
}  // namespace dodive::acme
