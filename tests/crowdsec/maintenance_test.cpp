// The maintenance task between a real CrowdSec Local API and a real HAProxy running the
// generated configuration with CrowdSec enforcement on: the first change reloads, later ones go
// through runtime add/del, checked by requests from other loopback source addresses.
#include <gtest/gtest.h>

#include "crowdsec/client.h"
#include "crowdsec/local_api.h"
#include "crowdsec/maintenance.h"
#include "haproxy/haproxy_peer.h"
#include "haproxy/manager.h"
#include "haproxy/switches.h"
#include "paths/paths.h"
#include "store/db.h"
#include "store/settings.h"
#include "testutil/haproxy_layout.h"
#include "testutil/shop_host.h"
#include "testutil/testutil.h"

namespace dodive::crowdsec {
namespace {

TEST(CrowdSecBackoff, DoublesUpToItsCap) {
  std::vector<long> plain, auth;
  for (int n = 1; n <= 7; ++n) {
    plain.push_back(Backoff(n, false).count());
    auth.push_back(Backoff(n, true).count());
  }
  EXPECT_EQ(plain, (std::vector<long>{30, 60, 120, 240, 300, 300, 300}));
  EXPECT_EQ(auth, (std::vector<long>{30, 60, 120, 240, 480, 900, 900}));
}

class CrowdSecMaintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = paths::Paths::UnderRoot(tmp_.str());
    paths::Set(paths_);
    ASSERT_TRUE(testutil::PrepareHAProxyLayout());
    peer_.emplace(paths_, tmp_.str(), testutil::HAProxyPeer::Master::kInDir);
    ASSERT_TRUE(peer_->Start()) << peer_->Log();
    mgr_ = testutil::NewTestManager(paths_);
    haproxy::SetCrowdSecEnforce(true);
    auto r = mgr_->SyncConfig({testutil::ShopHost("shop", 8088)}, store::PerfSettings{}, {});
    ASSERT_TRUE(r.ok()) << r.status.error().message;
    auto db = store::DB::Open(tmp_ / "dodive.db");
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    lapi_.emplace(tmp_.str() + "/lapi");
    ASSERT_TRUE(lapi_->Start());
    key_ = lapi_->Bouncer("dodi-ve");
    ASSERT_FALSE(key_.empty());
  }
  void TearDown() override {
    lapi_.reset();
    mgr_.reset();
    peer_.reset();
    haproxy::SetCrowdSecEnforce(false);
    paths::Set(paths::Paths{});
  }
  void Settings(bool on, const std::string& key) {
    store::CrowdSecSettings s;
    s.Enabled = on;
    s.LAPIURL = "http://127.0.0.1:8090";
    s.APIKey = key;
    ASSERT_TRUE(store::SaveCrowdSecSettings(*db_, s));
  }
  bool InRuntime(const std::string& v) {
    auto r = haproxy::SendCommand(paths_.haproxy_socket, "show acl " + paths_.acl_crowdsec);
    return r && r->find(" " + v + "\n") != std::string::npos;
  }

  testutil::TempDir tmp_;
  paths::Paths paths_;
  std::optional<testutil::HAProxyPeer> peer_;
  std::unique_ptr<haproxy::Manager> mgr_;
  std::unique_ptr<store::DB> db_;
  std::optional<LocalAPI> lapi_;
  std::string key_;
};

TEST_F(CrowdSecMaintenance, FirstChangeReloadsLaterOnesGoAtRuntime) {
  Settings(true, key_);
  Client client;
  Maintenance task(*db_, client, *mgr_);
  EXPECT_EQ(testutil::StatusFrom("127.0.0.2"), 503);

  ASSERT_TRUE(lapi_->Cscli({"decisions", "add", "--ip", "127.0.0.2", "--duration", "4h"}));
  int64_t reloads0 = peer_->MasterReloads();
  ASSERT_GE(reloads0, 0);
  task.Tick(clock::Now());
  EXPECT_EQ(testutil::StatusOnceItIs("127.0.0.2", 403), 403);
  EXPECT_GT(peer_->MasterReloads(), reloads0) << "the first change reloads";
  ASSERT_TRUE(task.Applied());
  EXPECT_EQ(testutil::ReadFile(paths_.acl_crowdsec), "127.0.0.2\n");

  int64_t reloads1 = peer_->MasterReloads();
  ASSERT_TRUE(lapi_->Cscli({"decisions", "add", "--ip", "127.0.0.3", "--duration", "4h"}));
  task.Tick(clock::Now());
  EXPECT_EQ(testutil::StatusOnceItIs("127.0.0.3", 403), 403);
  ASSERT_TRUE(lapi_->Cscli({"decisions", "delete", "--ip", "127.0.0.2"}));
  task.Tick(clock::Now());
  EXPECT_EQ(testutil::StatusOnceItIs("127.0.0.2", 503), 503);
  EXPECT_EQ(peer_->MasterReloads(), reloads1) << "later changes need no reload";
  EXPECT_EQ(testutil::ReadFile(paths_.acl_crowdsec), "127.0.0.3\n");

  // A change that reached the client through another poll (a page) is reconciled as well.
  ASSERT_TRUE(lapi_->Cscli({"decisions", "add", "--ip", "127.0.0.4", "--duration", "4h"}));
  ASSERT_TRUE(client.Poll());
  task.Tick(clock::Now());
  EXPECT_EQ(testutil::StatusOnceItIs("127.0.0.4", 403), 403);
  // A value HAProxy no longer holds counts as deleted ("Key not found.").
  ASSERT_TRUE(mgr_->DelACLEntry(paths_.acl_crowdsec, "127.0.0.4"));
  ASSERT_TRUE(lapi_->Cscli({"decisions", "delete", "--ip", "127.0.0.4"}));
  task.Tick(clock::Now());
  EXPECT_EQ(*task.Applied(), std::set<std::string>{"127.0.0.3"});

  // Switched off: the file follows, HAProxy gets no command; switched on again: a reload.
  Settings(false, key_);
  ASSERT_TRUE(lapi_->Cscli({"decisions", "add", "--ip", "127.0.0.5", "--duration", "4h"}));
  task.Tick(clock::Now());
  EXPECT_EQ(testutil::ReadFile(paths_.acl_crowdsec), "127.0.0.3\n127.0.0.5\n");
  EXPECT_FALSE(InRuntime("127.0.0.5"));
  EXPECT_FALSE(task.Applied());
  // A poll without change touches nothing.
  testutil::WriteFile(paths_.acl_crowdsec, "marker\n");
  task.Tick(clock::Now());
  EXPECT_EQ(testutil::ReadFile(paths_.acl_crowdsec), "marker\n");
}

TEST_F(CrowdSecMaintenance, RefusedKeyBacksOffAndWaits) {
  Settings(true, "wrong-key");
  Client client;
  Maintenance task(*db_, client, *mgr_);
  auto t = clock::Now();
  std::vector<long> delays;
  for (int i = 0; i < 6; ++i) {
    task.Tick(t);
    ASSERT_TRUE(task.RetryAt());
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(*task.RetryAt() - t).count());
    // A tick before the retry time neither reads the settings nor polls.
    auto until = *task.RetryAt();
    task.Tick(until - 10s);
    EXPECT_EQ(*task.RetryAt(), until);
    t = until;
  }
  EXPECT_EQ(delays, (std::vector<long>{30, 60, 120, 240, 480, 900}));
  EXPECT_EQ(client.GetHealth().lastErr, "crowdsec LAPI: HTTP 403");
  // The right key: the next due tick succeeds and the back-off ends.
  Settings(true, key_);
  task.Tick(t);
  EXPECT_FALSE(task.RetryAt());
  EXPECT_EQ(client.GetHealth().lastErr, "");
}

}  // namespace
}  // namespace dodive::crowdsec
