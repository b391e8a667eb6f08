// The socket client against a real HAProxy.
#include <gtest/gtest.h>

#include "haproxy/haproxy_peer.h"
#include "haproxy/socket.h"
#include "testutil/testutil.h"

namespace dodive::haproxy {
namespace {

using namespace std::chrono_literals;

// Starts a separate HAProxy for each test, because gtest builds a new fixture object per test;
// bans, server states and reloads of one test don't reach the next.
class SocketHAProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    stats_ = tmp_ / "admin.sock";
    acl_ = tmp_ / "banned.acl";
    // HAProxy refuses a configuration whose `-f` list file is missing, so the empty file has to
    // exist before the start. Its path also names the list in the later "add acl" and "del acl"
    // commands.
    testutil::WriteFile(acl_, "");
    // fmt turns the doubled braces into single ones; the two plain pairs take the socket path and
    // the list path, in that order.
    testutil::WriteFile(tmp_ / "haproxy.cfg", fmt::format(R"(global
  stats socket {} level admin

defaults
  mode http
  timeout client 5s
  timeout server 5s
  timeout connect 5s

frontend fe_http_127-0-0-1-8080
  bind 127.0.0.1:8080
  http-request deny if {{ src -f {} }}
  http-request return status 200 content-type text/plain string ok

backend be_http_shop
  server web1 127.0.0.1:9
  server web2 127.0.0.1:10
)",
                                                          stats_, acl_));
    peer_.emplace(tmp_ / "haproxy.cfg", tmp_ / "haproxy.pid", stats_, tmp_.str());
    ASSERT_TRUE(peer_->Start()) << peer_->Log();
  }

  testutil::TempDir tmp_;
  std::string stats_, acl_;
  // Filled in SetUp, once the paths are known. Declared after tmp_, so it is destroyed first,
  // while the directory still exists.
  std::optional<testutil::HAProxyPeer> peer_;
};

TEST_F(SocketHAProxy, RuntimeChangesAndStatistics) {
  SocketClient c(stats_);
  auto info = c.Send("show info");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(parseInfo(*info).Pid, peer_->WorkerPid());
  EXPECT_TRUE(parseInfo(*info).Version.starts_with("2."));

  // A ban entry takes effect at once; removing it lifts it.
  EXPECT_EQ(testutil::HttpStatus(8080), 200);
  auto add = c.Send(*buildACLCmd("add", acl_, "127.0.0.1", false));
  ASSERT_TRUE(add) << add.error().message;
  EXPECT_TRUE(checkRuntimeResponse(*add));
  EXPECT_EQ(testutil::HttpStatus(8080), 403);
  auto del = c.Send(*buildACLCmd("del", acl_, "127.0.0.1", false));
  ASSERT_TRUE(del && checkRuntimeResponse(*del));
  EXPECT_EQ(testutil::HttpStatus(8080), 200);

  // A server put into maintenance shows in the parsed statistics.
  auto maint = c.Send(*buildSetServerStateCmd("be_http_shop", "web2", "maint"));
  ASSERT_TRUE(maint && checkRuntimeResponse(*maint));
  auto stat = c.Send("show stat");
  ASSERT_TRUE(stat) << stat.error().message;
  FullStats fs = parseFullStats(*stat);
  ASSERT_EQ(fs.Frontends.size(), 1u);
  EXPECT_EQ(fs.Frontends[0].DisplayName, "127-0-0-1-8080");
  EXPECT_EQ(fs.Frontends[0].Mode, "http");
  ASSERT_EQ(fs.Backends.size(), 1u);
  ASSERT_EQ(fs.Backends[0].Servers.size(), 2u);
  // web2 is the second server line of the backend, hence index 1.
  EXPECT_EQ(fs.Backends[0].Servers[1].Server, "web2");
  EXPECT_EQ(fs.Backends[0].Servers[1].Status, "MAINT");
  EXPECT_EQ(fs.Backends[0].Servers[1].Address, "127.0.0.1:10");
  EXPECT_NE(fs.Backends[0].Servers[0].Status, "MAINT");

  // HAProxy's own refusals come back as errors.
  auto nosrv = c.Send("set server be_http_shop/nope state maint");
  ASSERT_TRUE(nosrv);
  EXPECT_FALSE(checkRuntimeResponse(*nosrv));
  auto bind = c.Send("show bind");
  ASSERT_FALSE(bind);
  EXPECT_TRUE(bind.error().Is(kRefusedKind)) << bind.error().message;
  // ... and the connection is still the same good one.
  EXPECT_TRUE(c.Send("show info"));

  auto oneshot = SendCommand(stats_, "show stat");
  ASSERT_TRUE(oneshot) << oneshot.error().message;
  EXPECT_EQ(parseFullStats(*oneshot).Backends.size(), 1u);
}

TEST_F(SocketHAProxy, AfterAReloadOnlyAFreshConnectionReachesTheNewWorker) {
  SocketClient c(stats_);
  auto before = c.Send("show info");
  ASSERT_TRUE(before) << before.error().message;
  int64_t old_pid = parseInfo(*before).Pid;
  // The old process id goes in and the new one comes out; the test takes 0 as a failed reload.
  int64_t new_pid = peer_->Reload(old_pid);
  ASSERT_NE(new_pid, 0) << peer_->Log();
  // The old worker keeps serving an open CLI connection while it winds down, so commands on
  // it would still change the old process.
  auto stale = c.Send("show info");
  ASSERT_TRUE(stale) << stale.error().message;
  EXPECT_EQ(parseInfo(*stale).Pid, old_pid);
  // Dropping the connection makes the next Send dial the socket path again, where the new worker
  // now answers.
  c.Reset();
  auto fresh = c.Send("show info");
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(parseInfo(*fresh).Pid, new_pid);
}

}  // namespace
}  // namespace dodive::haproxy
