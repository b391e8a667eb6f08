// A Manager beside a real HAProxy whose every fixed location lies under a temporary root.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "haproxy/acl.h"
#include "haproxy/haproxy_peer.h"
#include "haproxy/layout.h"
#include "haproxy/manager.h"
#include "paths/paths.h"
#include "testutil/haproxy_layout.h"
#include "testutil/testutil.h"

namespace dodive::haproxy {

class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = paths::Paths::UnderRoot(tmp_.str());
    paths::Set(paths_);
    std::filesystem::create_directories(paths_.haproxy_dir);
    std::filesystem::create_directories(paths_.haproxy_run_dir);
    layout_ = CurrentLayout();
    ASSERT_TRUE(EnsureBannedACL());
    ASSERT_TRUE(EnsureGeoBlockACL());
    ASSERT_TRUE(EnsureACLFiles());
    testutil::WriteFile(paths_.haproxy_cfg, Config("v1"));
    peer_.emplace(paths_, tmp_.str());
    ASSERT_TRUE(peer_->Start()) << peer_->Log();
    mgr_ = testutil::NewTestManager(paths_);
  }

  void TearDown() override {
    mgr_.reset();
    peer_.reset();
    paths::Set(paths::Paths{});
  }

  // A configuration that answers 200 with `tag` as its body on 127.0.0.1:8080 unless the
  // source is banned, plus `extra` lines in its frontend.
  std::string Config(const std::string& tag, const std::string& extra = "") const {
    return fmt::format(R"(global
  stats socket {} level admin
  server-state-file {}

defaults
  mode http
  load-server-state-from-file global
  timeout client 5s
  timeout server 5s
  timeout connect 5s

frontend fe_http_127-0-0-1-8080
  bind 127.0.0.1:8080
{}  http-request deny if {{ src -f {} }}
  http-request deny if {{ src -f {} }} !{{ src -f {} }}
  http-request return status 200 content-type text/plain string {}

backend be_http_shop
  server web1 127.0.0.1:9
  server web2 127.0.0.1:10
)",
                       paths_.haproxy_socket, layout_.server_state_file, extra, layout_.acl_banned,
                       layout_.acl_crowdsec, layout_.acl_whitelist, tag);
  }

  // The answer on 127.0.0.1:8080 once it is `status` (HAProxy may still be settling after a
  // failed reload attempt), or the last answer after 30 s.
  testutil::HttpAnswer AnswerOnceItIs(int status) const {
    testutil::HttpAnswer a;
    for (int i = 0; i < 300; ++i) {
      a = testutil::HttpGet(8080);
      if (a.status == status) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return a;
  }

  testutil::TempDir tmp_;
  paths::Paths paths_;
  Layout layout_;
  std::optional<testutil::HAProxyPeer> peer_;
  std::unique_ptr<Manager> mgr_;
};

}  // namespace dodive::haproxy
