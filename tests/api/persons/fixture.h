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

  void BeforeWeb() override { SealWith(7); }
  void WireWeb(api::Server& srv) override {
    sync_ = std::make_unique<directory::Syncer>(*db, [this] { return web_.srv->ResyncHAProxy(); });
    srv.SetDirectorySyncer(sync_.get());
    // The listener's own certificate file (certificate only, as --tls-cert is written).
    Cmd({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", tmp / "web.key", "-out", tmp / "web.crt", "-days", "30", "-subj",
         "/CN=dodive"});
    srv.SetTLSCertPath(tmp / "web.crt");
  }
  void AfterWeb() override { sync_.reset(); }

  Reply Public(const std::string& path, const std::string& body) {
    return apitest::Post(web_.base + path, body, {"Content-Type: application/json"});
  }
  // A device-certificate host served by HAProxy on 127.0.0.1:<port>.
  int64_t AddPortal(const std::string& name = "portal.test", int port = 8443) {
    return testutil::AddDeviceCertHost(*db, tmp, name, port);
  }

  std::unique_ptr<directory::Syncer> sync_;
};

}  // namespace dodive::api::testing
