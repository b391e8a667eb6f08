// The shipped privileged network tool (packaging/sbin/dodi-ve-netcfg) behind the network page
// and the time zone form, inside this binary's own network namespace and over its private /etc
// and /run (netns_main): a veth adapter whose peer lives in a second namespace answers ping on
// the address the page set, and comes back to its previous address, routes and resolvers when
// nobody confirms. The changes wait with windows no test step reaches; a test ends a window when
// it wants the rollback (RollBackNow), so its time does not grow with the machine's load.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "acme/pebble.h"
#include "api/account/account.h"
#include "api/pages.h"
#include "api/system/system.h"
#include "api/templates.h"
#include "fixture.h"
#include "store/settings.h"

namespace dodive::api::testing {
namespace {

using namespace std::chrono_literals;

const std::string kTool = DODIVE_SOURCE_DIR "/packaging/sbin/dodi-ve-netcfg";

exec::Output Exec(const std::vector<std::string>& argv, exec::Options o = {}) {
  o.timeout = 30s;
  auto r = exec::Run(argv, o);
  EXPECT_TRUE(r) << argv[0] << ": " << r.error().message;
  return r ? *r : exec::Output{};
}

std::string Sh(const std::vector<std::string>& argv) {
  auto r = Exec(argv);
  return r.Ok() ? "" : argv[0] + " " + argv[1] + ": " + r.Combined();
}

// The adapter's IPv4 addresses as "a.b.c.d/len", as the kernel holds them now.
std::vector<std::string> Addrs(const std::string& dev) {
  auto j = nlohmann::json::parse(Exec({"ip", "-j", "-4", "addr", "show", "dev", dev}).out, nullptr,
                                 false);
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& l : j)
    for (const auto& a : l.value("addr_info", nlohmann::json::array()))
      out.push_back(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0)));
  return out;
}

// Everything the kernel routes through the adapter, in every table, and its fixed IPv6
// addresses: what a rollback must bring back as it was.
std::string RoutesAndAddrs6(const std::string& dev) {
  return Exec({"ip", "-4", "route", "show", "table", "all", "dev", dev}).out +
         Exec({"ip", "-6", "route", "show", "dev", dev}).out +
         Exec({"ip", "-6", "-o", "addr", "show", "dev", dev, "scope", "global"}).out;
}

// The adapter is administratively up (the UP flag between "<" and ">").
bool LinkUp(const std::string& dev) {
  std::string line = Exec({"ip", "-o", "link", "show", "dev", dev}).out;
  auto b = line.find('<'), e = line.find('>');
  if (b == std::string::npos || e == std::string::npos) return false;
  std::string flags = "," + line.substr(b + 1, e - b - 1) + ",";
  return flags.find(",UP,") != std::string::npos;
}

class NetcfgTool : public SystemTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testutil::InPrivateNetns()) << "needs the network namespace of netns_main";
    ASSERT_EQ(getenv("DODIVE_PRIVATE_ETC") ? std::string("1") : "", "1")
        << "needs the private /etc and /run of netns_main";
    SystemTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_OK(store::SetOnboardingPwChanged(*db, true));
    ASSERT_OK(store::SetOnboardingDone(*db, true));
    InitOnboarding(*srv);
    ASSERT_OK(parseTemplates());
    // The real tool, and the host's real files it writes (private to this binary).
    auto p = paths::Get();
    p.tool_netcfg = kTool;
    p.network_ifaces_dir = "/etc/network/interfaces.d";
    p.zoneinfo_dir = "/usr/share/zoneinfo";
    paths::Set(p);
    ::setenv("DODIVE_TOOL_TEST", "1", 1);
    ::setenv("DODIVE_NETCFG_ROLLBACK_SECONDS", "600", 1);

    // ens7 here, its peer in the namespace "far" with 10.9.9.1/24.
    Sh({"ip", "netns", "delete", "far"});
    for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
             {"ip", "netns", "add", "far"},
             {"ip", "link", "add", "ens7", "type", "veth", "peer", "name", "peer7"},
             {"ip", "link", "set", "peer7", "netns", "far"},
             {"ip", "-n", "far", "addr", "add", "10.9.9.1/24", "dev", "peer7"},
             {"ip", "-n", "far", "link", "set", "peer7", "up"},
             {"ip", "-n", "far", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "192.168.0.10/24", "dev", "ens7"},
             {"ip", "link", "set", "ens7", "up"}}) {
      ASSERT_EQ(Sh(cmd), "");
    }
  }
  void TearDown() override {
    // A rollback a failed test left waiting goes with it.
    for (pid_t pid : RollbackProcesses()) ::kill(pid, SIGTERM);
    Sh({"ip", "link", "delete", "ens7"});
    Sh({"ip", "link", "delete", "ens8"});
    Sh({"ip", "netns", "delete", "far"});
    std::filesystem::remove_all("/run/dodi-ve-netcfg");
    std::filesystem::remove("/etc/network/interfaces.d/ens7.cfg");
    std::filesystem::remove("/etc/network/interfaces.d/ens8.cfg");
    SystemTest::TearDown();
  }
  std::vector<std::string> Pending() {
    auto v = nlohmann::json::parse(Exec({kTool, "iface-pending"}).out, nullptr, false);
    return v.is_array() ? v.get<std::vector<std::string>>() : std::vector<std::string>{"?"};
  }
  // Waits until every rollback process has ended (each ends once it has rolled back and logged).
  static void AwaitRollbacksEnded() {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (RollbackProcessLeft() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(RollbackProcessLeft());
  }
  // Ends the window of `iface`'s pending change now, as if it had run out: the record's deadline
  // moves to the present and its rollback process, woken (SIGUSR1), finds the change due. Waits
  // until that process has rolled back and ended.
  void RollBackNow(const std::string& iface) {
    const std::string path = "/run/dodi-ve-netcfg/pending-" + iface + ".json";
    auto st = nlohmann::json::parse(testutil::ReadFile(path), nullptr, false);
    ASSERT_TRUE(st.is_object()) << path;
    timespec boot{};
    ASSERT_EQ(::clock_gettime(CLOCK_BOOTTIME, &boot), 0);
    st["due"] = static_cast<double>(boot.tv_sec) - 1;
    st["deadline"] = static_cast<int64_t>(std::time(nullptr)) - 1;
    const std::string tmp = "/run/dodi-ve-netcfg/deadline.tmp";
    testutil::WriteFile(tmp, st.dump());
    ASSERT_EQ(::chmod(tmp.c_str(), 0600), 0);
    ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
    const int pid = st.value("pid", 0);
    const std::string start = st.value("start", "");
    ASSERT_GT(pid, 1) << iface;
    // The process is alive while its /proc entry holds its start time (a zombie's state is Z:
    // ended, not reaped where the first process of a container reaps nothing).
    auto alive = [&] {
      std::string stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
      auto paren = stat.rfind(')');
      if (paren == std::string::npos) return false;
      std::istringstream fields(stat.substr(paren + 1));
      std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
      return f.size() > 19 && f[0] != "Z" && f[19] == start;
    };
    ASSERT_TRUE(alive()) << iface;
    ASSERT_EQ(::kill(pid, SIGUSR1), 0) << iface;
    auto end = std::chrono::steady_clock::now() + 60s;
    while (alive() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(alive()) << iface << ": the rollback did not end";
    ASSERT_FALSE(std::filesystem::exists(path)) << iface << " was not rolled back";
  }
  // A second adapter, ens8 here with 192.168.1.10/24, its peer in "far" with 10.8.8.1/24.
  void AddEns8() {
    for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "ens8", "type", "veth", "peer", "name", "peer8"},
             {"ip", "link", "set", "peer8", "netns", "far"},
             {"ip", "-n", "far", "addr", "add", "10.8.8.1/24", "dev", "peer8"},
             {"ip", "-n", "far", "link", "set", "peer8", "up"},
             {"ip", "addr", "add", "192.168.1.10/24", "dev", "ens8"},
             {"ip", "link", "set", "ens8", "up"}}) {
      ASSERT_EQ(Sh(cmd), "");
    }
  }
  Response Apply(const std::string& form, int window) {
    ::setenv("DODIVE_NETCFG_ROLLBACK_SECONDS", std::to_string(window).c_str(), 1);
    return Call(handleIfaceApply, "POST", "/settings/network/iface", form);
  }
  bool PingFromFar(const std::string& ip) {
    return Exec({"ip", "netns", "exec", "far", "ping", "-c", "1", "-W", "5", ip}).Ok();
  }
  // The rollback processes of this test's tool (processes of other test binaries run in
  // network namespaces of their own).
  static std::vector<pid_t> RollbackProcesses() {
    std::vector<pid_t> out;
    std::error_code ec;
    auto own = std::filesystem::read_symlink("/proc/self/ns/net", ec);
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string cmd;
      try {
        if (std::filesystem::read_symlink(e.path() / "ns/net") != own) continue;
        cmd = testutil::ReadFile(e.path() / "cmdline");
      } catch (...) {
        continue;
      }
      if (cmd.find("dodi-ve-netcfg") != std::string::npos &&
          cmd.find("_rollback") != std::string::npos)
        out.push_back(std::stoi(e.path().filename().string()));
    }
    return out;
  }
  static bool RollbackProcessLeft() { return !RollbackProcesses().empty(); }
};

// Each mode through the page: applied at once, pending, and back to the previous address, link
// state, routes (a static route to a management network, one in a table of its own) and fixed
// IPv6 address once the window ends without confirmation; nothing is persisted. Left alone, the
// rollback comes by itself after the window.
TEST_F(NetcfgTool, UnconfirmedChangeRollsBack) {
  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {"ip", "route", "add", "10.50.0.0/16", "via", "192.168.0.1", "dev", "ens7", "metric",
            "50"},
           {"ip", "route", "add", "10.70.0.0/16", "via", "192.168.0.1", "dev", "ens7", "table",
            "100", "proto", "static"},
           {"ip", "-6", "addr", "add", "2001:db8:7::10/64", "dev", "ens7", "nodad"},
           {"ip", "-6", "route", "add", "2001:db8:5::/48", "via", "2001:db8:7::1", "dev",
            "ens7"}}) {
    ASSERT_EQ(Sh(cmd), "");
  }
  const std::string before = RoutesAndAddrs6("ens7");
  ASSERT_NE(before.find("10.50.0.0/16 via 192.168.0.1"), std::string::npos) << before;
  struct Case {
    std::string form;
    std::vector<std::string> during;
    bool up;
    int window;  // 0: ended by the test
  };
  const std::vector<Case> cases{
      {"iface=ens7&mode=static&address=10.9.9.2%2F24&gateway=10.9.9.1&dns=",
       {"10.9.9.2/24"},
       true,
       0},
      {"iface=ens7&mode=down", {}, false, 0},
      {"iface=ens7&mode=down", {}, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form + " window " + std::to_string(c.window));
    Response w = Apply(c.form, c.window ? c.window : 600);
    ASSERT_EQ(w.headers.Get("Location"), "/settings/network?success=applied&pending=ens7")
        << Msg(w);
    if (c.window) {
      ASSERT_NO_FATAL_FAILURE(AwaitRollbacksEnded());
      EXPECT_TRUE(Pending().empty());
    } else {
      EXPECT_EQ(Addrs("ens7"), c.during);
      EXPECT_EQ(LinkUp("ens7"), c.up);
      EXPECT_EQ(Pending(), std::vector<std::string>{"ens7"});
      if (c.up) {
        EXPECT_TRUE(PingFromFar("10.9.9.2"));
        auto route = Exec({"ip", "-4", "route", "show", "default"}).out;
        EXPECT_NE(route.find("default via 10.9.9.1 dev ens7"), std::string::npos) << route;
      }
      ASSERT_NO_FATAL_FAILURE(RollBackNow("ens7"));
    }
    EXPECT_EQ(Addrs("ens7"), std::vector<std::string>{"192.168.0.10/24"});
    EXPECT_TRUE(LinkUp("ens7"));
    EXPECT_EQ(Exec({"ip", "-4", "route", "show", "default"}).out, "");
    EXPECT_EQ(RoutesAndAddrs6("ens7"), before);
    EXPECT_FALSE(std::filesystem::exists("/etc/network/interfaces.d/ens7.cfg"));
    // Each rollback logs a line of its own.
    std::string log = testutil::ReadFile("/run/dodi-ve-netcfg/rollback.log");
    size_t lines = 0;
    for (size_t at = 0;
         (at = log.find("ens7 ohne Bestaetigung zurueckgesetzt\n", at)) != std::string::npos; ++at)
      ++lines;
    EXPECT_EQ(lines, static_cast<size_t>(&c - &cases[0] + 1)) << log;
  }
}

// Confirmed in time: the change stays, is written in ifupdown's form, the rollback is gone,
// and a second change of the same adapter was refused while the first one waited.
TEST_F(NetcfgTool, ConfirmedChangeStaysAndPersists) {
  ::setenv("DODIVE_NETCFG_ROLLBACK_SECONDS", "600", 1);
  std::string orig = testutil::ReadFile("/etc/resolv.conf");
  Response w = Call(handleIfaceApply, "POST", "/settings/network/iface",
                    "iface=ens7&mode=static&address=10.9.9.2%2F24&gateway=&dns=192.0.2.53");
  ASSERT_EQ(w.headers.Get("Location"), "/settings/network?success=applied&pending=ens7") << Msg(w);
  EXPECT_NE(testutil::ReadFile("/etc/resolv.conf").find("nameserver 192.0.2.53"),
            std::string::npos);
  w = Call(handleNetworkPage, "GET", "/settings/network");
  EXPECT_NE(w.body.find("/settings/network/iface/confirm"), std::string::npos);
  w = Call(handleIfaceApply, "POST", "/settings/network/iface", "iface=ens7&mode=down");
  EXPECT_NE(Msg(w).find("steht noch ein Rollback aus"), std::string::npos) << Msg(w);
  EXPECT_TRUE(RollbackProcessLeft());
  // The rollback's entry is the timer's alone: a caller through sudo cannot undo the change
  // early, and the pending record is root's alone.
  exec::Options via_sudo;
  via_sudo.env = {{"SUDO_UID", "1000"}, {"SUDO_USER", "dodi-ve"}};
  auto early = Exec({kTool, "_rollback", "ens7"}, via_sudo);
  EXPECT_NE(early.exit_code, 0);
  EXPECT_NE(early.Combined().find("Rollback-Zeitgeber"), std::string::npos) << early.Combined();
  EXPECT_EQ(Pending(), std::vector<std::string>{"ens7"});
  struct stat st {};
  ASSERT_EQ(::stat("/run/dodi-ve-netcfg", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat("/run/dodi-ve-netcfg/pending-ens7.json", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  w = Call(handleIfaceConfirm, "POST", "/settings/network/iface/confirm", "iface=ens7");
  ASSERT_EQ(w.headers.Get("Location"), "/settings/network?success=confirmed") << Msg(w);
  EXPECT_TRUE(Pending().empty());
  // The confirmation ends the waiting rollback process (SIGTERM): wait for it to be gone.
  auto end = std::chrono::steady_clock::now() + 30s;
  while (RollbackProcessLeft() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(RollbackProcessLeft());
  EXPECT_EQ(Addrs("ens7"), std::vector<std::string>{"10.9.9.2/24"});
  EXPECT_TRUE(PingFromFar("10.9.9.2"));
  EXPECT_EQ(testutil::ReadFile("/etc/network/interfaces.d/ens7.cfg"),
            "# Verwaltet von dodi-ve-netcfg (dodive Netzwerk-Einstellungen)\n"
            "auto ens7\niface ens7 inet static\n    address 10.9.9.2/24\n"
            "    dns-nameservers 192.0.2.53\n");
  std::string mode;
  for (const auto& i : listIfaces())
    if (i.Name == "ens7") mode = i.Mode;
  EXPECT_EQ(mode, "static");
  // A second confirmation has nothing left to confirm.
  w = Call(handleIfaceConfirm, "POST", "/settings/network/iface/confirm", "iface=ens7");
  EXPECT_EQ(Msg(w), "Bestaetigen fehlgeschlagen: exit status 1");
  testutil::WriteFile("/etc/resolv.conf", orig);
}

// Two adapters with resolver changes share one snapshot of the host's resolvers: whichever order
// their rollbacks run in, the host ends with the resolvers it had, and a confirmed adapter's
// resolvers stay when the other one rolls back later.
TEST_F(NetcfgTool, PendingResolverChangesShareOneSnapshot) {
  ASSERT_NO_FATAL_FAILURE(AddEns8());
  const std::string orig = testutil::ReadFile("/etc/resolv.conf");
  const std::string a = "iface=ens7&mode=static&address=10.9.9.2%2F24&gateway=&dns=192.0.2.71";
  const std::string b = "iface=ens8&mode=static&address=10.8.8.2%2F24&gateway=&dns=192.0.2.81";

  for (const std::vector<std::string>& order :
       std::vector<std::vector<std::string>>{{"ens7", "ens8"}, {"ens8", "ens7"}}) {
    SCOPED_TRACE(order[0] + " rolled back first");
    Response w = Apply(a, 600);
    ASSERT_EQ(w.headers.Get("Location"), "/settings/network?success=applied&pending=ens7")
        << Msg(w);
    w = Apply(b, 600);
    ASSERT_EQ(w.headers.Get("Location"), "/settings/network?success=applied&pending=ens8")
        << Msg(w);
    ASSERT_EQ(Pending(), (std::vector<std::string>{"ens7", "ens8"}));
    for (const auto& iface : order) ASSERT_NO_FATAL_FAILURE(RollBackNow(iface));
    EXPECT_EQ(testutil::ReadFile("/etc/resolv.conf"), orig);
    EXPECT_EQ(Addrs("ens7"), std::vector<std::string>{"192.168.0.10/24"});
    EXPECT_EQ(Addrs("ens8"), std::vector<std::string>{"192.168.1.10/24"});
  }

  // ens8 confirmed while ens7, applied after it, is still pending: ens7's rollback leaves
  // ens8's resolvers.
  Response w = Apply(b, 600);
  ASSERT_EQ(w.headers.Get("Location"), "/settings/network?success=applied&pending=ens8") << Msg(w);
  w = Apply(a, 600);
  ASSERT_EQ(w.headers.Get("Location"), "/settings/network?success=applied&pending=ens7") << Msg(w);
  w = Call(handleIfaceConfirm, "POST", "/settings/network/iface/confirm", "iface=ens8");
  ASSERT_EQ(w.headers.Get("Location"), "/settings/network?success=confirmed") << Msg(w);
  ASSERT_NO_FATAL_FAILURE(RollBackNow("ens7"));
  std::string rc = testutil::ReadFile("/etc/resolv.conf");
  EXPECT_NE(rc.find("nameserver 192.0.2.81\n"), std::string::npos) << rc;
  EXPECT_EQ(rc.find("192.0.2.71"), std::string::npos) << rc;
  EXPECT_FALSE(std::filesystem::exists("/run/dodi-ve-netcfg/resolvers.json"));
  testutil::WriteFile("/etc/resolv.conf", orig);
}

// A new gateway of one adapter takes the place of another adapter's default route (same table,
// same metric): an unconfirmed change gives the uplink its default route back, and both a
// second default route of another metric and an adapter that only changes its address keep
// theirs.
TEST_F(NetcfgTool, RollbackRestoresTheDefaultRouteOfAnotherAdapter) {
  ASSERT_NO_FATAL_FAILURE(AddEns8());
  ASSERT_EQ(Sh({"ip", "route", "add", "default", "via", "192.168.1.1", "dev", "ens8"}), "");
  ASSERT_EQ(Sh({"ip", "route", "add", "default", "via", "192.168.1.2", "dev", "ens8", "metric",
                "200"}),
            "");
  const std::string before = Exec({"ip", "-4", "route", "show", "default"}).out;
  ASSERT_NE(before.find("default via 192.168.1.1 dev ens8"), std::string::npos) << before;
  for (const std::string form :
       {"iface=ens7&mode=static&address=10.9.9.2%2F24&gateway=10.9.9.1&dns=",
        "iface=ens7&mode=static&address=10.9.9.2%2F24&gateway=&dns=", "iface=ens7&mode=down"}) {
    SCOPED_TRACE(form);
    Response w = Apply(form, 600);
    ASSERT_EQ(w.headers.Get("Location"), "/settings/network?success=applied&pending=ens7")
        << Msg(w);
    ASSERT_NO_FATAL_FAILURE(RollBackNow("ens7"));
    EXPECT_EQ(Exec({"ip", "-4", "route", "show", "default"}).out, before);
    EXPECT_EQ(Addrs("ens7"), std::vector<std::string>{"192.168.0.10/24"});
    EXPECT_NE(testutil::ReadFile("/run/dodi-ve-netcfg/rollback.log").find("ens7"),
              std::string::npos);
  }
}

// The host's default routes are shared by the adapters: while one adapter's change that sets
// or takes away a default route waits, another adapter's change is refused (the uplink's own
// included: its default route is the one the first change replaced), so whichever rollback
// runs first the host ends with the default route it had. Changes that move no default route
// still wait side by side, in either order of their rollbacks, and a confirmed one keeps what it
// set.
TEST_F(NetcfgTool, AChangeOfTheDefaultRouteWaitsAlone) {
  ASSERT_NO_FATAL_FAILURE(AddEns8());
  ASSERT_EQ(Sh({"ip", "route", "add", "default", "via", "192.168.1.1", "dev", "ens8"}), "");
  const std::string uplink = "default via 192.168.1.1 dev ens8 \n";
  ASSERT_EQ(Exec({"ip", "-4", "route", "show", "default"}).out, uplink);
  const std::string gw7 = "iface=ens7&mode=static&address=10.9.9.2%2F24&gateway=10.9.9.1&dns=";
  const std::string addr7 = "iface=ens7&mode=static&address=10.9.9.2%2F24&gateway=&dns=";
  const std::string gw8 =
      "iface=ens8&mode=static&address=192.168.1.10%2F24&gateway=192.168.1.253&dns=";
  const std::string addr8 = "iface=ens8&mode=static&address=192.168.1.10%2F24&gateway=&dns=";
  struct Case {
    std::string first, second;
    bool refused;
    bool secondRollsBackFirst;
    bool confirmSecond;
    std::string after;  // the default routes once nothing waits
  };
  for (const Case& c : std::vector<Case>{
           {gw7, gw8, true, false, false, uplink},
           {gw8, gw7, true, false, false, uplink},
           {gw7, addr8, true, false, false, uplink},
           {addr8, addr7, true, false, false, uplink},
           {addr7, gw8, false, false, false, uplink},
           {addr7, gw8, false, true, false, uplink},
           // The confirmed change took the uplink's gateway away: the other rollback leaves it so.
           {addr7, addr8, false, false, true, ""}}) {
    SCOPED_TRACE(c.first + " then " + c.second);
    const std::string a = c.first.substr(6, 4), b = c.second.substr(6, 4);
    ASSERT_EQ(Sh({"ip", "route", "replace", "default", "via", "192.168.1.1", "dev", "ens8"}), "");
    Response w = Apply(c.first, 600);
    ASSERT_EQ(w.headers.Get("Location"), "/settings/network?success=applied&pending=" + a)
        << Msg(w);
    w = Apply(c.second, 600);
    if (c.refused) {
      EXPECT_EQ(Msg(w), "Anwenden fehlgeschlagen: Fuer " + a +
                            " wartet noch eine Aenderung der Standardroute auf Bestaetigung — " +
                            b + " erst aendern, wenn " + a +
                            " bestaetigt ('Behalten') oder zurueckgerollt ist (~2 Min); nichts "
                            "geaendert");
      EXPECT_EQ(Pending(), std::vector<std::string>{a});
    } else {
      ASSERT_EQ(w.headers.Get("Location"), "/settings/network?success=applied&pending=" + b)
          << Msg(w);
      EXPECT_EQ(Pending().size(), 2u);
    }
    if (c.confirmSecond) {
      Response k =
          Call(handleIfaceConfirm, "POST", "/settings/network/iface/confirm", "iface=" + b);
      EXPECT_EQ(k.headers.Get("Location"), "/settings/network?success=confirmed") << Msg(k);
    }
    // The rollbacks in the order of the case.
    for (const std::string& iface :
         c.secondRollsBackFirst ? std::vector<std::string>{b, a} : std::vector<std::string>{a, b}) {
      auto p = Pending();
      if (std::find(p.begin(), p.end(), iface) != p.end()) {
        ASSERT_NO_FATAL_FAILURE(RollBackNow(iface));
      }
    }
    EXPECT_TRUE(Pending().empty());
    EXPECT_EQ(Exec({"ip", "-4", "route", "show", "default"}).out, c.after);
    EXPECT_EQ(Addrs("ens7"), std::vector<std::string>{"192.168.0.10/24"});
    EXPECT_EQ(Addrs("ens8"), std::vector<std::string>{"192.168.1.10/24"});
  }
}

// When the rollback cannot be armed (systemd announced, its bus unreachable: systemd-run
// fails), the change is not applied at all and nothing waits for a confirmation.
TEST_F(NetcfgTool, NoChangeWithoutRollback) {
  std::filesystem::create_directories("/run/systemd/system");
  const std::string rc = testutil::ReadFile("/etc/resolv.conf");
  Response w =
      Apply("iface=ens7&mode=static&address=10.9.9.2%2F24&gateway=10.9.9.1&dns=192.0.2.9", 600);
  std::filesystem::remove_all("/run/systemd");
  EXPECT_NE(Msg(w).find("Anwenden fehlgeschlagen: Rollback nicht einrichtbar"), std::string::npos)
      << Msg(w);
  EXPECT_EQ(Addrs("ens7"), std::vector<std::string>{"192.168.0.10/24"});
  EXPECT_TRUE(LinkUp("ens7"));
  EXPECT_EQ(testutil::ReadFile("/etc/resolv.conf"), rc);
  EXPECT_TRUE(Pending().empty());
  // And the next change goes through.
  w = Apply("iface=ens7&mode=down", 600);
  EXPECT_EQ(w.headers.Get("Location"), "/settings/network?success=applied&pending=ens7") << Msg(w);
  w = Call(handleIfaceConfirm, "POST", "/settings/network/iface/confirm", "iface=ens7");
  EXPECT_EQ(w.headers.Get("Location"), "/settings/network?success=confirmed") << Msg(w);
}

// Confirming moves the adapter's IPv4 stanza out of /etc/network/interfaces and nothing else:
// its IPv6 stanza and the other adapters stay, and an interfaces file that does not read
// interfaces.d gets a line that reads the adapter's file, so the change survives a reboot.
TEST_F(NetcfgTool, ConfirmKeepsWhatItDoesNotReplace) {
  const std::string path = "/etc/network/interfaces";
  const std::string orig = std::filesystem::exists(path) ? testutil::ReadFile(path) : "";
  const std::string body =
      "auto lo\niface lo inet loopback\n\n"
      "auto ens7\niface ens7 inet static\n    address 192.168.0.10/24\n"
      "iface ens7 inet6 static\n    address 2001:db8:7::10/64\n\n"
      "auto eth9\niface eth9 inet dhcp\n";
  const std::string moved =
      "auto lo\niface lo inet loopback\n\n"
      "# dodi-ve-netcfg (nach interfaces.d): auto ens7\n"
      "# dodi-ve-netcfg (nach interfaces.d): iface ens7 inet static\n"
      "# dodi-ve-netcfg (nach interfaces.d):     address 192.168.0.10/24\n"
      "iface ens7 inet6 static\n    address 2001:db8:7::10/64\n\n"
      "auto eth9\niface eth9 inet dhcp\n";
  struct Case {
    std::string head, tail;
  };
  for (const Case& c : std::vector<Case>{{"source /etc/network/interfaces.d/*\n\n", ""},
                                         {"", "source /etc/network/interfaces.d/ens7.cfg\n"},
                                         {"source-directory /etc/network/interfaces.d\n",
                                          "source /etc/network/interfaces.d/ens7.cfg\n"}}) {
    SCOPED_TRACE(c.head);
    testutil::WriteFile(path, c.head + body);
    ::chmod(path.c_str(), 0640);
    Response w = Apply("iface=ens7&mode=static&address=10.9.9.2%2F24&gateway=&dns=", 600);
    ASSERT_EQ(w.headers.Get("Location"), "/settings/network?success=applied&pending=ens7")
        << Msg(w);
    w = Call(handleIfaceConfirm, "POST", "/settings/network/iface/confirm", "iface=ens7");
    ASSERT_EQ(w.headers.Get("Location"), "/settings/network?success=confirmed") << Msg(w);
    EXPECT_EQ(testutil::ReadFile(path), c.head + moved + c.tail);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  if (orig.empty())
    std::filesystem::remove(path);
  else
    testutil::WriteFile(path, orig);
}

// The host-wide settings: resolvers, IPv6, cache flush and time zone land in the host's files
// and kernel, and the page reads them back through the tool.
TEST_F(NetcfgTool, HostSettingsReachTheHost) {
  std::string orig = testutil::ReadFile("/etc/resolv.conf");
  Response w = Call(handleNetworkDNS, "POST", "/settings/network/dns",
                    "dns=192.0.2.53%3B2001%3Adb8%3A%3A53%2C+192.0.2.54");
  ASSERT_EQ(w.headers.Get("Location"), "/settings/network?success=dns") << Msg(w);
  std::string rc = testutil::ReadFile("/etc/resolv.conf");
  EXPECT_NE(rc.find("nameserver 192.0.2.53\nnameserver 2001:db8::53\nnameserver 192.0.2.54\n"),
            std::string::npos)
      << rc;

  w = Call(handleNetworkIPv6, "POST", "/settings/network/ipv6", "ipv6=off");
  ASSERT_EQ(w.headers.Get("Location"), "/settings/network?success=ipv6_off") << Msg(w);
  EXPECT_EQ(testutil::ReadFile("/proc/sys/net/ipv6/conf/all/disable_ipv6"), "1\n");
  EXPECT_NE(testutil::ReadFile("/etc/sysctl.d/90-dodi-ve-ipv6.conf")
                .find("net.ipv6.conf.all.disable_ipv6 = 1"),
            std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(Exec({kTool, "status"}).out),
            (nlohmann::json{{"ipv6", "off"}, {"dns", "192.0.2.53,2001:db8::53,192.0.2.54"}}));
  w = Call(handleNetworkIPv6, "POST", "/settings/network/ipv6", "ipv6=on");
  ASSERT_EQ(w.headers.Get("Location"), "/settings/network?success=ipv6_on") << Msg(w);
  EXPECT_EQ(testutil::ReadFile("/proc/sys/net/ipv6/conf/all/disable_ipv6"), "0\n");

  w = Call(handleNetworkFlush, "POST", "/settings/network/flush");
  EXPECT_EQ(w.headers.Get("Location"), "/settings/network?success=flush") << Msg(w);

  w = Call(handleTimezoneSave, "POST", "/settings/time/zone", "timezone=America%2FNew_York");
  ASSERT_EQ(w.headers.Get("Location"), "/settings?success=Zeitzone+gesetzt") << Msg(w);
  EXPECT_EQ(std::filesystem::read_symlink("/etc/localtime"),
            "/usr/share/zoneinfo/America/New_York");
  EXPECT_EQ(testutil::ReadFile("/etc/timezone"), "America/New_York\n");
  testutil::WriteFile("/etc/resolv.conf", orig);
}

// Whatever the caller passes, the tool checks it itself: each call is refused with a message
// and leaves the adapter and the host's files as they were.
TEST_F(NetcfgTool, RefusesBadArguments) {
  std::string rc = testutil::ReadFile("/etc/resolv.conf");
  std::error_code ec;
  auto localtime = std::filesystem::read_symlink("/etc/localtime", ec);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"bogus"},
           {"status", "x"},
           {"ipv6", "maybe"},
           {"dns"},
           {"dns", "1.1.1.1", "1.1.1.2", "1.1.1.3", "1.1.1.4", "1.1.1.5", "1.1.1.6", "1.1.1.7"},
           {"dns", "1.1.1.1", "$(reboot)"},
           {"dns", "fe80::1%ens7"},
           {"dns", "10.0.0.0/8"},
           {"iface-apply", "-ens7", "dhcp"},
           {"iface-apply", "ens7xxxxxxxxxxxxx", "dhcp"},
           {"iface-apply", "lo", "down"},
           {"iface-apply", "nosuch0", "down"},
           {"iface-apply", "ens7", "up"},
           {"iface-apply", "ens7", "down", "extra"},
           {"iface-apply", "ens7", "static", "10.9.9.2", "-", "-"},
           {"iface-apply", "ens7", "static", "10.9.9.2/33", "-", "-"},
           {"iface-apply", "ens7", "static", "2001:db8::2/64", "-", "-"},
           {"iface-apply", "ens7", "static", "10.9.9.2/24", "gw", "-"},
           {"iface-apply", "ens7", "static", "10.9.9.2/24", "-", "1.1.1.1;reboot"},
           {"iface-apply", "ens7", "static", "10.9.9.2/24", "-"},
           {"iface-confirm", "ens7"},
           {"iface-confirm", "../ens7"},
           {"timezone", "../../etc/shadow"},
           {"timezone", "Europe"},
           {"timezone", "Nowhere/City"},
           {"timezone", "localtime"},
           {"timezone", "leapseconds"},
           {"timezone", "posix"},
           {"timezone", "zone.tab"},
           {"_rollback"},
           {"_rollback", "ens7", "soon"}}) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = Exec(argv);
    EXPECT_NE(r.exit_code, 0) << ::testing::PrintToString(args);
    EXPECT_NE(r.Combined(), "") << ::testing::PrintToString(args);
  }
  EXPECT_EQ(Addrs("ens7"), std::vector<std::string>{"192.168.0.10/24"});
  EXPECT_TRUE(LinkUp("ens7"));
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(testutil::ReadFile("/etc/resolv.conf"), rc);
  EXPECT_EQ(std::filesystem::read_symlink("/etc/localtime", ec), localtime);
}

}  // namespace
}  // namespace dodive::api::testing
