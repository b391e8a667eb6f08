// A backend server on the interface's own port is the interface in every spelling HAProxy
// reads: the classic IPv4 forms, IPv6 forms, brackets, and names from the hosts file (this
// binary sees a hosts file of its own, in a private mount and network namespace). The form,
// the check of stored rows (restore) and the render refuse each alike.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "haproxy/render.h"
#include "haproxy/validate.h"
#include "store/db.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"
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

std::string Refusal(const std::string& address, int64_t port) {
  return "Backend-Server \"app1\" (" + address + ":" + std::to_string(port) +
         ") ist die Weboberfläche dieses Systems — ein Proxy-Host darf nicht auf sie "
         "weiterleiten. Für den Zugang über HAProxy die Admin-Domain in den Einstellungen "
         "verwenden.";
}

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override { SetAppListenPorts({kWebPort, 8080}); }
  void TearDown() override { SetAppListenPorts({8080}); }
};

TEST_F(Loopback, EverySpellingOfTheInterfaceIsRefusedByFormRestoreAndRender) {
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

    auto stored = CheckStoredHost(h);
    EXPECT_EQ(stored ? "" : stored.error().message,
              c.interface ? "Proxy-Host \"Relay\" (ID 7): " + refusal : "");

    auto text =
        RenderFullConfig(testing::DebianBaseConfig(), {good, h}, {}, {}, side.layout(), true);
    EXPECT_EQ(text ? "" : text.error().message,
              c.interface ? "render config: Proxy-Host \"Relay\" (ID 7): " + refusal : "");

    // The administration host alone, which carries the hop secret, goes there.
    h.HopSecret = std::string(64, 'a');
    EXPECT_TRUE(ValidateProxyHost(h, h.Backends));
    EXPECT_TRUE(CheckStoredHost(h));
  }
  // Brackets and a closing dot, which the form never stores: the check still reads them as
  // HAProxy does.
  for (const char* a :
       {"[::1]", "[::ffff:127.0.0.1]", "[0:0::1]", "localhost.", "self-alias.test."})
    EXPECT_TRUE(IsOwnWebListener(a, kWebPort)) << a;
}

// A restored database with such a server: the row check names it, as it names every other row
// the form would refuse.
TEST_F(Loopback, ARestoredServerOnTheInterfaceIsRefusedWithItsRow) {
  testutil::TempDir tmp;
  auto db = store::DB::Open(tmp.str() + "/dodive.db");
  ASSERT_TRUE(db) << db.error().message;
  auto h = TCPHost("self-alias.test", kWebPort);
  ASSERT_TRUE(store::CreateProxyHost(**db, h));
  ASSERT_TRUE(store::ReplaceBackends(**db, h.ID, h.Backends));
  auto st = CheckStoredRows(**db, tmp.str() + "/certs");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Zeile in proxy_hosts: Proxy-Host \"Relay\" (ID " +
                                    std::to_string(h.ID) +
                                    "): " + Refusal("self-alias.test", kWebPort));
}

// A name server that takes every query and answers none: the names of one check are looked up
// together, so ten of them cost the check one bound (3 s), not one bound each; a name the hosts
// file knows is still judged within that same check.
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
  std::ofstream(conf) << "nameserver 127.0.0.1\n";
  ASSERT_EQ(::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);

  // Nine names the resolver never answers, and last one the hosts file knows.
  auto h = TCPHost("silent0.test", kWebPort);
  for (int i = 1; i < 10; ++i) {
    store::ProxyBackend b = h.Backends.front();
    b.Name = "app" + std::to_string(i + 1);
    b.Address = i < 9 ? "silent" + std::to_string(i) + ".test" : "self-alias.test";
    h.Backends.push_back(b);
  }
  auto t0 = std::chrono::steady_clock::now();
  auto st = CheckStoredHost(h);
  // One name after another, the silent ones alone would take 27 s; a loaded machine stays far
  // below 15.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("\"app10\" (self-alias.test:8443) ist die Weboberfläche"),
            std::string::npos)
      << st.error().message;

  ::umount2("/etc/resolv.conf", MNT_DETACH);
  ::close(silent);
}

}  // namespace
}  // namespace dodive::haproxy
