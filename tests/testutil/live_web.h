// A real HAProxy in the test's own network namespace (LiveHAProxyTest) with the web object on
// top of it: listener on loopback, signed-in administrator and viewer.
#pragma once

#include "api/proxies/live_haproxy.h"
#include "testutil/web.h"

namespace dodive::testutil {

// A derived fixture's SetUp: LiveWebTest::SetUp() (HAProxy), whatever must come before the web
// object, StartWeb(), its own wiring on web_.srv, then web_.Listen(). TearDown stops the web
// before HAProxy; a derived TearDown that needs the web gone first calls web_.StopWeb() itself.
class LiveWebTest : public api::testing::LiveHAProxyTest {
 protected:
  using Session = testutil::Session;
  using Reply = apitest::Reply;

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

  SignedInWeb web_;
};

}  // namespace dodive::testutil
