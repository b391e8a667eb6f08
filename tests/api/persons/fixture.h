// The real web object over HTTP on a fresh store, a real HAProxy in the test's own network
// namespace, the directory syncer attached, and a signed-in administrator and viewer.
#pragma once

#include <regex>

#include <nlohmann/json.hpp>

#include "api/account/account.h"
#include "api/client.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/proxies/live_haproxy.h"
#include "api/server.h"
#include "auth/auth.h"
#include "directory/sync.h"
#include "exec/exec.h"
#include "http/listener.h"
#include "secret/box.h"
#include "store/device_certs.h"
#include "store/persons.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"
#include "store/users.h"
#include "testutil/portal.h"

namespace dodive::api::testing {

inline exec::Output Cmd(std::vector<std::string> argv) {
  auto r = exec::Run(argv);
  EXPECT_TRUE(r) << argv[0];
  return r ? *r : exec::Output{.exit_code = -1};
}

class PersonsWeb : public LiveHAProxyTest {
 protected:
  using json = nlohmann::json;
  using Reply = apitest::Reply;

  void SetUp() override {
    LiveHAProxyTest::SetUp();
    if (HasFatalFailure()) return;
    std::array<uint8_t, secret::kKeySize> key{};
    key.fill(7);
    db->SetSecret(secret::Box::FromKey(key));
    for (auto [name, role] : {std::pair{"admin", "admin"}, std::pair{"viewer", "viewer"}}) {
      store::User u;
      u.Username = name;
      u.Email = std::string(name) + "@localhost";
      u.PasswordHash = *auth::HashPassword("right-pass-1");
      u.Role = role;
      ASSERT_OK(store::CreateUser(*db, u));
    }
    ASSERT_OK(store::SetOnboardingPwChanged(*db, true));
    ASSERT_OK(store::SetOnboardingDone(*db, true));
    ASSERT_OK(parseTemplates());
    Server::Options o;
    o.db = db.get();
    srv_ = Server::New(std::move(o));
    srv_->SetHAProxy(control_.get());
    sync_ = std::make_unique<directory::Syncer>(*db, [this] { return srv_->ResyncHAProxy(); });
    srv_->SetDirectorySyncer(sync_.get());
    // The listener's own certificate file (certificate only, as --tls-cert is written).
    Cmd({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", tmp / "web.key", "-out", tmp / "web.crt", "-days", "30", "-subj",
         "/CN=dodive"});
    srv_->SetTLSCertPath(tmp / "web.crt");
    InitOnboarding(*srv_);
    ListenerOptions lo;
    lo.addr = "127.0.0.1:0";
    lo.tempDir = tmp.str();
    http_ = std::make_unique<HttpServer>(srv_->BuildHandler(), lo);
    ASSERT_OK(http_->Listen());
    http_->Start();
    base_ = "http://127.0.0.1:" + std::to_string(http_->Port());
    admin_ = SignIn("admin");
    viewer_ = SignIn("viewer");
  }
  void TearDown() override {
    if (http_) http_->Shutdown();
    if (srv_) srv_->Stop();
    http_.reset();
    srv_.reset();
    sync_.reset();
    LiveHAProxyTest::TearDown();
  }

  struct Session {
    std::string cookie, csrf;
  };
  Session SignIn(const std::string& user) {
    Session s;
    Reply r = apitest::Post(base_ + "/login", "username=" + user + "&password=right-pass-1",
                            {"Content-Type: application/x-www-form-urlencoded"});
    EXPECT_EQ(r.status, 303) << r.body;
    std::string set = r.Header("Set-Cookie");
    s.cookie = "Cookie: " + set.substr(0, set.find(';'));
    Reply page = apitest::Get(base_ + "/personen/einstellungen", {s.cookie});
    std::smatch m;
    EXPECT_TRUE(std::regex_search(page.body, m,
                                  std::regex(R"(<meta name="csrf-token" content="([^"]+)\")")))
        << page.status << page.body.substr(0, 500);
    if (!m.empty()) s.csrf = m[1];
    return s;
  }
  Reply Call(const Session& s, const std::string& method, const std::string& path,
             const std::string& body = "", std::vector<std::string> extra = {}) {
    apitest::Call c;
    c.method = method;
    c.url = base_ + path;
    c.headers = {s.cookie, "X-CSRF-Token: " + s.csrf, "Content-Type: application/json"};
    c.headers.insert(c.headers.end(), extra.begin(), extra.end());
    c.body = body;
    c.hasBody = method != "GET";
    return apitest::Do(c);
  }
  Reply Admin(const std::string& method, const std::string& path, const json& body = nullptr,
              std::vector<std::string> extra = {}) {
    return Call(admin_, method, path, body.is_null() ? "" : body.dump(), std::move(extra));
  }
  Reply Public(const std::string& path, const std::string& body) {
    return apitest::Post(base_ + path, body, {"Content-Type: application/json"});
  }
  std::string LastAudit() {
    auto rows = store::ListActivity(*db, 1);
    return rows && !rows->empty() ? rows->front().Detail : "";
  }
  // A device-certificate host served by HAProxy on 127.0.0.1:<port>.
  int64_t AddPortal(const std::string& name = "portal.test", int port = 8443) {
    return testutil::AddDeviceCertHost(*db, tmp, name, port);
  }

  std::unique_ptr<directory::Syncer> sync_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<HttpServer> http_;
  std::string base_;
  Session admin_, viewer_;
};

}  // namespace dodive::api::testing
