#include "testutil/web.h"

#include <gtest/gtest.h>

#include <regex>
#include <utility>

#include "api/account/account.h"
#include "api/templates.h"
#include "auth/auth.h"
#include "store/settings.h"
#include "store/users.h"

namespace dodive::testutil {

void SignedInWeb::StartWeb(store::DB& database, api::Server::Options o) {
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

void SignedInWeb::Listen(const std::string& addr) {
  ASSERT_TRUE(srv) << "StartWeb first";
  http::ListenerOptions lo;
  lo.addr = addr;
  lo.tempDir = tmp.str();
  http::Handler h = srv->BuildHandler();
  lo.beforeBody = srv->BeforeBodyHandler();
  http_ = std::make_unique<http::HttpServer>(std::move(h), lo);
  ASSERT_TRUE(http_->Listen());
  http_->Start();
  base = "http://127.0.0.1:" + std::to_string(http_->Port());
  admin = SignIn("admin");
  viewer = SignIn("viewer");
  ASSERT_FALSE(admin.csrf.empty() || viewer.csrf.empty());
}

void SignedInWeb::StopWeb() {
  if (http_) http_->Shutdown();
  if (srv) srv->Stop();
  http_.reset();
  srv.reset();
}

Session SignedInWeb::SignIn(const std::string& user) {
  Session s;
  apitest::Reply r = apitest::Post(base + "/login", "username=" + user + "&password=right-pass-1",
                                   {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(r.status, 303) << r.body;
  std::string set = r.Header("Set-Cookie");
  s.cookie = "Cookie: " + set.substr(0, set.find(';'));
  apitest::Reply page = apitest::Get(base + "/update", {s.cookie});
  EXPECT_EQ(page.status, 200) << page.body;
  std::smatch m;
  if (std::regex_search(page.body, m, std::regex(R"(<meta name="csrf-token" content="([^"]+)\")")))
    s.csrf = m[1];
  return s;
}

apitest::Reply SignedInWeb::GetAs(const Session& s, const std::string& path) {
  return apitest::Get(base + path, {s.cookie});
}

apitest::Reply SignedInWeb::PostJSON(const Session& s, const std::string& path,
                                     const std::string& body) {
  return apitest::Post(base + path, body,
                       {s.cookie, "X-CSRF-Token: " + s.csrf, "Content-Type: application/json"});
}

apitest::Reply SignedInWeb::PostForm(const Session& s, const std::string& path,
                                     const std::string& form) {
  return apitest::Post(base + path, form + "&csrf_token=" + s.csrf,
                       {s.cookie, "Content-Type: application/x-www-form-urlencoded"});
}

apitest::Reply SignedInWeb::Send(const Session& s, const std::string& method,
                                 const std::string& path, const std::string& body,
                                 std::vector<std::string> extra) {
  apitest::Call c;
  c.method = method;
  c.url = base + path;
  c.headers = {s.cookie, "X-CSRF-Token: " + s.csrf, "Content-Type: application/json"};
  c.headers.insert(c.headers.end(), extra.begin(), extra.end());
  c.body = body;
  c.hasBody = method != "GET";
  return apitest::Do(c);
}

}  // namespace dodive::testutil
