// Prints two ratios:
// - Record for 2,000,000 responses of 10,000 addresses (a third of them bad) beside a loop
//   doing one hash-map find-or-insert per response;
// - ReapplyBans of 5,000 stored bans beside the same 5,000 "add acl" lines sent over one
//   socket connection to a real HAProxy.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "../netns.h"
#include "../timing.h"
#include "clock/clock.h"
#include "haproxy/acl.h"
#include "haproxy/haproxy_peer.h"
#include "haproxy/manager.h"
#include "haproxy/socket.h"
#include "haproxy/switches.h"
#include "monitor/ban_manager.h"
#include "paths/paths.h"
#include "store/bans.h"
#include "store/db.h"
#include "store/settings.h"
#include "testutil/haproxy_layout.h"
#include "testutil/testutil.h"

using namespace dodive;
using Clock = std::chrono::steady_clock;
using bench::ms;

namespace {

// Answers each call at once with success and reports no address as held. The Record measurement
// thus contains the manager's own work and no traffic to HAProxy.
class NullEnforcer final : public monitor::BanEnforcer {
 public:
  Status BanIP(std::string_view) override { return {}; }
  Status UnbanIP(std::string_view) override { return {}; }
  Result<bool> Holds(std::string_view) override { return false; }
  Result<std::vector<std::string>> Entries() override { return std::vector<std::string>{}; }
  Status WriteBanList(const std::vector<std::string>&) override { return {}; }
};

// Documentation addresses (2001:db8::/32), never on a host interface.
std::string Addr(int i) {
  // Addr(0) is 2001:db8::0:1 and Addr(9999) is 2001:db8::0:2710. A group holds at most ffff, so
  // the form is valid for i up to 65534; the callers here stay below 10,000.
  return fmt::format("2001:db8::{:x}:{:x}", i / 65536, i % 65536 + 1);
}

// Feeds the same round-robin sequence of addresses to the manager and then to a bare hash map, so
// the ratio shows what Record costs beyond one lookup per response.
int benchRecord(store::DB& db) {
  constexpr int kAddrs = 10000, kResponses = 2000000;
  std::vector<std::string> ips;
  std::vector<monitor::NetAddr> parsed;
  for (int i = 0; i < kAddrs; ++i) {
    // Text and parsed form are prepared ahead because Record takes both; neither formatting nor
    // parsing falls into the timed loop.
    ips.push_back(Addr(i));
    parsed.push_back(monitor::NetAddr::Parse(ips.back()));
  }
  // Saved before the manager is built, so the settings are in the database whenever it reads them.
  if (!store::SaveBanSettings(db, {true, 20, 60, 60, 60})) return 1;
  NullEnforcer none;
  monitor::BanManager bans(db, none, {});
  auto at = clock::Now();
  auto t0 = Clock::now();
  for (int r = 0; r < kResponses; ++r) {
    // Each address comes up 200 times. Since 10,000 leaves remainder 1 when divided by 3, the 404s
    // move on by one address each pass and every address gets 66 or 67 of them, not all or none.
    int i = r % kAddrs;
    bans.Record(parsed[i], ips[i], "shop", r % 3 == 0 ? 404 : 200,
                at + std::chrono::microseconds(r * 10));
  }
  auto t1 = Clock::now();
  std::unordered_map<std::string, int> seen;
  auto b0 = Clock::now();
  for (int r = 0; r < kResponses; ++r) {
    int i = r % kAddrs;
    auto it = seen.find(ips[i]);
    if (it == seen.end()) it = seen.emplace(ips[i], 0).first;
    // Adds 1 for the same responses that were sent to Record as 404, so both loops tell good from
    // bad.
    it->second += r % 3 == 0;
  }
  auto b1 = Clock::now();
  std::printf("Record %d responses of %d addresses: %.1f ms, hash-map loop %.1f ms, ratio %.2f\n",
              kResponses, kAddrs, ms(t1 - t0), ms(b1 - b0), ms(t1 - t0) / ms(b1 - b0));
  return 0;
}

// Needs a private network namespace, which main enters first. It starts a HAProxy of its own,
// stores the bans, and times the manager's way of loading them before the plain one.
int benchReapply() {
  constexpr int kBans = 5000;
  testutil::TempDir tmp;
  paths::Set(paths::Paths::UnderRoot(tmp.str()));
  const auto& p = paths::Get();
  (void)testutil::PrepareHAProxyLayout();
  testutil::HAProxyPeer peer(p, tmp.str(), testutil::HAProxyPeer::Master::kInDir);
  if (!peer.Start()) {
    std::fprintf(stderr, "haproxy did not start\n");
    return 1;
  }
  haproxy::Manager mgr(p.haproxy_cfg, p.haproxy_socket);
  if (auto r = mgr.SyncConfig({}, store::PerfSettings{}, {}); !r.ok()) {
    std::fprintf(stderr, "sync: %s\n", r.status.error().message.c_str());
    return 1;
  }
  auto db = store::DB::Open(tmp / "bench.db");
  if (!db) return 1;
  std::vector<std::string> ips;
  for (int i = 0; i < kBans; ++i) {
    ips.push_back(Addr(i));
    // The bans are written through the store alone, so no manager call has passed them to HAProxy
    // before ReapplyBans runs.
    if (!store::AddBan(**db, ips.back(), "bench", "manual", std::nullopt)) return 1;
  }
  auto enforcer = monitor::HAProxyBanEnforcer(mgr);
  // The manager works through the enforcer, which is declared first and therefore destroyed after
  // it.
  monitor::BanManager bans(**db, *enforcer, {});
  auto t0 = Clock::now();
  bans.ReapplyBans();
  auto t1 = Clock::now();
  haproxy::SocketClient sock(p.haproxy_socket);
  auto b0 = Clock::now();
  // The same addresses go to the same list a second time. HAProxy's add acl does not check for an
  // existing entry, so the repeated values are accepted as new lines. Replies are dropped, as just
  // the time counts.
  for (const auto& ip : ips) (void)sock.Send("add acl " + p.acl_banned + " " + ip);
  auto b1 = Clock::now();
  std::printf(
      "ReapplyBans of %d bans: %.1f ms, %d add acl lines on one connection %.1f ms, "
      "ratio %.2f\n",
      kBans, ms(t1 - t0), kBans, ms(b1 - b0), ms(t1 - t0) / ms(b1 - b0));
  (*db)->Close();
  peer.Stop();
  paths::Set(paths::Paths{});
  return 0;
}

}  // namespace

int main() {
  // Comes before HAProxy is started, since a child process inherits the network namespace of its
  // parent. perror reads errno, so nothing may run between the failed call and it.
  if (!bench::EnterPrivateNetns()) {
    std::perror("network namespace");
    return 1;
  }
  testutil::TempDir tmp;
  auto db = store::DB::Open(tmp / "record.db");
  if (!db) return 1;
  if (benchRecord(**db) != 0) return 1;
  return benchReapply();
}
