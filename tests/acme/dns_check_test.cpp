// The public DNS pre-check against real name servers: three dnsmasq instances on the public
// resolvers' addresses (put on loopback in the binary's own network namespace) and one as the
// host's resolver.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "acme/dns.h"
#include "paths/paths.h"
#include "pebble.h"
#include "textfmt/textfmt.h"

namespace dodive::acme {
namespace {

// A dnsmasq answering only the given records; every other name under .test is NXDOMAIN.
class Dnsmasq {
 public:
  Dnsmasq(const std::string& dir, const std::string& addr, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"dnsmasq",
                                     "-k",
                                     "-C",
                                     "/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--bind-interfaces",
                                     "--listen-address=" + addr,
                                     "--port=53",
                                     "--local=/test/",
                                     "-u",
                                     "root",
                                     "--pid-file=" + dir + "/dnsmasq-" + addr + ".pid"};
    args.insert(args.end(), extra.begin(), extra.end());
    child_.Start(args, dir + "/dnsmasq-" + addr + ".log");
    // Ready once it answers.
    for (int i = 0; i < 600; ++i) {
      if (lookupVia(addr + ":53", "ready.test").kind != Lookup::Failed) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void Stop() { child_.Stop(); }

 private:
  testutil::Child child_;
};

class DNSCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testutil::InPrivateNetns());
    for (const char* a : {"1.1.1.1", "8.8.8.8", "9.9.9.9"}) {
      auto r = exec::Run({"ip", "addr", "replace", std::string(a) + "/32", "dev", "lo"});
      ASSERT_TRUE(r && r->Ok());
    }
    auto p = paths::Paths::UnderRoot(tmp.str());
    std::filesystem::create_directories(tmp / "etc");
    testutil::WriteFile(p.resolv_conf, "nameserver 127.0.0.2\n");
    paths::Set(p);
    const std::vector<std::string> common = {
        "--host-record=ready.test,192.0.2.1",          "--host-record=pub.test,203.0.113.7",
        "--host-record=same.test,203.0.113.9",         "--host-record=same.test,203.0.113.8",
        "--txt-record=_acme-challenge.t.test,abc,def", "--txt-record=_acme-challenge.t.test,other"};
    auto first = common;
    first.push_back("--host-record=mixed.test,198.51.100.1");
    pub_.push_back(std::make_unique<Dnsmasq>(tmp.str(), "1.1.1.1", first));
    pub_.push_back(std::make_unique<Dnsmasq>(tmp.str(), "8.8.8.8", common));
    pub_.push_back(std::make_unique<Dnsmasq>(tmp.str(), "9.9.9.9", common));
    local_ = std::make_unique<Dnsmasq>(
        tmp.str(), "127.0.0.2",
        std::vector<std::string>{
            "--host-record=intern.test,10.0.0.5", "--host-record=pub.test,192.168.1.7",
            "--host-record=same.test,203.0.113.8", "--host-record=same.test,203.0.113.9"});
  }
  void TearDown() override { paths::Set(paths::Paths{}); }

  testutil::TempDir tmp;
  std::vector<std::unique_ptr<Dnsmasq>> pub_;
  std::unique_ptr<Dnsmasq> local_;
};

using Strings = std::optional<std::vector<std::string>>;

TEST_F(DNSCheck, FindingsPerName) {
  const std::string nx = "Öffentlich existiert für diesen Namen kein A-/AAAA-Record.";
  const std::string cached =
      " Gerade erst angelegt? Ein NXDOMAIN wird bis zu einer Stunde zwischengespeichert.";
  struct Case {
    std::string name;
    bool ok;
    std::string problem;
    Strings pub, local;
    std::string hint;
  } cases[] = {
      {"*.example.org", true, "", std::nullopt, std::nullopt,
       "Wildcard — wird über DNS-01 validiert, ein A-Record ist dafür nicht nötig."},
      {" intern.test ", false, "nxdomain", std::nullopt, Strings{{"10.0.0.5"}},
       nx +
           " Intern löst er auf 10.0.0.5 auf — das ist ein interner Eintrag, den Let's Encrypt "
           "nicht sieht." +
           cached},
      {"gone.test", false, "nxdomain", std::nullopt, std::nullopt, nx + cached},
      {"pub.test", true, "", Strings{{"203.0.113.7"}}, Strings{{"192.168.1.7"}},
       "Achtung: intern zeigt der Name auf 192.168.1.7, öffentlich auf 203.0.113.7. Let's "
       "Encrypt sieht die öffentliche Adresse."},
      // One resolver knows the name, the others call it missing: it is public.
      {"mixed.test", true, "", Strings{{"198.51.100.1"}}, std::nullopt, ""},
      // Same addresses locally, in another order: nothing to say.
      {"same.test", true, "", Strings{{"203.0.113.8", "203.0.113.9"}},
       Strings{{"203.0.113.8", "203.0.113.9"}}, ""},
      {"  ", false, "", std::nullopt, std::nullopt, ""},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);
  auto got = CheckPublicDNS(names);
  ASSERT_EQ(got.size(), names.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i].Domain, std::string(textfmt::TrimSpace(cases[i].name)));
    EXPECT_EQ(got[i].OK, cases[i].ok);
    EXPECT_EQ(got[i].Problem, cases[i].problem);
    EXPECT_EQ(got[i].Public, cases[i].pub);
    EXPECT_EQ(got[i].Local, cases[i].local);
    EXPECT_EQ(got[i].Hint, cases[i].hint);
  }
  EXPECT_EQ(UnresolvableNames(got), (std::vector<std::string>{"intern.test", "gone.test"}));
  nlohmann::json j = got[2];
  EXPECT_EQ(j.dump(), R"({"domain":"gone.test","hint":")" + nx + cached +
                          R"(","local":null,"ok":false,"problem":"nxdomain","public":null})");

  // TXT records: the character strings of one record are joined; any record may match.
  EXPECT_TRUE(txtHasValue("8.8.8.8:53", "_acme-challenge.t.test", "abcdef"));
  EXPECT_TRUE(txtHasValue("8.8.8.8:53", "_acme-challenge.t.test", "other"));
  EXPECT_FALSE(txtHasValue("8.8.8.8:53", "_acme-challenge.t.test", "abc"));
  EXPECT_FALSE(txtHasValue("8.8.8.8:53", "_acme-challenge.none.test", "abcdef"));

  // Without reachable public resolvers nothing is judged, and nothing blocks an issuance.
  for (auto& p : pub_) p->Stop();
  got = CheckPublicDNS({"gone.test", "pub.test"});
  for (const auto& f : got) {
    EXPECT_TRUE(f.OK);
    EXPECT_EQ(f.Problem, "unchecked");
    EXPECT_EQ(f.Hint, "Öffentliche DNS-Server sind von hier nicht erreichbar — nicht geprüft.");
  }
  EXPECT_TRUE(UnresolvableNames(got).empty());
  EXPECT_FALSE(txtHasValue("8.8.8.8:53", "_acme-challenge.t.test", "abcdef"));
}

TEST_F(DNSCheck, StopEndsTheLookupsAtOnce) {
  std::stop_source src;
  src.request_stop();
  auto got = CheckPublicDNS({"pub.test"}, src.get_token());
  EXPECT_EQ(got[0].Problem, "unchecked");
}

}  // namespace
}  // namespace dodive::acme
