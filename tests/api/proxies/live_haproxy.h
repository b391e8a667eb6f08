// A real HAProxy under the test root, started from a minimal configuration with its runtime
// socket, and the manager with its control adapter on top of it. Tests using it run in their own
// network namespace.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "api/manager_control.h"
#include "fixture.h"
#include "haproxy/acl.h"
#include "haproxy/haproxy_peer.h"
#include "haproxy/manager.h"

namespace dodive::api::testing {

class LiveHAProxyTest : public ApplyTest {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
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
    peer_.emplace(p.haproxy_cfg, p.haproxy_master_pid, p.haproxy_socket, tmp.str(),
                  p.haproxy_master_socket);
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

  std::optional<testutil::HAProxyPeer> peer_;
  std::unique_ptr<haproxy::Manager> mgr_;
  std::unique_ptr<HAProxyControl> control_;
};

}  // namespace dodive::api::testing
