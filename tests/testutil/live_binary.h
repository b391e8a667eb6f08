// The real binary (dodive_rooted) beside a real HAProxy in master-worker mode, every fixed host
// location under the test folder, with users signed in through sessions stored before the
// start. Tests using it run in their own network namespace (netns_main.cpp) and depend on
// dodive_rooted.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/client.h"
#include "haproxy/haproxy_peer.h"
#include "paths/paths.h"
#include "store/db.h"
#include "testutil/server_process.h"
#include "testutil/testutil.h"

namespace dodive::testutil {

class LiveBinaryTest : public ::testing::Test {
 protected:
  // A signed-in user: the session cookie's value and the CSRF token of its pages (read by Start).
  struct UserSession {
    std::string token;
    std::string csrf;
  };

  // The layout and HAProxy, then the database: the users of Users() with a session each
  // ("right-pass-1"), onboarding done, Seed(); closed again before the binary starts.
  void SetUp() override;

  // Name and role of each user signed in before the start.
  virtual std::vector<std::pair<std::string, std::string>> Users() { return {{"admin", "admin"}}; }
  // What is stored before the first start.
  virtual void Seed(store::DB&) {}

  // The binary on `port`, once it has notified READY and answers /healthz, with the CSRF token
  // of every user read from a page. A failure is reported to the running test.
  // `launcher`: a command the binary is started through (strace that slows its writes, say).
  std::unique_ptr<ServerProcess> Start(std::vector<std::string> launcher = {});

  // A request to the running binary; `body` goes along on every method but GET.
  apitest::Reply Send(const std::string& method, const std::string& target,
                      std::vector<std::string> headers, const std::string& body = "");
  // The headers of `user`'s session: its cookie, and its CSRF token.
  std::string CookieOf(const std::string& user) {
    return "Cookie: zerv_session=" + who[user].token;
  }
  std::string CSRFOf(const std::string& user) { return "X-CSRF-Token: " + who[user].csrf; }

  TempDir tmp;
  // Flags the binary gets beside ServerArgs (HTTPS, a redirect listener ...), and the scheme
  // Send speaks: "https" once a certificate is among them.
  std::vector<std::string> extraArgs;
  std::string scheme = "http";
  std::string root = tmp / "root";
  paths::Paths p = paths::Paths::UnderRoot(root);
  std::unique_ptr<HAProxyPeer> peer;
  std::map<std::string, UserSession> who;
  int port = 0;
};

}  // namespace dodive::testutil
