// A real HAProxy in the test's own network namespace (LiveHAProxyTest) with the web object on
// top of it: listener on loopback, signed-in administrator and viewer.
#pragma once

#include <string>

#include "api/proxies/live_haproxy.h"
#include "store/proxy_hosts.h"
#include "testutil/web.h"

namespace dodive::testutil {

// SetUp starts all of it. A fixture that wires more into the web object writes its own SetUp:
// LiveHAProxyTest::SetUp(), whatever must come before the web object, StartWeb(), its wiring
// on web_.srv, then web_.Listen(). TearDown stops the web before HAProxy; a derived TearDown
// that needs the web gone before its own clean-up calls web_.StopWeb() first.
class LiveWebTest : public api::testing::LiveHAProxyTest {
 protected:
  using Session = testutil::Session;
  using Reply = apitest::Reply;

  void SetUp() override {
    LiveHAProxyTest::SetUp();
    if (HasFatalFailure()) return;
    StartWeb();
    if (HasFatalFailure()) return;
    web_.Listen();
  }
  // The web object with `o` on the test's database, HAProxy attached.
  void StartWeb(api::Server::Options o = {}) {
    web_.StartWeb(*db, std::move(o));
    if (::testing::Test::HasFatalFailure()) return;
    web_.srv->SetHAProxy(control_.get());
  }
  void TearDown() override {
    web_.StopWeb();
    LiveHAProxyTest::TearDown();
  }

  // Stores `h` (its id set) with the one backend server `server` on 127.0.0.1:`backendPort` and
  // applies the configuration to HAProxy; a failure is fatal.
  void ServeHost(store::ProxyHost& h, int backendPort, const std::string& server = "app") {
    auto created = store::CreateProxyHost(*db, h);
    ASSERT_TRUE(created) << created.error().message;
    store::ProxyBackend b;
    b.Name = server;
    b.Address = "127.0.0.1";
    b.Port = backendPort;
    auto replaced = store::ReplaceBackends(*db, h.ID, {b});
    ASSERT_TRUE(replaced) << replaced.error().message;
    auto applied = web_.srv->syncHAProxy();
    ASSERT_TRUE(applied) << applied.error().message;
  }

  SignedInWeb web_;
};

}  // namespace dodive::testutil
