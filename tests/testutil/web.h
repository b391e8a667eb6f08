// The web object behind a real listener on loopback, with a signed-in administrator and viewer
// (both "right-pass-1"), for tests that drive it over HTTP as a browser does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "api/account/account.h"
#include "api/client.h"
#include "api/server.h"
#include "api/templates.h"
#include "auth/auth.h"
#include "http/listener.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/users.h"
#include "testutil/testutil.h"

namespace dodive::testutil {

// A signed-in browser: its cookie header ("Cookie: name=value") and the page's CSRF token.
struct Session {
  std::string cookie;
  std::string csrf;
};

// Used as a base beside ::testing::Test, or as a member of another fixture (see LiveWebTest).
class SignedInWeb {
 public:
  // Stores the two users and builds the web object on `database`; call once paths and the
  // database are in place. Wire more into `srv`, then Listen().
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
    ASSERT_TRUE(store::SetOnboardingPwChanged(database, true));
    ASSERT_TRUE(store::SetOnboardingDone(database, true));
    o.db = &database;
    srv = api::Server::New(std::move(o));
    api::InitOnboarding(*srv);
  }
  // The listener on `addr` (base is always reached through 127.0.0.1), then both users signed in.
  void Listen(const std::string& addr = "127.0.0.1:0") {
    ASSERT_TRUE(srv) << "StartWeb first";
    http::ListenerOptions lo;
    lo.addr = addr;
    lo.tempDir = tmp.str();
    http_ = std::make_unique<http::HttpServer>(srv->BuildHandler(), lo);
    ASSERT_TRUE(http_->Listen());
    http_->Start();
    base = "http://127.0.0.1:" + std::to_string(http_->Port());
    admin = SignIn("admin");
    viewer = SignIn("viewer");
    ASSERT_FALSE(admin.csrf.empty() || viewer.csrf.empty());
  }
  void StopWeb() {
    if (http_) http_->Shutdown();
    if (srv) srv->Stop();
    http_.reset();
    srv.reset();
  }
  int Port() const { return http_->Port(); }

  // The login form, then a page for the session's CSRF token.
  Session SignIn(const std::string& user) {
    Session s;
    apitest::Reply r = apitest::Post(base + "/login", "username=" + user + "&password=right-pass-1",
                                     {"Content-Type: application/x-www-form-urlencoded"});
    EXPECT_EQ(r.status, 303) << r.body;
    std::string set = r.Header("Set-Cookie");
    s.cookie = "Cookie: " + set.substr(0, set.find(';'));
    apitest::Reply page = apitest::Get(base + "/update", {s.cookie});
    EXPECT_EQ(page.status, 200) << page.body;
    std::smatch m;
    if (std::regex_search(page.body, m,
                          std::regex(R"(<meta name="csrf-token" content="([^"]+)\")")))
      s.csrf = m[1];
    return s;
  }
  apitest::Reply GetAs(const Session& s, const std::string& path) {
    return apitest::Get(base + path, {s.cookie});
  }
  apitest::Reply PostJSON(const Session& s, const std::string& path, const std::string& body) {
    return apitest::Post(base + path, body,
                         {s.cookie, "X-CSRF-Token: " + s.csrf, "Content-Type: application/json"});
  }
  // A form as the pages post it, the CSRF token among the fields.
  apitest::Reply PostForm(const Session& s, const std::string& path, const std::string& form) {
    return apitest::Post(base + path, form + "&csrf_token=" + s.csrf,
                         {s.cookie, "Content-Type: application/x-www-form-urlencoded"});
  }
  // A request as the page scripts send it: cookie, CSRF header and a JSON body (none on GET).
  apitest::Reply Send(const Session& s, const std::string& method, const std::string& path,
                      const std::string& body = "", std::vector<std::string> extra = {}) {
    apitest::Call c;
    c.method = method;
    c.url = base + path;
    c.headers = {s.cookie, "X-CSRF-Token: " + s.csrf, "Content-Type: application/json"};
    c.headers.insert(c.headers.end(), extra.begin(), extra.end());
    c.body = body;
    c.hasBody = method != "GET";
    return apitest::Do(c);
  }

  testutil::TempDir tmp;
  std::unique_ptr<api::Server> srv;
  std::unique_ptr<http::HttpServer> http_;
  std::string base;
  Session admin, viewer;
};

}  // namespace dodive::testutil
