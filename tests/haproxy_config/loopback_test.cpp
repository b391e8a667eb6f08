// A backend server on the interface's own port is the interface in every spelling HAProxy
// reads: the classic IPv4 forms, IPv6 forms, brackets, and names from the hosts file (this
// binary sees a hosts file of its own, in a private mount and network namespace). The form
// refuses each; the check of restored rows judges what needs no resolver; the render judges
// none of it, so one stored host whose name later leads here blocks no other change (HAProxy's
// relayed clients are refused at the interface itself).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "haproxy/haproxy_peer.h"
#include "haproxy/render.h"
#include "haproxy/validate.h"
#include "log/log.h"
#include "store/db.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"
#include "testutil/haproxy_layout.h"
#include "testutil/rawsocket.h"
#include "testutil/testutil.h"

namespace dodive::haproxy {
namespace {

constexpr int64_t kWebPort = 8443;

store::ProxyHost TCPHost(const std::string& address, int64_t port) {
  store::ProxyHost h;
  h.ID = 7;
  h.Name = "Relay";
  h.Mode = "tcp";
  h.ListenAddress = "*";
  h.ListenPort = 9000;
  h.BalanceAlgorithm = "roundrobin";
  store::ProxyBackend b;
  b.Name = "app1";
  b.Address = address;
  b.Port = port;
  h.Backends = {b};
  return h;
}

std::string Refusal(const std::string& address, int64_t port, const std::string& server = "app1") {
  return "Backend-Server \"" + server + "\" (" + address + ":" + std::to_string(port) +
         ") ist die Weboberfläche dieses Systems — ein Proxy-Host darf nicht auf sie "
         "weiterleiten. Für den Zugang über HAProxy die Admin-Domain in den Einstellungen "
         "verwenden.";
}

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override { SetAppListenPorts({kWebPort, 8080}); }
  void TearDown() override { SetAppListenPorts({8080}); }
};

TEST_F(Loopback, EverySpellingOfTheInterfaceIsRefusedByTheForm) {
  char self[256] = {};
  ASSERT_EQ(::gethostname(self, sizeof self - 1), 0);
  struct Case {
    std::string address;
    int64_t port;
    bool interface;
  } cases[] = {
      {"127.0.0.1", kWebPort, true},
      {"127.1", kWebPort, true},
      {"2130706433", kWebPort, true},
      {"0x7f000001", kWebPort, true},
      {"0177.0.0.1", kWebPort, true},
      {"0", kWebPort, true},
      {"0.0.0.0", kWebPort, true},
      {"127.254.0.9", 8080, true},
      {"::1", kWebPort, true},
      {"0:0::1", kWebPort, true},
      {"0:0:0:0:0:0:0:1", kWebPort, true},
      {"::", kWebPort, true},
      {"::ffff:127.0.0.1", kWebPort, true},
      {"::ffff:7f00:1", kWebPort, true},
      {"::ffff:0.0.0.0", kWebPort, true},
      {"localhost", kWebPort, true},
      {"LocalHost", kWebPort, true},
      {"self-alias.test", kWebPort, true},  // 127.0.0.2 in the hosts file
      {"SELF-ALIAS.TEST", kWebPort, true},
      {"self-v6.test", kWebPort, true},  // ::1 in the hosts file
      {self, kWebPort, true},
      // Not the interface: another address, a name for one, a name nobody knows, another port.
      {"192.0.2.10", kWebPort, false},
      {"elsewhere.test", kWebPort, false},  // 192.0.2.10 in the hosts file
      {"no-such-name.test", kWebPort, false},
      {"127.1", 8888, false},  // the ACME challenge server
      {"127.1", 9001, false},
  };
  testing::HAProxySide side;
  const auto good = TCPHost("192.0.2.10", 9001);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + ":" + std::to_string(c.port));
    const std::string refusal = c.interface ? Refusal(c.address, c.port) : "";
    EXPECT_EQ(IsOwnWebListener(c.address, c.port), c.interface);

    auto h = TCPHost(c.address, c.port);
    auto form = ValidateProxyHost(h, h.Backends);
    EXPECT_EQ(form ? "" : form.error().message, refusal);

    // A restored row: refused where no resolver is asked (numbers, "localhost", this
    // machine's name); a name from the hosts file is left to the interface's own guard.
    const bool by_resolver = c.address.ends_with(".test") || c.address.ends_with(".TEST");
    auto restored = ValidateProxyHosts({h}, side.path("certs"));
    EXPECT_EQ(restored ? "" : restored.error().message,
              c.interface && !by_resolver ? "Proxy-Host \"Relay\" (ID 7): " + refusal : "");

    // The render judges none of it: the stored host goes out with the others.
    EXPECT_TRUE(CheckStoredHost(h));
    auto text =
        RenderFullConfig(testing::DebianBaseConfig(), {good, h}, {}, {}, side.layout(), true);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_NE(text->find("server app1 "), std::string::npos);

    // The administration host alone, which carries the hop secret, goes there.
    h.HopSecret = std::string(64, 'a');
    EXPECT_TRUE(ValidateProxyHost(h, h.Backends));
    EXPECT_TRUE(ValidateProxyHosts({h}, side.path("certs")));
  }
  // Brackets and a closing dot, which the form never stores: the check still reads them as
  // HAProxy does.
  for (const char* a :
       {"[::1]", "[::ffff:127.0.0.1]", "[0:0::1]", "localhost.", "self-alias.test."})
    EXPECT_TRUE(IsOwnWebListener(a, kWebPort)) << a;
}

// A restored database with such a server: the row check names it where it needs no resolver,
// as it names every other row the form would refuse; a name is not held against the backup.
TEST_F(Loopback, ARestoredServerOnTheInterfaceIsRefusedWithItsRow) {
  testutil::TempDir tmp;
  auto db = store::DB::Open(tmp.str() + "/dodive.db");
  ASSERT_TRUE(db) << db.error().message;
  auto h = TCPHost("self-alias.test", kWebPort);
  ASSERT_TRUE(store::CreateProxyHost(**db, h));
  ASSERT_TRUE(store::ReplaceBackends(**db, h.ID, h.Backends));
  EXPECT_TRUE(CheckStoredRows(**db, tmp.str() + "/certs"));
  h.Backends[0].Address = "127.1";
  ASSERT_TRUE(store::ReplaceBackends(**db, h.ID, h.Backends));
  auto st = CheckStoredRows(**db, tmp.str() + "/certs");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Zeile in proxy_hosts: Proxy-Host \"Relay\" (ID " +
                                    std::to_string(h.ID) + "): " + Refusal("127.1", kWebPort));
}

// The name-lookup threads of this process.
int LookupThreads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string comm;
      std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), comm);
      if (comm == "name-lookup") ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Waits until no lookup thread is left (each ends once its lookup returned).
bool LookupThreadsEnd() {
  for (int i = 0; i < 6000; ++i) {
    if (LookupThreads() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

double ProcessCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// /etc/hosts of this mount namespace from now on: the binary's own lines and `text`.
void UseHostsFile(const testutil::TempDir& tmp, const std::string& name, const std::string& text) {
  const std::string path = tmp.str() + "/" + name;
  std::ofstream(path) << "127.0.0.1 localhost\n::1 localhost\n" DODIVE_TEST_HOSTS "\n" << text;
  // The file mounted before may be gone; a mount goes over the machine's file only.
  while (::umount2("/etc/hosts", MNT_DETACH) == 0) {
  }
  ASSERT_EQ(::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
}

// Many servers named from the hosts file, checked again and again as saves do (the C library's
// asynchronous lookups corrupted memory when answers came back together): every name is
// answered, the one that is this machine is refused, and no lookup thread stays behind.
TEST_F(Loopback, ManyNamesFromTheHostsFileAreAnsweredAgainAndAgain) {
  testutil::TempDir tmp;
  std::string hosts;
  for (int i = 0; i < 300; ++i)
    hosts += "192.0.2." + std::to_string(i % 250 + 1) + " n" + std::to_string(i) + ".test\n";
  hosts += "127.0.0.9 the-ui.test\n";
  UseHostsFile(tmp, "hosts-many", hosts);

  auto h = TCPHost("n0.test", kWebPort);
  for (int i = 1; i < 300; ++i) {
    store::ProxyBackend b = h.Backends.front();
    b.Name = "app" + std::to_string(i + 1);
    b.Address = "n" + std::to_string(i) + ".test";
    h.Backends.push_back(b);
  }
  auto st = ValidateProxyHost(h, h.Backends);
  EXPECT_TRUE(st) << st.error().message;
  h.Backends.back().Address = "the-ui.test";
  st = ValidateProxyHost(h, h.Backends);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, Refusal("the-ui.test", kWebPort, "app300"));

  // Twelve hosts of twelve servers each, saved one after another, two hundred times.
  for (int round = 0; round < 200; ++round) {
    auto one = TCPHost("n" + std::to_string(round % 12) + ".test", kWebPort);
    for (int i = 1; i < 12; ++i) {
      store::ProxyBackend b = one.Backends.front();
      b.Name = "app" + std::to_string(i + 1);
      b.Address = "n" + std::to_string((round + i * 7) % 300) + ".test";
      one.Backends.push_back(b);
    }
    ASSERT_TRUE(ValidateProxyHost(one, one.Backends)) << round;
  }
  // Threads end with their lookups (waited for, not assumed).
  EXPECT_TRUE(LookupThreadsEnd());
  UseHostsFile(tmp, "hosts-back", "");
}

// A name server that takes every query and answers none: the names of one check are looked up
// together, so ten of them cost the check one bound (3 s), not one bound each; a name the hosts
// file knows is still judged within that same check. The lookups left at the bound end with the
// resolver's own time-out, and nothing spins meanwhile.
TEST_F(Loopback, NamesOfOneCheckWaitForASilentResolverOnceTogether) {
  int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  testutil::TempDir tmp;
  const std::string conf = tmp.str() + "/resolv.conf";
  // One try of 4 s: past the check's bound, so the lookups outlive it.
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:4 attempts:1\n";
  ASSERT_EQ(::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  ASSERT_TRUE(LookupThreadsEnd());

  // Nine names the resolver never answers, and last one the hosts file knows.
  auto h = TCPHost("silent0.test", kWebPort);
  for (int i = 1; i < 10; ++i) {
    store::ProxyBackend b = h.Backends.front();
    b.Name = "app" + std::to_string(i + 1);
    b.Address = i < 9 ? "silent" + std::to_string(i) + ".test" : "self-alias.test";
    h.Backends.push_back(b);
  }
  log::Capture cap;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    auto st = ValidateProxyHost(h, h.Backends);
    // One name after another, the silent ones alone would take 36 s; a loaded machine stays
    // far below 20.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("\"app10\" (self-alias.test:8443) ist die Weboberfläche"),
              std::string::npos)
        << st.error().message;
    // Each name without an answer is said so, not passed over without a word.
    EXPECT_TRUE(
        cap.Contains("WARN: Backend-Server-Name \"silent8.test\" hat innerhalb von 3s "
                     "keine Antwort des Resolvers erhalten"))
        << cap.Text();
    // The lookups left behind are bounded by the threads of one check per round.
    EXPECT_LE(LookupThreads(), 16 * (round + 1));
  }

  // The threads left at the bound end once the resolver gives up; meanwhile they sleep.
  const double cpu0 = ProcessCPUSeconds();
  EXPECT_TRUE(LookupThreadsEnd());
  EXPECT_LT(ProcessCPUSeconds() - cpu0, 1.0);

  ::umount2("/etc/resolv.conf", MNT_DETACH);
  ::close(silent);
}

// A stored host whose server name answered elsewhere when it was saved, and now leads to this
// machine: the form refuses that host from now on, but every other host still saves and
// deploys, and the stored one stays served as before.
TEST_F(Loopback, AStoredNameThatTurnsToThisMachineBlocksNoOtherHost) {
  testutil::TempDir tmp;
  paths::Paths p = paths::Paths::UnderRoot(tmp.str());
  paths::Set(p);
  testutil::WriteHAProxyBase(p);
  std::optional<testutil::HAProxyPeer> peer;
  peer.emplace(p, tmp.str());
  ASSERT_TRUE(peer->Start()) << peer->Log();
  auto mgr = testutil::NewTestManager(p);

  UseHostsFile(tmp, "hosts-before", "192.0.2.20 turning.test\n");
  auto stored = TCPHost("turning.test", kWebPort);
  stored.ListenAddress = "127.0.0.1";
  ASSERT_TRUE(ValidateProxyHost(stored, stored.Backends));
  auto r = mgr->SyncConfig({stored}, store::PerfSettings{}, {});
  ASSERT_TRUE(r.ok()) << r.status.error().message << "\n" << peer->Log();

  UseHostsFile(tmp, "hosts-after", "127.0.0.1 turning.test\n");
  auto again = ValidateProxyHost(stored, stored.Backends);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, Refusal("turning.test", kWebPort));

  store::ProxyHost shop;
  shop.ID = 8;
  shop.Name = "Shop";
  shop.Mode = "http";
  shop.ListenAddress = "127.0.0.1";
  shop.ListenPort = 8081;
  shop.BalanceAlgorithm = "roundrobin";
  shop.Backends = {testing::Backend("app", "127.0.0.1", 9)};  // nothing listens: 503
  ASSERT_TRUE(ValidateProxyHost(shop, shop.Backends));
  r = mgr->SyncConfig({stored, shop}, store::PerfSettings{}, {});
  ASSERT_TRUE(r.ok()) << r.status.error().message << "\n" << peer->Log();
  EXPECT_EQ(testutil::HttpStatus(8081), 503);  // the new host answers through HAProxy
  int fd = testutil::ConnectLoopback(9000);    // and the stored one still listens
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);

  mgr.reset();
  peer.reset();
  UseHostsFile(tmp, "hosts-back", "");
  paths::Set(paths::Paths{});
}

}  // namespace
}  // namespace dodive::haproxy
