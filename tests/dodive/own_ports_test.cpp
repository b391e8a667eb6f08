// A proxy host stored on a port of the service's own listeners, as it comes about on a real
// host: published on 8080 while dodive ran without a redirect listener, then dodive started
// with its HTTP→HTTPS redirect on :8080 (as the shipped unit starts it). The host is kept and
// named, the redirect listener gets its port, and every other host deploys and is served; an
// offline restore of a backup with such a host keeps it. The real binary beside a real HAProxy,
// in the test's own network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "exec/exec.h"
#include "store/db.h"
#include "store/proxy_hosts.h"
#include "testutil/live_binary.h"
#include "testutil/rawsocket.h"
#include "testutil/shop_host.h"

using namespace dodive;
using namespace std::chrono_literals;

namespace {

// Polls until `pred` holds or the ceiling passes.
template <typename F>
bool Eventually(F pred, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

class HostOnAnOwnPort : public testutil::LiveBinaryTest {
 protected:
  // "plain" (ID 1) for plain.test on *:8080, as the form's "another port" put it while no
  // redirect listener ran, and "shop" (ID 2) for shop.test on 127.0.0.1:8088.
  void Seed(store::DB& db) override {
    auto plain = testutil::ShopHost("plain", 8080);
    plain.Hostnames = {"plain.test"};
    plain.ListenAddress = "*";
    plain.IsActive = true;
    ASSERT_TRUE(store::CreateProxyHost(db, plain));
    ASSERT_TRUE(store::ReplaceBackends(db, plain.ID, plain.Backends));
    auto shop = testutil::ShopHost("shop", 8088);
    shop.ID = 0;
    shop.IsActive = true;
    ASSERT_TRUE(store::CreateProxyHost(db, shop));
    ASSERT_TRUE(store::ReplaceBackends(db, shop.ID, shop.Backends));
  }
  void HTTPS(bool redirect) {
    std::filesystem::create_directories(tmp / "tls");
    extraArgs = {"--tls-cert", tmp / "tls/cert.pem", "--tls-key", tmp / "tls/key.pem"};
    if (redirect) extraArgs.insert(extraArgs.end(), {"--http-redirect", ":8080"});
    scheme = "https";
  }
  apitest::Reply PostForm(const std::string& path, const std::string& form) {
    return Send(
        "POST", path,
        {CookieOf("admin"), CSRFOf("admin"), "Content-Type: application/x-www-form-urlencoded"},
        form);
  }
  static std::string HostForm(const std::string& name, int port) {
    return fmt::format(
        "name={0}&hostnames={0}.test&mode=http&is_active=on&listen_address=*&listen_port={1}&"
        "health_check_type=tcp&backend_name%5B%5D=app&backend_address%5B%5D=127.0.0.1&"
        "backend_port%5B%5D=9",
        name, port);
  }
};

TEST_F(HostOnAnOwnPort, IsKeptAndNamedWhileTheOtherHostsDeployAndTheRedirectServes) {
  // Without a redirect listener the port is free: HAProxy serves the host there.
  HTTPS(false);
  {
    auto s = Start();
    ASSERT_FALSE(HasFailure());
    EXPECT_NE(s->Log().find("startup HAProxy sync OK"), std::string::npos) << s->Log();
    EXPECT_TRUE(Eventually([] { return testutil::HttpGet(8080, "/", "plain.test").status == 503; }))
        << peer->Log();
    ASSERT_EQ(s->Stop(SIGTERM, 60s), 0) << s->Log();
  }

  // With the redirect on :8080 the host is left out of HAProxy's configuration, the start-up
  // sync goes through, and the redirect listener answers on the port once HAProxy let go of it.
  HTTPS(true);
  auto s = Start();
  ASSERT_FALSE(HasFailure());
  const std::string log = s->Log();
  EXPECT_NE(log.find("startup HAProxy sync OK"), std::string::npos) << log;
  EXPECT_NE(log.find("Proxy-Host \"plain\" (ID 1) wird nicht ausgeliefert: Port 8080 ist "
                     "reserviert (Weboberfläche dieses Systems)"),
            std::string::npos)
      << log;
  EXPECT_TRUE(Eventually([] { return testutil::HttpGet(8080, "/x", "plain.test").status == 301; }))
      << s->Log();
  EXPECT_EQ(s->Log().find("HTTP redirect server:"), std::string::npos) << s->Log();
  EXPECT_EQ(testutil::HttpStatus(8088), 503) << "shop is served";

  // Another host's save deploys and is served; a new save onto the port is refused.
  auto created = PostForm("/proxies", HostForm("later", 8089));
  EXPECT_EQ(created.status, 303) << created.body;
  EXPECT_EQ(created.Header("Location").rfind("/proxies?success=created", 0), 0u)
      << created.Header("Location");
  EXPECT_TRUE(Eventually([] { return testutil::HttpStatus(8089) == 503; })) << peer->Log();
  auto refused = PostForm("/proxies", HostForm("second", 8080));
  EXPECT_EQ(refused.status, 200);
  EXPECT_NE(refused.body.find("Port 8080 ist reserviert (Weboberfläche dieses Systems)"),
            std::string::npos);
  EXPECT_EQ(store::ListProxyHosts(**store::DB::Open(p.db_path))->size(), 3u);

  // The host is kept, and named where the operator looks: its form, the list and the health page.
  auto form = Send("GET", "/proxies/1/edit", {CookieOf("admin")});
  EXPECT_NE(form.body.find("Dieser Host wird derzeit nicht ausgeliefert"), std::string::npos);
  EXPECT_NE(form.body.find("Port 8080 ist reserviert"), std::string::npos);
  auto list = Send("GET", "/proxies", {CookieOf("admin")});
  EXPECT_NE(list.body.find("data-own-port"), std::string::npos);
  auto health = Send("GET", "/monitoring/zustand", {CookieOf("admin")});
  EXPECT_NE(health.body.find("Proxy-Host nicht ausgeliefert: plain"), std::string::npos)
      << health.body.substr(0, 4000);
  // The redirect still holds its port after that save's reload.
  EXPECT_EQ(testutil::HttpGet(8080, "/x", "plain.test").status, 301);
  ASSERT_EQ(s->Stop(SIGTERM, 60s), 0) << s->Log();

  // An offline restore (the road of the switch back from the service account) keeps the host.
  const std::string zip = tmp / "own.zip";
  auto made = exec::Run({testutil::RootedBinary(), root, "backup", "--out", zip});
  ASSERT_TRUE(made && made->Ok()) << (made ? made->Combined() : made.error().message);
  {
    auto db = store::DB::Open(p.db_path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(store::DeleteProxyHost(**db, 1));
    (*db)->Close();
  }
  auto restored =
      exec::Run({testutil::RootedBinary(), root, "restore", "--leave-out-refused", zip});
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->Combined().find("proxy_hosts"), std::string::npos) << restored->Combined();
  auto db = store::DB::Open(p.db_path);
  ASSERT_TRUE(db);
  auto back = store::GetProxyHost(**db, 1);
  ASSERT_TRUE(back && *back) << restored->Combined();
  EXPECT_EQ((*back)->ListenPort, 8080);
  EXPECT_TRUE((*back)->IsActive);
}

}  // namespace
