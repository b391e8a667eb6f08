// The public DNS pre-check against real name servers: three dnsmasq instances on the public
// resolvers' addresses (put on loopback in the binary's own network namespace) and one as the
// host's resolver.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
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

// A name server on 127.0.0.9:53 that reads every query and never answers, as the public
// resolvers look from behind a firewall that drops outbound DNS. It notes the names asked for.
class SilentNameServer {
 public:
  SilentNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, "127.0.0.9", &sa.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Room for a burst of every name's queries at once, read by a thread that a loaded host
    // may keep waiting: a query dropped here would never be asked again.
    int room = 32 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    thread_ = std::thread([this] {
      unsigned char buf[1500];
      while (running_) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 12) continue;
        // The question's name: length-prefixed labels after the 12-byte header.
        std::string name;
        for (size_t i = 12; i < static_cast<size_t>(n) && buf[i] != 0;) {
          size_t len = buf[i];
          if (i + 1 + len > static_cast<size_t>(n)) break;
          name.append(reinterpret_cast<const char*>(buf + i + 1), len).push_back('.');
          i += 1 + len;
        }
        std::lock_guard l(mu_);
        names_.insert(name);
      }
    });
  }
  ~SilentNameServer() {
    running_ = false;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Whether every one of `names` has been asked for, by the ceiling at the latest.
  bool SawAll(const std::vector<std::string>& names) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (std::all_of(names.begin(), names.end(),
                        [&](const std::string& n) { return names_.contains(n + "."); }))
          return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> running_{true};
  mutable std::mutex mu_;
  std::set<std::string> names_;
  std::thread thread_;
};

// Every resolver of the check, public and local, is the silent one.
class DNSCheckSilent : public DNSCheck {
 protected:
  void SetUp() override {
    DNSCheck::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(silent_.ok());
    SetPublicResolvers({{"A", "127.0.0.9:53"}, {"B", "127.0.0.9:53"}, {"C", "127.0.0.9:53"}});
    testutil::WriteFile(paths::Get().resolv_conf, "nameserver 127.0.0.9\n");
  }
  void TearDown() override {
    SetPublicResolvers({});
    DNSCheck::TearDown();
  }

  // Checks of `names` on threads of their own, open until `stop` (their bounds are far off).
  struct Running {
    std::vector<std::vector<DNSFinding>> got;
    std::vector<std::thread> threads;
    std::atomic<size_t> ended{0};
    std::stop_source stop;
    ~Running() {
      stop.request_stop();
      for (auto& t : threads) t.join();
    }
  };
  static void Start(Running& r, const std::vector<std::vector<std::string>>& names) {
    const DNSCheckLimits far{std::chrono::minutes(10), std::chrono::minutes(10),
                             std::chrono::minutes(10)};
    r.got.resize(names.size());
    for (size_t c = 0; c < names.size(); ++c) {
      r.threads.emplace_back([&r, n = names[c], c, far] {
        r.got[c] = CheckPublicDNS(n, r.stop.get_token(), far);
        ++r.ended;
      });
    }
  }
  static std::vector<std::string> Names(const std::string& prefix, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(fmt::format("{}{}.test", prefix, i));
    return out;
  }

  SilentNameServer silent_;
};

// Checks of many names against name servers that never answer: every name of every check is
// asked at once, the checks cost no thread beyond their callers', and a stop ends them all.
TEST_F(DNSCheckSilent, SilentResolversCostAFixedNumberOfThreads) {
  constexpr size_t kCalls = 10, kNames = 20;
  std::vector<std::vector<std::string>> names;
  std::vector<std::string> all;
  for (size_t c = 0; c < kCalls; ++c) {
    names.push_back(Names(fmt::format("n{}-", c), kNames));
    all.insert(all.end(), names.back().begin(), names.back().end());
  }
  size_t before = ThreadCount();
  Running r;
  Start(r, names);
  // No lookup ends before its far bound, so every name asked means every lookup is in flight.
  ASSERT_TRUE(silent_.SawAll(all)) << "not every name was asked";
  EXPECT_LE(ThreadCount(), before + kCalls);
  EXPECT_EQ(r.ended, 0u);

  r.stop.request_stop();
  for (auto& t : r.threads) t.join();
  r.threads.clear();
  for (const auto& findings : r.got) {
    ASSERT_EQ(findings.size(), kNames);
    for (const auto& f : findings) {
      EXPECT_EQ(f.Problem, "unchecked");
      EXPECT_TRUE(f.OK);
    }
  }
}

// A check of one name beside two long checks of 20 names ends by its own bound (the real
// one: no stop, no shortened limits) while the other two are still waiting for theirs.
TEST_F(DNSCheckSilent, OneNameBesideLongChecksEndsWithinItsBound) {
  Running r;
  std::vector<std::vector<std::string>> names = {Names("a", 20), Names("b", 20)};
  Start(r, names);
  auto both = names[0];
  both.insert(both.end(), names[1].begin(), names[1].end());
  ASSERT_TRUE(silent_.SawAll(both));

  auto got = CheckPublicDNS({"lone.test"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Problem, "unchecked");
  EXPECT_TRUE(got[0].OK);
  EXPECT_EQ(got[0].Local, std::nullopt);
  EXPECT_EQ(r.ended, 0u) << "the long checks ended first";
}

}  // namespace
}  // namespace dodive::acme
