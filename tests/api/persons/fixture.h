// The real web object over HTTP on a fresh store, a real HAProxy in the test's own network
// namespace, the directory syncer attached, and a signed-in administrator and viewer
// (testutil::LiveWebTest).
#pragma once

#include <regex>

#include <nlohmann/json.hpp>

#include "api/account/account.h"
#include "api/client.h"
#include "api/middleware.h"
#include "api/pages.h"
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
#include "testutil/live_web.h"
#include "testutil/portal.h"

namespace dodive::api::testing {

inline exec::Output Cmd(std::vector<std::string> argv) {
  auto r = exec::Run(argv);
  EXPECT_TRUE(r) << argv[0];
  return r ? *r : exec::Output{.exit_code = -1};
}

class PersonsWeb : public testutil::LiveWebTest {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    LiveHAProxyTest::SetUp();
    if (HasFatalFailure()) return;
    std::array<uint8_t, secret::kKeySize> key{};
    key.fill(7);
    db->SetSecret(secret::Box::FromKey(key));
    StartWeb();
    if (HasFatalFailure()) return;
    sync_ = std::make_unique<directory::Syncer>(*db, [this] { return web_.srv->ResyncHAProxy(); });
    web_.srv->SetDirectorySyncer(sync_.get());
    // The listener's own certificate file (certificate only, as --tls-cert is written).
    Cmd({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", tmp / "web.key", "-out", tmp / "web.crt", "-days", "30", "-subj",
         "/CN=dodive"});
    web_.srv->SetTLSCertPath(tmp / "web.crt");
    web_.Listen();
  }
  void TearDown() override {
    web_.StopWeb();
    sync_.reset();
    LiveWebTest::TearDown();
  }

  Reply Call(const Session& s, const std::string& method, const std::string& path,
             const std::string& body = "", std::vector<std::string> extra = {}) {
    return web_.Send(s, method, path, body, std::move(extra));
  }
  Reply Admin(const std::string& method, const std::string& path, const json& body = nullptr,
              std::vector<std::string> extra = {}) {
    return Call(web_.admin, method, path, body.is_null() ? "" : body.dump(), std::move(extra));
  }
  Reply Public(const std::string& path, const std::string& body) {
    return apitest::Post(web_.base + path, body, {"Content-Type: application/json"});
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
};

}  // namespace dodive::api::testing
