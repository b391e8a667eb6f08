// The public DNS pre-check against real name servers: three dnsmasq instances on the public
// resolvers' addresses (put on loopback in the binary's own network namespace) and one as the
// host's resolver.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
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

// Threads of this process now.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Name servers that take every query and never answer: many concurrent checks of many names
// wait in the shared pool and cost no threads beyond it; stopping them ends every lookup.
TEST_F(DNSCheck, SilentResolversCostAFixedNumberOfThreads) {
  int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.0.0.9", &sa.sin_addr);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
  timeval tv{0, 200000};
  ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    char buf[1500];
    while (draining) (void)::recv(silent, buf, sizeof buf, 0);
  });
  SetPublicResolvers({{"A", "127.0.0.9:53"}, {"B", "127.0.0.9:53"}, {"C", "127.0.0.9:53"}});
  testutil::WriteFile(paths::Get().resolv_conf, "nameserver 127.0.0.9\n");

  constexpr size_t kCalls = 10, kNames = 20;
  size_t before = ThreadCount();
  std::stop_source stop;
  std::vector<std::vector<DNSFinding>> got(kCalls);
  std::vector<std::thread> calls;
  for (size_t c = 0; c < kCalls; ++c) {
    calls.emplace_back([&, c] {
      std::vector<std::string> names;
      for (size_t i = 0; i < kNames; ++i) names.push_back(fmt::format("n{}-{}.test", c, i));
      got[c] = CheckPublicDNS(names, stop.get_token());
    });
  }
  // Until the pool is full, and a while longer: never more than the callers and the pool.
  const size_t bound = before + kCalls + kDNSCheckWorkers;
  size_t peak = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int fullFor = 0;
  while (fullFor < 20 && std::chrono::steady_clock::now() < end) {
    size_t n = ThreadCount();
    peak = std::max(peak, n);
    if (n >= bound) ++fullFor;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(fullFor, 20) << "the pool never filled";
  EXPECT_LE(peak, bound);

  // The callers go: the lookups still running end and the waiting ones are not made.
  auto t0 = std::chrono::steady_clock::now();
  stop.request_stop();
  for (auto& t : calls) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  for (const auto& findings : got) {
    ASSERT_EQ(findings.size(), kNames);
    for (const auto& f : findings) {
      EXPECT_EQ(f.Problem, "unchecked");
      EXPECT_TRUE(f.OK);
    }
  }
  SetPublicResolvers({});
  draining = false;
  drain.join();
  ::close(silent);
}

}  // namespace
}  // namespace dodive::acme
