// The web object behind a real listener on loopback, with a signed-in administrator (and a
// viewer), over a test root that holds every host location.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "api/account/account.h"
#include "api/client.h"
#include "api/middleware.h"
#include "api/server.h"
#include "api/templates.h"
#include "auth/auth.h"
#include "http/listener.h"
#include "paths/paths.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/users.h"
#include "testutil/testutil.h"

namespace dodive::apitest {

// The cookie field holds a whole "Cookie: ..." header line, ready to send, while csrf holds the
// bare token to which PostJSON adds the header name. The token stays empty when the page has no
// matching meta tag.
struct Session {
  std::string cookie;
  std::string csrf;
};

// Used as a base beside ::testing::Test, or as a member of another fixture.
class WebServerTest {
 public:
  // Call from SetUp once paths and the database are in place.
  void StartWeb(store::DB& database, api::Server::Options o) {
    ASSERT_TRUE(api::parseTemplates());
    for (auto [name, role] : {std::pair{"admin", "admin"}, std::pair{"viewer", "viewer"}}) {
      store::User u;
      u.Username = name;
      u.Email = std::string(name) + "@localhost";
      u.PasswordHash = *auth::HashPassword("right-pass-1");
      u.Role = role;
      ASSERT_TRUE(store::CreateUser(database, u));
    }
    // Both flags are in the database before the server is built and InitOnboarding runs on it.
    ASSERT_TRUE(store::SetOnboardingPwChanged(database, true));
    ASSERT_TRUE(store::SetOnboardingDone(database, true));
    o.db = &database;
    srv = api::Server::New(std::move(o));
    api::InitOnboarding(*srv);
  }
  void Listen() {
    http::ListenerOptions lo;
    // Port 0 lets the kernel pick a free port, so parallel runs don't collide. The real number is
    // known only after Listen, which is why base is built later.
    lo.addr = "127.0.0.1:0";
    lo.tempDir = tmp.str();
    http_ = std::make_unique<http::HttpServer>(srv->BuildHandler(), lo);
    ASSERT_TRUE(http_->Listen());
    http_->Start();
    base = "http://127.0.0.1:" + std::to_string(http_->Port());
    // Signing in sends real requests to base, so the listener must already be running.
    admin = SignIn("admin");
    viewer = SignIn("viewer");
  }
  void StopWeb() {
    // The listener goes first because its handler came from srv. The null checks allow a call
    // after a failed start or a second call.
    if (http_) http_->Shutdown();
    if (srv) srv->Stop();
    http_.reset();
    srv.reset();
  }
  Session SignIn(const std::string& user) {
    Session s;
    Reply r = Post(base + "/login", "username=" + user + "&password=right-pass-1",
                   {"Content-Type: application/x-www-form-urlencoded"});
    EXPECT_EQ(r.status, 303) << r.body;
    std::string set = r.Header("Set-Cookie");
    // Only the name and value go back to the server: "zerv_session=tok; Path=/" becomes "Cookie:
    // zerv_session=tok".
    s.cookie = "Cookie: " + set.substr(0, set.find(';'));
    // The CSRF token is read from a page fetched with the new cookie, which also proves that the
    // session works.
    Reply page = Get(base + "/update", {s.cookie});
    EXPECT_EQ(page.status, 200) << page.body;
    std::smatch m;
    if (std::regex_search(page.body, m,
                          std::regex(R"(<meta name="csrf-token" content="([^"]+)\")")))
      s.csrf = m[1];
    return s;
  }
  Reply GetAs(const Session& s, const std::string& path) { return Get(base + path, {s.cookie}); }
  Reply PostJSON(const Session& s, const std::string& path, const std::string& body) {
    return Post(base + path, body,
                {s.cookie, "X-CSRF-Token: " + s.csrf, "Content-Type: application/json"});
  }

  testutil::TempDir tmp;
  std::unique_ptr<api::Server> srv;
  std::unique_ptr<http::HttpServer> http_;
  std::string base;
  Session admin, viewer;
};

}  // namespace dodive::apitest
