// The apply operation against a real HAProxy on loopback (private network namespace): a stored
// host is served after the apply, and a change HAProxy refuses leaves every deployed file as it
// was. The proxy-host JSON endpoints against the same HAProxy: configuration check, diff,
// server rows and the runtime server switch.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/manager_control.h"
#include "api/pages.h"
#include "api/server.h"
#include "fixture.h"
#include "haproxy/acl.h"
#include "haproxy/haproxy_peer.h"
#include "haproxy/manager.h"
#include "haproxy/render.h"

namespace dodive::api::testing {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server that answers every request with 200 and `tag`.
class TinyBackend {
 public:
  TinyBackend(int port, std::string tag) : tag_(std::move(tag)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 16) == 0;
    th_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        char buf[4096];
        (void)!::read(c, buf, sizeof(buf));
        std::string resp = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(tag_.size()) + "\r\n\r\n" + tag_;
        (void)!::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~TinyBackend() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string tag_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// GET / with a Host header to 127.0.0.1:port; the status and body ("" when no answer).
std::pair<int, std::string> Get(int port, const std::string& host) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return {0, ""};
  }
  std::string req = "GET / HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (resp.size() < 12) return {0, ""};
  auto at = resp.find("\r\n\r\n");
  return {std::atoi(resp.substr(9, 3).c_str()), at == std::string::npos ? "" : resp.substr(at + 4)};
}

class ApplyHAProxy : public ApplyTest {
 protected:
  void SetUp() override {
    ApplyTest::SetUp();
    const auto& p = paths::Get();
    std::filesystem::create_directories(p.haproxy_run_dir);
    ASSERT_TRUE(haproxy::EnsureBannedACL());
    ASSERT_TRUE(haproxy::EnsureGeoBlockACL());
    ASSERT_TRUE(haproxy::EnsureACLFiles());
    testutil::WriteFile(p.haproxy_cfg, "global\n    stats socket " + p.haproxy_socket +
                                           " mode 660 level admin\n\ndefaults\n    mode http\n"
                                           "    timeout connect 5s\n    timeout client 30s\n"
                                           "    timeout server 30s\n");
    peer_.emplace(p.haproxy_cfg, p.haproxy_master_pid, p.haproxy_socket, tmp.str());
    ASSERT_TRUE(peer_->Start()) << peer_->Log();
    mgr_ = std::make_unique<haproxy::Manager>(p.haproxy_cfg, p.haproxy_socket);
    mgr_->SetReloadTiming({8s, 2s, 2, 50ms});
    control_ = NewManagerControl(*mgr_);
  }
  void TearDown() override {
    control_.reset();
    mgr_.reset();
    peer_.reset();
    ApplyTest::TearDown();
  }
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
    for (int i = 0; i < 50; ++i) {
      a = Get(port, host);
      if (a.first == status) break;
      std::this_thread::sleep_for(100ms);
    }
    return a;
  }

  std::optional<testutil::HAProxyPeer> peer_;
  std::unique_ptr<haproxy::Manager> mgr_;
  std::unique_ptr<HAProxyControl> control_;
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
