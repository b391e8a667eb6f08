// The apply operation against a real HAProxy on loopback (private network namespace): a stored
// host is served after the apply, and a change HAProxy refuses leaves every deployed file as it
// was.

#include <filesystem>
#include <thread>

#include "api/manager_control.h"
#include "fixture.h"
#include "haproxy/acl.h"
#include "haproxy/haproxy_peer.h"
#include "haproxy/manager.h"
#include "haproxy/render.h"
#include "loopback.h"

namespace dodive::api::testing {
namespace {

using namespace std::chrono_literals;

class ApplyHAProxy : public ApplyTest {
 protected:
  void SetUp() override {
    ApplyTest::SetUp();
    const auto& p = paths::Get();
    std::filesystem::create_directories(p.haproxy_run_dir);
    ASSERT_TRUE(haproxy::EnsureBannedACL());
    ASSERT_TRUE(haproxy::EnsureGeoBlockACL());
    ASSERT_TRUE(haproxy::EnsureACLFiles());
    testutil::WriteFile(p.haproxy_cfg, "global\n    stats socket " + p.haproxy_socket +
                                           " mode 660 level admin\n\ndefaults\n    mode http\n"
                                           "    timeout connect 5s\n    timeout client 30s\n"
                                           "    timeout server 30s\n");
    peer_.emplace(p.haproxy_cfg, p.haproxy_master_pid, p.haproxy_socket, tmp.str());
    ASSERT_TRUE(peer_->Start()) << peer_->Log();
    mgr_ = std::make_unique<haproxy::Manager>(p.haproxy_cfg, p.haproxy_socket);
    mgr_->SetReloadTiming({8s, 2s, 2, 50ms});
    control_ = NewManagerControl(*mgr_);
  }
  void TearDown() override {
    control_.reset();
    mgr_.reset();
    peer_.reset();
    ApplyTest::TearDown();
  }
  store::ProxyHost stored(const std::string& name, const std::string& hostname, int64_t port,
                          int64_t backendPort) {
    store::ProxyHost h;
    h.Name = name;
    h.Hostnames = {hostname};
    h.ListenAddress = "127.0.0.1";
    h.ListenPort = port;
    EXPECT_TRUE(store::CreateProxyHost(*db, h).has_value());
    store::ProxyBackend b;
    b.Name = "app";
    b.Address = "127.0.0.1";
    b.Port = backendPort;
    EXPECT_TRUE(store::ReplaceBackends(*db, h.ID, {b}).has_value());
    return h;
  }
  std::pair<int, std::string> GetOnceItIs(int port, const std::string& host, int status) {
    std::pair<int, std::string> a;
    for (int i = 0; i < 50; ++i) {
      a = Get(port, host);
      if (a.first == status) break;
      std::this_thread::sleep_for(100ms);
    }
    return a;
  }

  std::optional<testutil::HAProxyPeer> peer_;
  std::unique_ptr<haproxy::Manager> mgr_;
  std::unique_ptr<HAProxyControl> control_;
};

TEST_F(ApplyHAProxy, StoredHostIsServedAndRefusedChangeLeavesEverything) {
  TinyBackend be(9101, "hello from shop");
  ASSERT_TRUE(be.ok());
  stored("Shop", "shop.test", 8088, 9101);
  Applier a(*db, control_.get(), {});
  ASSERT_OK(a.syncHAProxy());
  auto ans = GetOnceItIs(8088, "shop.test", 200);
  EXPECT_EQ(ans.first, 200) << peer_->Log();
  EXPECT_EQ(ans.second, "hello from shop");

  // Two active hosts with the same internal name: HAProxy refuses the duplicate backend.
  const auto& p = paths::Get();
  std::string cfgBefore = testutil::ReadFile(p.haproxy_cfg);
  std::string listBefore = testutil::ReadFile(p.crt_list);
  std::string devListBefore = testutil::ReadFile(p.crt_list_devicecerts);
  stored("shop", "other.test", 8088, 9101);
  auto st = a.syncHAProxy();
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().message.empty());
  EXPECT_EQ(testutil::ReadFile(p.haproxy_cfg), cfgBefore);
  EXPECT_EQ(testutil::ReadFile(p.crt_list), listBefore);
  EXPECT_EQ(testutil::ReadFile(p.crt_list_devicecerts), devListBefore);
  EXPECT_EQ(Get(8088, "shop.test").second, "hello from shop") << "the running HAProxy still serves";

  // The diff shows what the next apply would change.
  auto live = haproxy::ReadConfig(p.haproxy_cfg);
  ASSERT_OK(live);
  auto in = a.buildSyncHosts();
  ASSERT_OK(in);
  EXPECT_EQ(in->Hosts.size(), 2u);
}

}  // namespace
}  // namespace dodive::api::testing
