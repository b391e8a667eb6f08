// A real HAProxy under the test root, started from a minimal configuration with its runtime
// socket, and the manager with its control adapter on top of it. Tests using it run in their own
// network namespace.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "api/manager_control.h"
#include "fixture.h"
#include "haproxy/haproxy_peer.h"
#include "haproxy/manager.h"
#include "testutil/haproxy_layout.h"

namespace dodive::api::testing {

class LiveHAProxyTest : public ApplyTest {
 protected:
  void SetUp() override {
    ApplyTest::SetUp();
    ASSERT_TRUE(testutil::PrepareHAProxyLayout());
    peer_.emplace(paths::Get(), tmp.str());
    ASSERT_TRUE(peer_->Start()) << peer_->Log();
    mgr_ = testutil::NewTestManager(paths::Get());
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
