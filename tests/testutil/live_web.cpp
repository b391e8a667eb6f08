/*
 * Layers a web server with signed-in sessions on a running HAProxy and gives tests short calls for
 * pages, forms, JSON requests and proxied hosts. SetUp goes from HAProxy to web object to
 * listener, with hooks between the steps. Requests go through `web_`, while hosts are written to
 * the database and then applied to HAProxy.
 */
#include "testutil/live_web.h"

#include <array>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "secret/box.h"
#include "store/users.h"

namespace dodive::testutil {

void LiveWebTest::SetUp() {
  LiveHAProxyTest::SetUp();
  // A fatal assertion leaves just the function it is in, so the steps check before building on
  // each other.
  if (HasFatalFailure()) return;
  BeforeWeb();
  if (HasFatalFailure()) return;
  web_.StartWeb(*db, WebOptions());
  if (HasFatalFailure()) return;
  web_.srv->SetHAProxy(control_.get());
  WireWeb(*web_.srv);
  if (HasFatalFailure()) return;
  web_.Listen(ListenAddress());
}

void LiveWebTest::TearDown() {
  // gtest runs TearDown even after a fatal failure in SetUp, so the web object may never have been
  // built.
  web_.StopWeb();
  AfterWeb();
  LiveHAProxyTest::TearDown();
}

void LiveWebTest::SealWith(uint8_t fill) {
  std::array<uint8_t, secret::kKeySize> key{};
  key.fill(fill);
  db->SetSecret(secret::Box::FromKey(key));
}

void LiveWebTest::ServeHost(store::ProxyHost& h, int backendPort, const std::string& server) {
  auto created = store::CreateProxyHost(*db, h);
  ASSERT_TRUE(created) << created.error().message;
  store::ProxyBackend b;
  b.Name = server;
  b.Address = "127.0.0.1";
  b.Port = backendPort;
  // Uses the id CreateProxyHost set in `h`; both rows must be stored before the sync below.
  auto replaced = store::ReplaceBackends(*db, h.ID, {b});
  ASSERT_TRUE(replaced) << replaced.error().message;
  auto applied = web_.srv->syncHAProxy();
  ASSERT_TRUE(applied) << applied.error().message;
}

void LiveWebTest::ServeShop(int backendPort) {
  store::ProxyHost h;
  h.Name = "shop";
  h.Hostnames = {"shop.test"};
  h.ListenAddress = "127.0.0.1";
  h.ListenPort = 8088;
  ServeHost(h, backendPort);
}

apitest::Reply LiveWebTest::GetPage(const std::string& path) {
  return web_.GetAs(web_.admin, path);
}

apitest::Reply LiveWebTest::PostForm(const std::string& path, const std::string& form,
                                     const Session* as) {
  return web_.PostForm(as ? *as : web_.admin, path, form);
}

apitest::Reply LiveWebTest::Call(const Session& s, const std::string& method,
                                 const std::string& path, const std::string& body,
                                 std::vector<std::string> extra) {
  return web_.Send(s, method, path, body, std::move(extra));
}

apitest::Reply LiveWebTest::Admin(const std::string& method, const std::string& path,
                                  const nlohmann::json& body, std::vector<std::string> extra) {
  // A null `body` sends nothing, while json::object() is sent as "{}".
  return Call(web_.admin, method, path, body.is_null() ? "" : body.dump(), std::move(extra));
}

std::string LiveWebTest::LastAudit() {
  auto rows = store::ListActivity(*db, 1);
  // A failed query also gives "", the same as no rows.
  return rows && !rows->empty() ? rows->front().Detail : "";
}

std::string LiveWebTest::SessionCookie(const std::string& user) {
  // Drops the 8 characters of the header name: "Cookie: a=b" becomes "a=b".
  return web_.SignIn(user).cookie.substr(std::string_view("Cookie: ").size());
}

int LiveWebTest::StatusOnceItIs(const std::string& src, int want) {
  // Qualified, because the bare name would find this member and recurse.
  return testutil::StatusOnceItIs(src, want);
}

}  // namespace dodive::testutil
