// The network page and the time card against the real programs they read, inside this binary's
// own network namespace: `ip -j addr show` over veth, tap, tun and bridge devices made here, and
// `chronyc -n tracking` answered by a real chronyd (-x, never touching the clock) that follows a
// second chronyd serving local time on loopback. The privileged tool and timedatectl stay
// stand-ins (no systemd here).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "acme/pebble.h"
#include "api/account/account.h"
#include "api/pages.h"
#include "api/system/system.h"
#include "api/templates.h"
#include "exec/exec.h"
#include "fixture.h"
#include "store/settings.h"

namespace dodive::api::testing {
namespace {

using namespace std::chrono_literals;

std::string Sh(const std::vector<std::string>& argv) {
  auto r = exec::Run(argv, {.timeout = std::chrono::seconds(10)});
  if (!r) return "run: " + r.error().message;
  return r->Ok() ? "" : r->Combined();
}

// The adapters are read with a 5-second limit, and a read that runs out is said on the page.
// On a host too busy to start `ip` in time the test does what the administrator does: it asks
// again, until the page has the adapters (a ceiling no loaded host reaches ends the wait).
constexpr std::string_view kRanOut = "keine Antwort innerhalb von 5 Sekunden";

template <class Read>
auto UntilReadInTime(Read read) {
  auto end = std::chrono::steady_clock::now() + 5min;
  for (;;) {
    auto got = read();
    if (!got.second || std::chrono::steady_clock::now() > end) return got.first;
  }
}

class SystemRealTools : public SystemTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testutil::InPrivateNetns()) << "needs the network namespace of netns_main";
    SystemTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_OK(store::SetOnboardingPwChanged(*db, true));
    ASSERT_OK(store::SetOnboardingDone(*db, true));
    InitOnboarding(*srv);
    ASSERT_OK(parseTemplates());
  }
};

TEST_F(SystemRealTools, NetworkPageListsTheRealAdapters) {
  // The machine's kinds of devices, by the names they carry on real hosts.
  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "eth7", "type", "veth", "peer", "name", "veth12ab"},
           {"ip", "tuntap", "add", "dev", "ens18", "mode", "tap"},
           {"ip", "tuntap", "add", "dev", "wg0", "mode", "tun"},
           {"ip", "link", "add", "docker0", "type", "bridge"},
           {"ip", "link", "add", "br-1a2b", "type", "bridge"},
           {"ip", "addr", "add", "192.168.0.10/24", "dev", "eth7"},
           {"ip", "addr", "add", "10.18.0.5/16", "dev", "ens18"},
           {"ip", "addr", "add", "172.17.0.1/16", "dev", "docker0"},
           {"ip", "link", "set", "eth7", "up"},
           {"ip", "link", "set", "veth12ab", "up"}}) {
    ASSERT_EQ(Sh(cmd), "") << cmd[1] << " " << cmd[3];
  }
  // A veth end reports LOWERLAYERDOWN until the kernel has brought its peer up as well.
  for (int i = 0; i < 400; ++i) {
    auto r = exec::Run({"ip", "-o", "link", "show", "eth7"}, {.timeout = std::chrono::seconds(10)});
    if (r && r->Combined().find("state UP") != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  std::filesystem::create_directories(paths::Get().network_ifaces_dir);
  testutil::WriteFile(paths::Get().network_ifaces_dir + "/eth7.cfg",
                      "auto eth7\niface eth7 inet static\n");

  std::string err;
  auto list = UntilReadInTime([&] {
    err.clear();
    auto l = listIfaces(&err);
    return std::pair{l, err.find(kRanOut) != std::string::npos};
  });
  EXPECT_EQ(err, "");
  std::vector<std::string> names;
  for (const auto& i : list) names.push_back(i.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"eth7", "ens18"}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].IPv4, std::vector<std::string>{"192.168.0.10/24"});
  EXPECT_EQ(list[0].State, "UP");
  EXPECT_EQ(list[0].Mode, "static");
  EXPECT_EQ(list[0].MAC.size(), 17u) << list[0].MAC;
  EXPECT_EQ(list[1].IPv4, std::vector<std::string>{"10.18.0.5/16"});
  EXPECT_EQ(list[1].Mode, "auto");

  Response w = UntilReadInTime([&] {
    Response r = Call(handleNetworkPage, "GET", "/settings/network");
    return std::pair{r, r.body.find(kRanOut) != std::string::npos};
  });
  ASSERT_EQ(w.status, 200) << w.body.substr(0, 500);
  for (const char* shown : {"data-iface=\"eth7\"", "data-iface=\"ens18\"", "192.168.0.10/24"})
    EXPECT_NE(w.body.find(shown), std::string::npos) << shown;
  for (const char* hidden :
       {"veth12ab", "wg0", "docker0", "br-1a2b", "172.17.0.1", "data-iface=\"lo\""})
    EXPECT_EQ(w.body.find(hidden), std::string::npos) << hidden;
  EXPECT_EQ(w.body.find("net-no-ifaces"), std::string::npos);
  EXPECT_EQ(w.body.find("net-iface-error"), std::string::npos);

  // An `ip` that does not run: the page says why it lists no adapter.
  exec::SetBinary("ip", "/nonexistent/ip");
  w = Call(handleNetworkPage, "GET", "/settings/network");
  exec::SetBinary("ip", "");
  ASSERT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("id=\"net-iface-error\">Netzwerk-Adapter nicht lesbar: "),
            std::string::npos)
      << w.body;
  EXPECT_EQ(w.body.find("data-iface="), std::string::npos);
}

TEST_F(SystemRealTools, WizardSuggestsTheLocalNetworks) {
  // Two addresses in one network, one in another, on the two ends of a veth pair.
  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "lan3", "type", "veth", "peer", "name", "lan4"},
           {"ip", "addr", "add", "10.77.1.5/24", "dev", "lan3"},
           {"ip", "addr", "add", "10.77.1.9/24", "dev", "lan4"},
           {"ip", "addr", "add", "192.0.2.33/27", "dev", "lan4"}}) {
    ASSERT_EQ(Sh(cmd), "") << cmd[1] << " " << cmd[3];
  }
  auto nets = localSubnets();
  auto at = [&nets](const std::string& n) { return std::find(nets.begin(), nets.end(), n); };
  EXPECT_EQ(std::count(nets.begin(), nets.end(), "10.77.1.0/24"), 1) << "each network once";
  ASSERT_NE(at("192.0.2.32/27"), nets.end());
  EXPECT_LT(at("10.77.1.0/24"), at("192.0.2.32/27")) << "in the order of the addresses";
  for (const auto& n : nets) EXPECT_FALSE(n.starts_with("127.")) << n;

  Response w = Call(handleSetupPage, "GET", "/setup");
  ASSERT_EQ(w.status, 200) << w.body.substr(0, 500);
  EXPECT_NE(w.body.find("192.0.2.32/27"), std::string::npos);
}

// chronyd in the foreground with its files in dir; stopped with the object.
class Chronyd {
 public:
  Chronyd(const std::string& dir, const std::string& conf) {
    std::filesystem::create_directories(dir);
    testutil::WriteFile(dir + "/chrony.conf", conf);
    child_.Start({"chronyd", "-d", "-x", "-u", "root", "-f", dir + "/chrony.conf"},
                 dir + "/chronyd.log");
  }

 private:
  testutil::Child child_;
};

TEST_F(SystemRealTools, TimeCardReadsARealChronyd) {
  // chronyc tries the Unix socket of a system-wide chronyd first; none may run on this machine,
  // or the card would show that one.
  ASSERT_FALSE(std::filesystem::exists("/run/chrony/chronyd.sock"));
  // timedatectl needs systemd: a stand-in answers "show".
  std::string tdc = tmp / "timedatectl";
  testutil::WriteFile(tdc,
                      "#!/bin/sh\n[ \"$1\" = show ] || exit 1\n"
                      "printf 'Timezone=Europe/Berlin\\nNTP=yes\\nNTPSynchronized=yes\\n'\n");
  ::chmod(tdc.c_str(), 0755);
  exec::SetBinary("timedatectl", tdc);

  // One chronyd serves its own clock at stratum 8 on 127.0.0.1:11123; the other follows it and
  // answers chronyc on 127.0.0.1:323 (this namespace's own loopback).
  // "bindcmdaddress /": no Unix command socket of their own.
  const std::string common = "bindcmdaddress /\n";
  Chronyd server(tmp / "chrony-server",
                 common + "pidfile " + (tmp / "server.pid") +
                     "\nlocal stratum 8\nallow 127.0.0.1\nport 11123\nbindaddress 127.0.0.1\n"
                     "cmdport 0\n");
  Chronyd follower(tmp / "chrony-follower",
                   common + "pidfile " + (tmp / "follower.pid") +
                       "\nserver 127.0.0.1 port 11123 iburst minpoll -4 maxpoll -4\nport 0\n"
                       "cmdport 323\nbindcmdaddress 127.0.0.1\n");

  nlohmann::json v;
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    Response w = Call(handleTimeStatusJSON, "GET", "/api/time/status");
    v = nlohmann::json::parse(w.body, nullptr, false);
    if (v.is_object() && v["sync_server"] == "127.0.0.1") break;
    std::this_thread::sleep_for(250ms);
  }
  exec::SetBinary("timedatectl", "");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v["sync_source"], "chrony") << v.dump() << "\n"
                                        << testutil::ReadFile(tmp / "chrony-follower/chronyd.log");
  EXPECT_EQ(v["sync_server"], "127.0.0.1");
  // A signed offset in seconds, as chronyc measured it.
  std::string off = v["sync_offset"];
  ASSERT_FALSE(off.empty());
  EXPECT_TRUE(off[0] == '+' || off[0] == '-') << off;
  EXPECT_LT(std::abs(std::stod(off)), 1.0) << off;
  EXPECT_EQ(v["timezone"], "Europe/Berlin");
  EXPECT_EQ(v["synced"], true);
  EXPECT_EQ(v["error"], "");
}

}  // namespace
}  // namespace dodive::api::testing
