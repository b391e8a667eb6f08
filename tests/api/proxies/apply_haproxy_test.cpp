// The apply operation against a real HAProxy on loopback (private network namespace): a stored
// host is served after the apply, and a change HAProxy refuses leaves every deployed file as it
// was. The proxy-host JSON endpoints against the same HAProxy: configuration check, diff,
// server rows and the runtime server switch.
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/pages.h"
#include "api/proxies/proxies.h"
#include "api/server.h"
#include "haproxy/render.h"
#include "live_haproxy.h"
#include "loopback.h"

namespace dodive::api::testing {
namespace {

using namespace std::chrono_literals;

class ApplyHAProxy : public LiveHAProxyTest {
 protected:
  store::ProxyHost stored(const std::string& name, const std::string& hostname, int64_t port,
                          int64_t backendPort) {
    store::ProxyHost h;
    h.Name = name;
    h.Hostnames = {hostname};
    h.ListenAddress = "127.0.0.1";
    h.ListenPort = port;
    EXPECT_TRUE(store::CreateProxyHost(*db, h).has_value());
    store::ProxyBackend b;
    b.Name = "app";
    b.Address = "127.0.0.1";
    b.Port = backendPort;
    EXPECT_TRUE(store::ReplaceBackends(*db, h.ID, {b}).has_value());
    return h;
  }
  std::pair<int, std::string> GetOnceItIs(int port, const std::string& host, int status) {
    std::pair<int, std::string> a;
    for (int i = 0; i < 300; ++i) {
      a = Get(port, host);
      if (a.first == status) break;
      std::this_thread::sleep_for(100ms);
    }
    return a;
  }
};

TEST_F(ApplyHAProxy, StoredHostIsServedAndRefusedChangeLeavesEverything) {
  TinyBackend be(9101, "hello from shop");
  ASSERT_TRUE(be.ok());
  stored("Shop", "shop.test", 8088, 9101);
  Applier a(*db, control_.get(), {});
  ASSERT_OK(a.syncHAProxy());
  auto ans = GetOnceItIs(8088, "shop.test", 200);
  EXPECT_EQ(ans.first, 200) << peer_->Log();
  EXPECT_EQ(ans.second, "hello from shop");

  // Two active hosts with the same internal name: HAProxy refuses the duplicate backend.
  const auto& p = paths::Get();
  std::string cfgBefore = testutil::ReadFile(p.haproxy_cfg);
  std::string listBefore = testutil::ReadFile(p.crt_list);
  std::string devListBefore = testutil::ReadFile(p.crt_list_devicecerts);
  stored("shop", "other.test", 8088, 9101);
  auto st = a.syncHAProxy();
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().message.empty());
  EXPECT_EQ(testutil::ReadFile(p.haproxy_cfg), cfgBefore);
  EXPECT_EQ(testutil::ReadFile(p.crt_list), listBefore);
  EXPECT_EQ(testutil::ReadFile(p.crt_list_devicecerts), devListBefore);
  EXPECT_EQ(Get(8088, "shop.test").second, "hello from shop") << "the running HAProxy still serves";

  // The diff shows what the next apply would change.
  auto live = haproxy::ReadConfig(p.haproxy_cfg);
  ASSERT_OK(live);
  auto in = a.buildSyncHosts();
  ASSERT_OK(in);
  EXPECT_EQ(in->Hosts.size(), 2u);
}

// The endpoints answer from the running HAProxy and the deployed file.
TEST_F(ApplyHAProxy, JSONEndpointsAgainstTheRunningHAProxy) {
  TinyBackend be(9102, "web");
  ASSERT_TRUE(be.ok());
  auto h = stored("Web", "web.test", 8089, 9102);
  Server::Options o;
  o.db = db.get();
  auto srv = Server::New(std::move(o));
  srv->SetHAProxy(control_.get());
  ASSERT_OK(srv->syncHAProxy());
  ASSERT_EQ(GetOnceItIs(8089, "web.test", 200).first, 200) << peer_->Log();

  auto call = [&](void (*fn)(Server&, Request&, Response&), std::string method,
                  std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.params["id"] = std::to_string(h.ID);
    if (!body.empty()) {
      r.headers.Set("Content-Type", "application/json");
      r.body.SetMemory(std::move(body));
    }
    r.ctx.audit = std::make_shared<AuditInfo>();
    Response w;
    fn(*srv, r, w);
    return nlohmann::json::parse(w.body);
  };

  EXPECT_EQ(call(handleConfigTest, "GET"), (nlohmann::json{{"valid", true}, {"error", ""}}));
  auto diff = call(handleConfigDiff, "GET");
  EXPECT_EQ(diff["changed"], false) << diff.dump(1);

  auto findRow = [&](const nlohmann::json& j) {
    for (const auto& row : j["backends"])
      if (row["proxy"] == "be_http_web" && row["server"] == "app") return row;
    return nlohmann::json();
  };
  auto st = call(handleBackendStatus, "GET");
  ASSERT_FALSE(findRow(st).is_null()) << st.dump(1);

  EXPECT_EQ(call(handleProxyServerState, "POST", R"({"server":"app","state":"drain"})"),
            (nlohmann::json{{"ok", true}, {"server", "app"}, {"state", "drain"}}));
  EXPECT_EQ(findRow(call(handleBackendStatus, "GET"))["status"], "DRAIN");
  EXPECT_EQ(call(handleProxyServerState, "POST", R"({"server":"app","state":"ready"})")["ok"],
            true);
  EXPECT_NE(findRow(call(handleBackendStatus, "GET"))["status"], "DRAIN");

  // A hand edit with a password inside the managed block (the generator keeps everything
  // outside it): still valid, shown as a change, the password masked.
  const auto& p = paths::Get();
  std::string deployed = testutil::ReadFile(p.haproxy_cfg);
  std::string edited = deployed;
  auto end = edited.find(haproxy::kManagedEnd);
  ASSERT_NE(end, std::string::npos);
  edited.insert(end, "userlist ops\n    user anna insecure-password Kl4rtext\n");
  testutil::WriteFile(p.haproxy_cfg, edited);
  EXPECT_EQ(call(handleConfigTest, "GET")["valid"], true);
  diff = call(handleConfigDiff, "GET");
  EXPECT_EQ(diff["changed"], true);
  EXPECT_EQ(diff.dump().find("Kl4rtext"), std::string::npos);
  EXPECT_NE(diff.dump().find("user anna insecure-password ********"), std::string::npos);

  // A broken live file: HAProxy's own words come back.
  testutil::WriteFile(p.haproxy_cfg, deployed + "\nbogus-keyword here\n");
  auto test = call(handleConfigTest, "GET");
  EXPECT_EQ(test["valid"], false);
  EXPECT_NE(test["error"].get<std::string>().find("bogus-keyword"), std::string::npos)
      << test.dump();
  srv->Stop();
}

}  // namespace
}  // namespace dodive::api::testing
