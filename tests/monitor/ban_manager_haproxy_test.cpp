// The auto-ban detector against a real HAProxy running the generated configuration: bans reach
// the runtime ACL (also with Fail2ban off and no host), come back after reloads, leave at the
// sweep after their expiry; the detector's ban rule, window and failure paths.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "haproxy/acl.h"
#include "haproxy/haproxy_peer.h"
#include "haproxy/layout.h"
#include "haproxy/manager.h"
#include "haproxy/switches.h"
#include "log/log.h"
#include "monitor/ban_manager.h"
#include "paths/paths.h"
#include "store/bans.h"
#include "store/db.h"
#include "store/settings.h"
#include "testutil/haproxy_layout.h"
#include "testutil/shop_host.h"
#include "testutil/testutil.h"

namespace dodive::monitor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

store::ProxyHost Shop() {
  return testutil::ShopHost("shop", 8081);
}

class BanManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = paths::Paths::UnderRoot(tmp_.str());
    paths::Set(paths_);
    ASSERT_TRUE(testutil::PrepareHAProxyLayout());
    peer_.emplace(paths_, tmp_.str(), testutil::HAProxyPeer::Master::kInDir);
    ASSERT_TRUE(peer_->Start()) << peer_->Log();
    mgr_ = testutil::NewTestManager(paths_);
    auto db = store::DB::Open(tmp_ / "dodive.db");
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    enforcer_ = HAProxyBanEnforcer(*mgr_);
    // Fail2ban off and no host: the configuration has no deny rule and no HTTP frontend.
    haproxy::SetBanEnforce(false);
    Sync({});
  }
  void TearDown() override {
    // A hook for a worker started elsewhere may still run on its own thread.
    if (mgr_) mgr_->SetReloadHook(nullptr);
    bans_.reset();
    mgr_.reset();
    peer_.reset();
    db_.reset();
    haproxy::SetBanEnforce(true);
    paths::Set(paths::Paths{});
  }

  void Sync(const std::vector<store::ProxyHost>& hosts) {
    auto r = mgr_->SyncConfig(hosts, store::PerfSettings{}, {});
    ASSERT_TRUE(r.ok()) << r.status.error().message << "\n" << peer_->Log();
  }
  void Settings(bool on, int threshold, int ratio, int window) {
    store::BanSettings s{on, threshold, window, 60, ratio};
    ASSERT_TRUE(store::SaveBanSettings(*db_, s));
  }
  BanManager& Bans() {
    if (!bans_) {
      bans_ = std::make_unique<BanManager>(*db_, *enforcer_, std::vector<std::string>{});
      mgr_->SetReloadHook([this] { bans_->ReapplyBans(); });
    }
    return *bans_;
  }
  // The runtime entries of the banned ACL.
  std::string ShowBanned() {
    auto r = haproxy::SendCommand(paths_.haproxy_socket, "show acl " + paths_.acl_banned);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : "";
  }
  bool Listed(const std::string& ip) { return Copies(ip) > 0; }
  // How often the serving worker holds the address.
  int Copies(const std::string& ip) {
    std::string all = ShowBanned();
    int n = 0;
    for (size_t at = all.find(" " + ip + "\n"); at != std::string::npos;
         at = all.find(" " + ip + "\n", at + 1))
      ++n;
    return n;
  }
  // The ban's expiry a minute ago (without a fake clock, which a hook for a worker started
  // elsewhere may still read on its own thread).
  void Expire(const std::string& ip) {
    ASSERT_TRUE(db_->Exec(
        "UPDATE banned_ips SET expires_at = datetime('now', '-1 minute') WHERE ip = ?", {ip}));
  }
  std::vector<store::BanEvent> Events() {
    auto e = store::ListBanEvents(*db_, 100);
    EXPECT_TRUE(e);
    return e ? *e : std::vector<store::BanEvent>{};
  }
  std::optional<store::BannedIP> BanOf(const std::string& ip) {
    auto all = store::ListActiveBans(*db_);
    EXPECT_TRUE(all);
    for (const auto& b : *all)
      if (b.IP == ip) return b;
    return std::nullopt;
  }

  testutil::TempDir tmp_;
  paths::Paths paths_;
  std::optional<testutil::HAProxyPeer> peer_;
  std::unique_ptr<haproxy::Manager> mgr_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<BanEnforcer> enforcer_;
  std::unique_ptr<BanManager> bans_;
};

TEST_F(BanManagerTest, ManualBanWhileOffReachesHAProxyAndSurvivesReloads) {
  // Fail2ban off, no host yet: the runtime entry is still added.
  ASSERT_TRUE(Bans().ManualBan("127.0.0.2", "Manuell gesperrt", std::nullopt));
  EXPECT_TRUE(Listed("127.0.0.2")) << ShowBanned();
  ASSERT_TRUE(BanOf("127.0.0.2"));
  EXPECT_EQ(BanOf("127.0.0.2")->Source, "manual");
  EXPECT_FALSE(BanOf("127.0.0.2")->ExpiresAt);

  // A host while off: served to everyone.
  Sync({Shop()});
  EXPECT_EQ(testutil::StatusFrom("127.0.0.2", 8081), 503);
  // Switched on: the new worker gets the ban back through the reload hook.
  haproxy::SetBanEnforce(true);
  Sync({Shop()});
  EXPECT_EQ(testutil::StatusOnceItIs("127.0.0.2", 403, 8081), 403);
  EXPECT_EQ(testutil::StatusFrom("127.0.0.3", 8081), 503);

  // An expired row is not re-added by a reload; active ones are.
  ASSERT_TRUE(store::AddBan(*db_, "127.0.0.4", "alt", "auto", clock::Now() - 1min));
  ASSERT_TRUE(Bans().ManualBan("127.0.0.5", "x", clock::Now() + 1h));
  ASSERT_TRUE(mgr_->Reload());
  EXPECT_TRUE(Listed("127.0.0.2"));
  EXPECT_TRUE(Listed("127.0.0.5"));
  EXPECT_FALSE(Listed("127.0.0.4"));

  // Unban lifts at once; unbanning again (absent runtime entry) still succeeds, and a worker
  // that lacks the entry is what an unban wants: nothing to warn about.
  ASSERT_TRUE(Bans().Unban("127.0.0.2"));
  EXPECT_EQ(testutil::StatusOnceItIs("127.0.0.2", 503, 8081), 503);
  EXPECT_FALSE(BanOf("127.0.0.2"));
  {
    log::Capture cap;
    EXPECT_TRUE(Bans().Unban("127.0.0.2"));
    EXPECT_TRUE(Bans().Unban("127.0.0.9"));
    EXPECT_EQ(cap.Text().find("WARN"), std::string::npos) << cap.Text();
  }

  // The sweep after the expiry takes the ban out of the runtime ACL and the store.
  clock::FakeClock fake(clock::Now() + 2h);
  clock::ScopedClock scoped(fake);
  Bans().SweepOnce();
  EXPECT_FALSE(Listed("127.0.0.5"));
  EXPECT_FALSE(BanOf("127.0.0.5"));
}

// `systemctl reload haproxy` signals the master itself, and a restart starts a new master: the
// bans are in the file HAProxy loads, and a ban added right after such a reload reaches the new
// worker although the runtime connection was held by the leaving one, and a stored ban the new
// worker lacks is put back once the new worker is seen. With and without the master CLI where
// the manager looks for it.
TEST_F(BanManagerTest, BansHoldAcrossAReloadOrRestartMadeElsewhere) {
  using Master = testutil::HAProxyPeer::Master;
  haproxy::SetBanEnforce(true);
  const struct {
    const char* name;
    Master master;
    const char *first, *second, *row_only;
  } cases[] = {
      {"master CLI unknown", Master::kInDir, "127.0.0.12", "127.0.0.13", "127.0.0.14"},
      {"master CLI at its path", Master::kAtLayoutPath, "127.0.0.22", "127.0.0.23", "127.0.0.24"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.reset();
    peer_.emplace(paths_, tmp_.str(), c.master);
    ASSERT_TRUE(peer_->Start()) << peer_->Log();
    mgr_->ResetSocket();
    Sync({Shop()});
    ASSERT_TRUE(Bans().ManualBan(c.first, "Scanner", std::nullopt));
    ASSERT_EQ(testutil::StatusOnceItIs(c.first, 403, 8081), 403);
    ASSERT_TRUE(mgr_->GetInfo());  // the runtime connection is held by this worker
    // A row that reached neither the file nor the worker (a write that failed).
    ASSERT_TRUE(store::AddBan(*db_, c.row_only, "Zeile", "manual", std::nullopt));

    const int64_t before = peer_->WorkerPid();
    ASSERT_NE(peer_->Reload(before), 0) << peer_->Log();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(testutil::StatusFrom(c.first, 8081), 403);
    ASSERT_TRUE(Bans().ManualBan(c.second, "Scanner", std::nullopt));
    EXPECT_EQ(testutil::StatusFrom(c.second, 8081), 403) << "the new worker has the new ban";
    EXPECT_EQ(testutil::StatusFrom("127.0.0.3", 8081), 503);
    EXPECT_EQ(testutil::StatusOnceItIs(c.row_only, 403, 8081), 403)
        << "put back once the new worker was seen";
    // The new worker loaded the file: each ban is held once, not added a second time.
    for (const char* ip : {c.first, c.second, c.row_only}) EXPECT_EQ(Copies(ip), 1) << ip;

    peer_->Stop();
    ASSERT_TRUE(peer_->Start()) << peer_->Log();
    EXPECT_EQ(testutil::StatusFrom(c.first, 8081), 403) << "after a restart";
    EXPECT_EQ(testutil::StatusFrom(c.second, 8081), 403) << "after a restart";
    EXPECT_EQ(testutil::StatusFrom(c.row_only, 8081), 403) << "after a restart";
    // An entry taken out by hand, and one added by hand: the sweep puts the worker right.
    ASSERT_TRUE(haproxy::SendCommand(paths_.haproxy_socket,
                                     "del acl " + paths_.acl_banned + " " + c.first));
    ASSERT_TRUE(
        haproxy::SendCommand(paths_.haproxy_socket, "add acl " + paths_.acl_banned + " 127.0.0.3"));
    ASSERT_EQ(testutil::StatusFrom(c.first, 8081), 503);
    Bans().SweepOnce();
    EXPECT_EQ(testutil::StatusFrom(c.first, 8081), 403);
    EXPECT_EQ(testutil::StatusFrom("127.0.0.3", 8081), 503);
  }
  // The file holds the active bans, one a line; a lifted ban leaves it and the worker.
  ASSERT_TRUE(Bans().Unban("127.0.0.12"));
  EXPECT_EQ(testutil::ReadFile(paths_.acl_banned),
            "127.0.0.13\n127.0.0.14\n127.0.0.22\n127.0.0.23\n127.0.0.24\n");
  EXPECT_EQ(testutil::StatusOnceItIs("127.0.0.12", 503, 8081), 503);
  // The allowlist still wins over a ban HAProxy loaded from the file.
  ASSERT_TRUE(haproxy::WriteWhitelistCIDRs({"127.0.0.13"}));
  ASSERT_TRUE(mgr_->Reload());
  EXPECT_EQ(testutil::StatusFrom("127.0.0.13", 8081), 503);
  EXPECT_EQ(testutil::StatusFrom("127.0.0.22", 8081), 403);
  // A row that left the store without this process (a restored backup) leaves the worker that
  // loaded it at the next reload.
  ASSERT_TRUE(store::RemoveBan(*db_, "127.0.0.22"));
  ASSERT_TRUE(mgr_->Reload());
  EXPECT_EQ(testutil::StatusFrom("127.0.0.22", 8081), 503);
  EXPECT_EQ(testutil::ReadFile(paths_.acl_banned),
            "127.0.0.13\n127.0.0.14\n127.0.0.23\n127.0.0.24\n");
  EXPECT_EQ(Copies("127.0.0.23"), 1) << "a reload made here adds nothing twice either";
}

// An unban (or the sweep's expiry) made while HAProxy's master loads a reload that was made
// elsewhere: the new worker may have read the file before the address left it, and the
// runtime delete may reach the leaving worker. Once this process sees the new worker (the
// collector asks for statistics every second, through the master CLI as on the appliance),
// its entries are made equal to the rows, and the address is served again.
TEST_F(BanManagerTest, AnUnbanOrExpiryDuringAReloadMadeElsewhereIsLiftedInEveryWorker) {
  peer_.reset();
  peer_.emplace(paths_, tmp_.str(), testutil::HAProxyPeer::Master::kAtLayoutPath);
  ASSERT_TRUE(peer_->Start()) << peer_->Log();
  mgr_->ResetSocket();
  haproxy::SetBanEnforce(true);
  Sync({Shop()});
  const std::string x = "127.0.0.31", kept = "127.0.0.32";
  ASSERT_TRUE(Bans().ManualBan(kept, "bleibt", std::nullopt));
  for (int trial = 0; trial < 6; ++trial) {
    const bool expiry = trial % 2 == 1;
    SCOPED_TRACE(fmt::format("trial {} ({})", trial, expiry ? "expiry" : "unban"));
    ASSERT_TRUE(Bans().ManualBan(x, "Scanner", clock::Now() + 1h));
    ASSERT_EQ(testutil::StatusOnceItIs(x, 403, 8081), 403);
    ASSERT_TRUE(mgr_->GetInfo());
    const int64_t before = peer_->WorkerPid();
    ASSERT_EQ(::kill(peer_->MasterPid(), SIGUSR2), 0);
    // The moment of the report: 20 ms after the signal, while the master loads.
    std::this_thread::sleep_for(20ms);
    if (expiry) {
      Expire(x);
      Bans().SweepOnce();
    } else {
      ASSERT_TRUE(Bans().Unban(x));
    }
    EXPECT_FALSE(BanOf(x));
    // A master that has just reloaded may drop the signal: then it is sent again.
    int64_t worker = peer_->WaitForWorker(before, 3s);
    if (worker == 0) worker = peer_->Reload(before);
    ASSERT_NE(worker, 0) << peer_->Log();
    int status = 0;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      (void)mgr_->GetInfo();  // what the collector does every second
      if ((status = testutil::StatusFrom(x, 8081)) == 503 && !Listed(x)) break;
    }
    EXPECT_EQ(status, 503) << "lifted in the new worker";
    EXPECT_EQ(peer_->WorkerPid(), worker);
    EXPECT_EQ(Copies(kept), 1);
    EXPECT_EQ(testutil::StatusFrom(kept, 8081), 403);
  }
  EXPECT_EQ(testutil::ReadFile(paths_.acl_banned), kept + "\n");
}

// A file write or runtime change that fails is tried again (the sweep task calls RetryOnce
// within a second, then less and less often) until the file and the worker hold the rows.
TEST_F(BanManagerTest, AFailedFileWriteOrRuntimeChangeIsTriedAgain) {
  haproxy::SetBanEnforce(true);
  Sync({Shop()});
  ASSERT_TRUE(Bans().ManualBan("127.0.0.41", "abgelaufen", clock::Now() + 1h));
  ASSERT_TRUE(Bans().ManualBan("127.0.0.42", "bleibt", std::nullopt));
  EXPECT_FALSE(Bans().RetryPending());

  // The sweep's write: a folder stands where the file goes.
  const std::string file = paths_.acl_banned;
  fs::rename(file, file + ".away");
  fs::create_directory(file);
  Expire("127.0.0.41");
  Bans().SweepOnce();
  EXPECT_FALSE(BanOf("127.0.0.41"));
  EXPECT_EQ(testutil::StatusOnceItIs("127.0.0.41", 503, 8081), 503) << "lifted in the worker";
  EXPECT_TRUE(Bans().RetryPending());
  EXPECT_FALSE(Bans().RetryOnce()) << "the folder is still there";
  fs::remove(file);
  EXPECT_TRUE(Bans().RetryOnce());
  EXPECT_FALSE(Bans().RetryPending());
  EXPECT_EQ(testutil::ReadFile(file), "127.0.0.42\n");
  // What an outside restart loads.
  peer_->Stop();
  ASSERT_TRUE(peer_->Start()) << peer_->Log();
  EXPECT_EQ(testutil::StatusFrom("127.0.0.41", 8081), 503);
  EXPECT_EQ(testutil::StatusFrom("127.0.0.42", 8081), 403);

  // A runtime delete that cannot reach HAProxy: the unban stands (row and file), and the
  // worker follows once it can be reached again.
  const std::string sock = paths_.haproxy_socket;
  fs::rename(sock, sock + ".away");
  mgr_->ResetSocket();
  ASSERT_TRUE(Bans().Unban("127.0.0.42"));
  EXPECT_FALSE(BanOf("127.0.0.42"));
  EXPECT_EQ(testutil::ReadFile(file), "");
  EXPECT_TRUE(Bans().RetryPending());
  EXPECT_FALSE(Bans().RetryOnce());
  EXPECT_EQ(testutil::StatusFrom("127.0.0.42", 8081), 403) << "the worker was not reached";
  fs::rename(sock + ".away", sock);
  EXPECT_TRUE(Bans().RetryOnce());
  EXPECT_EQ(testutil::StatusFrom("127.0.0.42", 8081), 503);
}

// A stored ban that no form would take (an old or restored database) stays out of the file and
// the worker, so HAProxy keeps loading its configuration; it can still be lifted. A file that
// a stop half-way through a ban left holding an address without a row loses it at the next
// start, and so does the worker that loaded it.
TEST_F(BanManagerTest, AStoredBanThatIsNoAddressNeverReachesHAProxy) {
  haproxy::SetBanEnforce(true);
  ASSERT_TRUE(store::AddBan(*db_, "scanner.example", "alt", "manual", std::nullopt));
  ASSERT_TRUE(store::AddBan(*db_, "127.0.0.51 ", "alt", "manual", std::nullopt));
  ASSERT_TRUE(store::AddBan(*db_, "127.0.0.52", "gut", "manual", std::nullopt));
  testutil::WriteFile(paths_.acl_banned, "127.0.0.52\n127.0.0.53\n");  // no row for .53
  Sync({Shop()});
  ASSERT_EQ(testutil::StatusFrom("127.0.0.53", 8081), 403);
  log::Capture cap;
  Bans().ReapplyBans();  // what the start does
  EXPECT_EQ(testutil::ReadFile(paths_.acl_banned), "127.0.0.52\n");
  EXPECT_NE(cap.Text().find("\"scanner.example\" ist keine IP-Adresse"), std::string::npos)
      << cap.Text();
  EXPECT_EQ(testutil::StatusFrom("127.0.0.53", 8081), 503);
  peer_->Stop();
  ASSERT_TRUE(peer_->Start()) << peer_->Log();
  EXPECT_EQ(testutil::StatusFrom("127.0.0.52", 8081), 403);
  EXPECT_EQ(testutil::StatusFrom("127.0.0.51", 8081), 503);
  EXPECT_EQ(testutil::StatusFrom("127.0.0.53", 8081), 503);
  ASSERT_TRUE(Bans().Unban("scanner.example"));
  ASSERT_TRUE(Bans().Unban("127.0.0.51 "));
  EXPECT_FALSE(BanOf("scanner.example"));
  EXPECT_FALSE(BanOf("127.0.0.51 "));
  EXPECT_FALSE(Bans().RetryPending());
}

// Bans and unbans of one address at the same time, from the page and the detector: whatever
// order they take, the worker ends holding the address once exactly when its row stands.
TEST_F(BanManagerTest, BansAndUnbansAtOnceLeaveTheWorkerAsTheRow) {
  haproxy::SetBanEnforce(true);
  Settings(true, 1, 0, 60);
  Bans().RefreshConfig();
  Sync({Shop()});
  const std::string x = "198.51.100.60";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> all;
    for (int t = 0; t < 3; ++t) {
      all.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          if (t == 0) {
            EXPECT_TRUE(Bans().ManualBan(x, "Hand", std::nullopt));
          } else if (t == 1) {
            EXPECT_TRUE(Bans().Unban(x));
          } else {
            Bans().Record(x, "shop", 404, clock::Now());
          }
        }
      });
    }
    for (auto& th : all) th.join();
    EXPECT_EQ(Copies(x), BanOf(x) ? 1 : 0);
    EXPECT_EQ(testutil::ReadFile(paths_.acl_banned), BanOf(x) ? x + "\n" : "");
    EXPECT_FALSE(Bans().RetryPending());
  }
}

TEST_F(BanManagerTest, ManualBanRefusedByHAProxyStoresNothing) {
  ASSERT_TRUE(Bans().ManualBan("198.51.100.7", "x", std::nullopt));
  auto st = Bans().ManualBan("198.51.100.0/24", "x", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_FALSE(BanOf("198.51.100.0/24"));
  EXPECT_EQ(testutil::ReadFile(paths_.acl_banned), "198.51.100.7\n") << "the file is put back";
}

// One sequence of responses of one address and what the detector must do with it.
struct RecordCase {
  const char* name;
  int threshold, ratio;
  int good, bad;  // one bad answer, the good ones, then the other bad ones
  int bad_status;
  bool banned;
  const char* reason;
};

TEST_F(BanManagerTest, RecordBansByThresholdAndShare) {
  const RecordCase cases[] = {
      {"20 of 33", 20, 60, 13, 20, 404, true, "Auto-Ban: 20 von 33 Anfragen fehlerhaft (60%)"},
      {"20 of 34", 20, 60, 14, 20, 404, false, nullptr},
      {"ratio off", 20, 0, 80, 20, 401, true, "Auto-Ban: 20 von 100 Anfragen fehlerhaft (20%)"},
      {"429 counts", 3, 60, 0, 3, 429, true, "Auto-Ban: 3 von 3 Anfragen fehlerhaft (100%)"},
      {"5xx never", 3, 0, 0, 50, 503, false, nullptr},
      {"2xx never", 3, 0, 0, 50, 200, false, nullptr},
  };
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings(true, c.threshold, c.ratio, 60);
    Bans().RefreshConfig();
    std::string ip = "198.51.100." + std::to_string(n++);
    auto at = clock::Now();
    // A bad answer opens the window (good ones of an unwatched address are not counted).
    Bans().Record(ip, "shop", c.bad_status, at);
    for (int i = 0; i < c.good; ++i) Bans().Record(ip, "shop", 200, at + i * 10ms);
    for (int i = 1; i < c.bad; ++i) Bans().Record(ip, "shop", c.bad_status, at + 1s + i * 10ms);
    EXPECT_EQ(Listed(ip), c.banned);
    auto row = BanOf(ip);
    ASSERT_EQ(row.has_value(), c.banned);
    if (!c.banned) continue;
    EXPECT_EQ(row->Reason, c.reason);
    EXPECT_EQ(row->Source, "auto");
    ASSERT_TRUE(row->ExpiresAt);
    auto ev = Events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0].IP, ip);
    EXPECT_EQ(ev[0].Reason, c.reason);
    EXPECT_EQ(ev[0].Threshold, c.threshold);
    EXPECT_EQ(ev[0].WindowSeconds, 60);
    EXPECT_EQ(ev[0].TopHost, "shop");
    EXPECT_FALSE(ev[0].DirectIP);
    EXPECT_EQ(ev[0].ReactionMS, 1000 + (c.bad - 1) * 10) << "from the first bad answer";
  }
  // Banned addresses lose their window, good and server-error answers never open one: only
  // "20 of 34" is still watched.
  EXPECT_EQ(Bans().Watched(), 1u);
}

TEST_F(BanManagerTest, TargetsBreakdownAndDirectHits) {
  Settings(true, 40, 0, 60);
  Bans().RefreshConfig();
  auto at = clock::Now();
  // 33 distinct targets: the 33rd is not entered, but its answers count.
  for (int i = 0; i < 33; ++i) Bans().Record("198.51.100.20", fmt::format("h{:02d}", i), 404, at);
  for (int i = 0; i < 3; ++i) Bans().Record("198.51.100.20", "h05", 404, at);
  for (int i = 0; i < 3; ++i) Bans().Record("198.51.100.20", "h01", 404, at);
  ASSERT_FALSE(BanOf("198.51.100.20"));
  Bans().Record("198.51.100.20", "h32", 404, at);
  ASSERT_TRUE(BanOf("198.51.100.20"));
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].BadCount, 40);
  // equal counts: the name that sorts first
  EXPECT_EQ(ev[0].TopHost, "h01");
  auto breakdown = nlohmann::json::parse(ev[0].HostBreakdown);
  EXPECT_EQ(breakdown.size(), 32u);
  EXPECT_FALSE(breakdown.contains("h32"));
  EXPECT_EQ(breakdown["h05"], 4);
  EXPECT_EQ(ev[0].HostBreakdown.substr(0, 16), R"({"h00":1,"h01":4)") << "keys in sorted order";

  // Requests refused before any backend: direct_ip.
  Settings(true, 2, 0, 60);
  Bans().RefreshConfig();
  Bans().Record("198.51.100.21", "", 403, at);
  Bans().Record("198.51.100.21", "", 403, at);
  ev = Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(ev[0].DirectIP);
  EXPECT_EQ(ev[0].TopHost, "");
  EXPECT_EQ(ev[0].HostBreakdown, R"({"":2})");
}

TEST_F(BanManagerTest, NeverTracked) {
  Settings(true, 1, 0, 60);
  ASSERT_TRUE(store::AddBanAllowlist(*db_, "198.51.100.0/24", "Büro"));
  ASSERT_TRUE(store::AddBanAllowlist(*db_, "2001:db8::7", ""));
  bans_ =
      std::make_unique<BanManager>(*db_, *enforcer_, std::vector<std::string>{"203.0.113.0/28"});
  auto at = clock::Now();
  for (const char* ip : {"127.0.0.9", "::1", "198.51.100.9", "::ffff:198.51.100.9", "2001:db8::7",
                         "203.0.113.5", "unknown", "-", "198.51.100.300"}) {
    SCOPED_TRACE(ip);
    Bans().Record(ip, "shop", 404, at);
    EXPECT_FALSE(BanOf(ip));
  }
  EXPECT_EQ(Bans().Watched(), 0u);
  EXPECT_TRUE(Events().empty());
  // Off: nothing is tracked either.
  Settings(false, 1, 0, 60);
  Bans().RefreshConfig();
  Bans().Record("192.0.2.1", "shop", 404, at);
  EXPECT_FALSE(BanOf("192.0.2.1"));
}

TEST_F(BanManagerTest, WindowChangeKeepsFirstSeenAndSnapshotCounts) {
  clock::FakeClock fake(clock::Now());
  clock::ScopedClock scoped(fake);
  Settings(true, 100, 60, 60);
  Bans().RefreshConfig();
  auto t0 = fake.Now();
  for (int i = 0; i < 5; ++i) Bans().Record("198.51.100.30", "shop", 404, t0);
  Bans().Record("198.51.100.31", "", 404, t0);
  Bans().Record("198.51.100.31", "", 404, t0);
  auto snap = Bans().Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].ip, "198.51.100.30");
  EXPECT_EQ(snap[0].count, 5);
  EXPECT_EQ(snap[0].threshold, 100);
  EXPECT_EQ(snap[1].direct_ip, true);

  Settings(true, 100, 60, 30);
  Bans().RefreshConfig();
  fake.Advance(10s);
  Bans().Record("198.51.100.30", "shop", 404, fake.Now());
  snap = Bans().Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[1].ip, "198.51.100.30");
  std::swap(snap[0], snap[1]);
  EXPECT_EQ(snap[0].count, 1) << "counts restart with the new window length";
  EXPECT_EQ(snap[0].first_seen, t0);
  EXPECT_EQ(snap[0].last_seen, fake.Now());
  nlohmann::json j = snap[0];
  EXPECT_EQ(j["count"], 1);
  EXPECT_TRUE(j["first_seen"].get<std::string>().ends_with("Z"));

  // Idle windows leave at the sweep.
  fake.Advance(31s);
  Bans().SweepOnce();
  EXPECT_EQ(Bans().Watched(), 0u);
  EXPECT_TRUE(Bans().Snapshot().empty());
}

TEST_F(BanManagerTest, FullMapTakesNewOffendersOnlyWhenWindowsGoIdle) {
  Settings(true, 100, 60, 60);
  Bans().RefreshConfig();
  auto t0 = clock::Now();
  for (size_t i = 0; i < BanManager::kMaxWindows; ++i)
    Bans().Record(fmt::format("2001:db8::{:x}", i + 1), "shop", 404, t0 + 1s);
  EXPECT_EQ(Bans().Watched(), BanManager::kMaxWindows);
  Bans().Record("2001:db8:1::1", "shop", 404, t0 + 30s);
  Bans().Record("2001:db8:1::1", "shop", 404, t0 + 40s);
  EXPECT_EQ(Bans().Watched(), BanManager::kMaxWindows) << "full: the newcomer is not tracked";
  // One watched address stays busy; the others go idle after the window.
  Bans().Record("2001:db8::1", "shop", 404, t0 + 50s);
  Bans().Record("2001:db8:1::1", "shop", 404, t0 + 62s);
  EXPECT_EQ(Bans().Watched(), 2u);
}

TEST_F(BanManagerTest, FailedStoreIsRetriedAndActiveBansAreNotRenewed) {
  Settings(true, 3, 0, 60);
  Bans().RefreshConfig();
  ASSERT_TRUE(
      db_->Exec("CREATE TRIGGER refuse BEFORE INSERT ON banned_ips "
                "BEGIN SELECT RAISE(FAIL, 'disk full'); END"));
  auto at = clock::Now();
  for (int i = 0; i < 3; ++i) Bans().Record("198.51.100.40", "shop", 404, at);
  EXPECT_FALSE(BanOf("198.51.100.40"));
  EXPECT_FALSE(Listed("198.51.100.40")) << "no runtime ban without its row";
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Bans().Watched(), 1u);
  ASSERT_TRUE(db_->Exec("DROP TRIGGER refuse"));
  Bans().Record("198.51.100.40", "shop", 404, at);
  ASSERT_TRUE(BanOf("198.51.100.40"));
  EXPECT_EQ(BanOf("198.51.100.40")->Reason, "Auto-Ban: 4 von 4 Anfragen fehlerhaft (100%)");
  EXPECT_TRUE(Listed("198.51.100.40"));

  // A permanent manual ban stays as it is while the banned client keeps hammering.
  ASSERT_TRUE(Bans().ManualBan("198.51.100.41", "Handarbeit", std::nullopt));
  for (int i = 0; i < 9; ++i) Bans().Record("198.51.100.41", "shop", 403, at);
  auto row = BanOf("198.51.100.41");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Source, "manual");
  EXPECT_EQ(row->Reason, "Handarbeit");
  EXPECT_FALSE(row->ExpiresAt);
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(Bans().Watched(), 0u);
}

// The ban lock covers rows and file only: while a runtime command hangs (a worker that does not
// answer while HAProxy reloads), another unban's row and file change goes through.
TEST(BanLock, AHangingRuntimeCommandHoldsUpNoRowChange) {
  testutil::TempDir tmp;
  auto db = store::DB::Open(tmp / "bans.db");
  ASSERT_TRUE(db) << db.error().message;
  class Hanging final : public BanEnforcer {
   public:
    Status BanIP(std::string_view) override { return {}; }
    Status UnbanIP(std::string_view) override { return {}; }
    Result<bool> Holds(std::string_view ip) override {
      if (ip == "192.0.2.1") {
        hanging = true;
        released.wait();
      }
      return true;
    }
    Result<std::vector<std::string>> Entries() override { return std::vector<std::string>{}; }
    Status WriteBanList(const std::vector<std::string>& ips) override {
      std::lock_guard l(mu);
      file = ips;
      return {};
    }
    std::atomic<bool> hanging{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mu;
    std::vector<std::string> file;
  } hanging;
  for (const char* ip : {"192.0.2.1", "192.0.2.2"})
    ASSERT_TRUE(store::AddBan(**db, ip, "x", "manual", std::nullopt));
  BanManager bans(**db, hanging, {});
  std::thread first([&] { EXPECT_TRUE(bans.Unban("192.0.2.1")); });
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!hanging.hanging && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(hanging.hanging);
  std::thread second([&] { EXPECT_TRUE(bans.Unban("192.0.2.2")); });
  auto lifted = [&] {
    auto rows = store::ListActiveBans(**db);
    std::lock_guard l(hanging.mu);
    return rows && rows->empty() && hanging.file.empty();
  };
  while (!lifted() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(lifted()) << "the second unban's row and file waited for the first one's command";
  hanging.release.set_value();
  first.join();
  second.join();
  (*db)->Close();
}

}  // namespace
}  // namespace dodive::monitor
