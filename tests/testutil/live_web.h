// A real HAProxy in the test's own network namespace (LiveHAProxyTest) with the web object on
// top of it: listener on loopback, signed-in administrator and viewer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/proxies/live_haproxy.h"
#include "store/proxy_hosts.h"
#include "testutil/web.h"

namespace dodive::testutil {

// A suite adds to the set-up through the hooks below rather than by writing its own SetUp; a
// suite that needs more once the web listens overrides SetUp, calls LiveWebTest::SetUp() and
// returns on a fatal failure before its own part.
class LiveWebTest : public api::testing::LiveHAProxyTest {
 protected:
  using Session = testutil::Session;
  using Reply = apitest::Reply;

  // HAProxy, BeforeWeb(), the web object with WebOptions() and HAProxy attached, WireWeb(),
  // then the listener on ListenAddress() with both users signed in.
  void SetUp() override;
  // The web stops, then AfterWeb(), then HAProxy.
  void TearDown() override;

  // After HAProxy has started, before the web object is built (a sealing key, collectors...).
  virtual void BeforeWeb() {}
  // The options the web object is built with (the database is set by the fixture).
  virtual api::Server::Options WebOptions() { return {}; }
  // What the suite wires into the web object before it listens.
  virtual void WireWeb(api::Server&) {}
  virtual std::string ListenAddress() { return "127.0.0.1:0"; }
  // In TearDown, once the web object is gone and before HAProxy stops.
  virtual void AfterWeb() {}

  // Stored values are sealed as in production: the secret box of a key of `fill` bytes.
  void SealWith(uint8_t fill);

  // Stores `h` (its id set) with the one backend server `server` on 127.0.0.1:`backendPort` and
  // applies the configuration to HAProxy; a failure is fatal.
  void ServeHost(store::ProxyHost& h, int backendPort, const std::string& server = "app");
  // Serves shop.test on 127.0.0.1:8088 that way, to the backend server on `backendPort`.
  void ServeShop(int backendPort);

  // A page as the administrator opens it.
  Reply GetPage(const std::string& path);
  // A form as the pages post it, by the administrator unless `as` names another session.
  Reply PostForm(const std::string& path, const std::string& form, const Session* as = nullptr);
  // A call as the page scripts of `s` make it (see SignedInWeb::Send).
  Reply Call(const Session& s, const std::string& method, const std::string& path,
             const std::string& body = "", std::vector<std::string> extra = {});
  // A JSON call as the administrator's page scripts make it (no body when `body` is null).
  Reply Admin(const std::string& method, const std::string& path,
              const nlohmann::json& body = nullptr, std::vector<std::string> extra = {});
  // The detail of the newest audit row, empty when there is none.
  std::string LastAudit();
  // A fresh session's cookie ("name=value"), as a stream client sends it.
  std::string SessionCookie(const std::string& user);
  // The status HAProxy answers on 127.0.0.1:8088 to GET / for shop.test from the loopback
  // address `src`, once it is `want` (or the last one after 30 s).
  static int StatusOnceItIs(const std::string& src, int want);

  SignedInWeb web_;
};

}  // namespace dodive::testutil
