// The real binary killed with SIGKILL in the middle of bursts of device issues and host creates
// (beside a real HAProxy, private network namespace), then started again: no device is left
// without its enrollment package and no host without its server, and every write that was
// answered as done is there.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "api/client.h"
#include "auth/auth.h"
#include "haproxy/haproxy_peer.h"
#include "paths/paths.h"
#include "server_process.h"
#include "store/db.h"
#include "store/persons.h"
#include "store/settings.h"
#include "store/users.h"
#include "testutil/haproxy_layout.h"
#include "testutil/rawsocket.h"
#include "testutil/testutil.h"

using namespace dodive;

namespace {

class KillDuringWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::WriteHAProxyBase(p);
    std::filesystem::create_directories(p.data_dir);
    peer = std::make_unique<testutil::HAProxyPeer>(p, tmp.str(),
                                                   testutil::HAProxyPeer::Master::kInDir);
    ASSERT_TRUE(peer->Start()) << peer->Log();
    auto db = store::DB::Open(p.db_path);
    ASSERT_TRUE(db) << db.error().message;
    store::User u;
    u.Username = "admin";
    u.Email = "admin@example.org";
    u.PasswordHash = *auth::HashPassword("right-pass-1");
    u.Role = "admin";
    ASSERT_TRUE(store::CreateUser(**db, u));
    auto s = auth::CreateSession(**db, u.ID, "127.0.0.1", "kill");
    ASSERT_TRUE(s);
    token = s->Token;
    ASSERT_TRUE(store::SetOnboardingDone(**db, true));
    store::Person owner;
    owner.DisplayName = "Owner";
    owner.Source = "manual";
    ASSERT_TRUE(store::CreatePerson(**db, owner));
    ownerID = owner.ID;
    (*db)->Close();
    port = testutil::FreeLoopbackPort();
  }

  std::unique_ptr<testutil::ServerProcess> Start() {
    auto server = std::make_unique<testutil::ServerProcess>(
        tmp, root,
        std::vector<std::string>{"--db", p.db_path, "--addr", fmt::format("127.0.0.1:{}", port),
                                 "--haproxy-config", p.haproxy_cfg, "--haproxy-socket",
                                 p.haproxy_socket, "--cert-dir", p.haproxy_certs_dir});
    EXPECT_TRUE(server->Await("READY=1")) << server->Log();
    for (int i = 0; i < 100 && Call("GET", "/healthz").status != 200; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    static const std::regex meta(R"re(<meta name="csrf-token" content="([0-9a-f]{64})">)re");
    auto page = Call("GET", "/profile");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(page.body, m, meta)) << page.status;
    csrf = m.size() > 1 ? m[1].str() : "";
    return server;
  }

  apitest::Reply Call(const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string& type = "") {
    apitest::Call c;
    c.method = method;
    c.url = fmt::format("http://127.0.0.1:{}{}", port, target);
    c.headers = {"Cookie: zerv_session=" + token, "X-CSRF-Token: " + csrf};
    if (!type.empty()) c.headers.push_back("Content-Type: " + type);
    c.body = body;
    c.hasBody = method != "GET";
    return apitest::Do(c);
  }

  int64_t Count(store::DB& db, const std::string& sql) {
    auto r = db.QueryRow(sql);
    EXPECT_TRUE(r && *r);
    return r && *r ? (*r)->Int(0) : -1;
  }

  testutil::TempDir tmp;
  std::string root = tmp / "root";
  paths::Paths p = paths::Paths::UnderRoot(root);
  std::unique_ptr<testutil::HAProxyPeer> peer;
  std::string token, csrf;
  int64_t ownerID = 0;
  int port = 0;
};

}  // namespace

TEST_F(KillDuringWrites, NoHalfMadeDeviceOrHostAfterARestart) {
  std::mt19937 rng(std::random_device{}());
  std::set<std::string> done;  // labels and names answered as created
  int next = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto server = Start();
    ASSERT_FALSE(csrf.empty()) << server->Log();
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::mutex mu;
    auto burst = [&](bool devices) {
      for (int i = 0; i < 200 && !stop; ++i) {
        int n;
        {
          std::lock_guard l(mu);
          n = next++;
        }
        apitest::Reply r;
        std::string name;
        if (devices) {
          name = fmt::format("D{}", n);
          r = Call("POST", "/api/devices",
                   fmt::format(R"({{"label":"{}","person_id":{}}})", name, ownerID),
                   "application/json");
          if (r.status != 200) continue;
        } else {
          name = fmt::format("H{}", n);
          r = Call("POST", "/proxies",
                   fmt::format("name={0}&hostnames={0}.test&mode=http&is_active=on"
                               "&listen_address=127.0.0.1&listen_port=8088&health_check_type=tcp"
                               "&backend_name%5B%5D=app&backend_address%5B%5D=127.0.0.1"
                               "&backend_port%5B%5D=9000",
                               name),
                   "application/x-www-form-urlencoded");
          if (r.status != 303 || r.Header("Location") != "/proxies?success=created") continue;
        }
        std::lock_guard l(mu);
        done.insert(name);
        ++answered;
      }
    };
    int before = answered;
    std::thread a([&] { burst(true); }), b([&] { burst(false); }), c([&] { burst(true); });
    // Killed after a random number of answers, with more requests in flight.
    int target = before + 2 + static_cast<int>(rng() % 6);
    for (int i = 0; i < 600 && answered < target && !server->Exited(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(answered.load(), target) << server->Log();
    ::kill(server->pid(), SIGKILL);
    EXPECT_EQ(server->Stop(SIGKILL, std::chrono::seconds(10)), 128 + SIGKILL);
    stop = true;
    a.join();
    b.join();
    c.join();
  }
  // A start after the last kill, then the check on what it opened.
  auto server = Start();
  ASSERT_EQ(server->Stop(SIGTERM, std::chrono::seconds(30)), 0) << server->Log();
  auto db = store::DB::Open(p.db_path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(Count(**db,
                  "SELECT COUNT(*) FROM device_certs d WHERE NOT EXISTS (SELECT 1 FROM "
                  "device_enrollments e WHERE e.device_cert_id = d.id)"),
            0);
  EXPECT_EQ(Count(**db,
                  "SELECT COUNT(*) FROM proxy_hosts h WHERE NOT EXISTS (SELECT 1 FROM "
                  "proxy_backends b WHERE b.proxy_host_id = h.id)"),
            0);
  for (const auto& name : done) {
    auto r = (*db)->QueryRow(
        "SELECT (SELECT COUNT(*) FROM device_certs WHERE label = ?1) + (SELECT COUNT(*) FROM "
        "proxy_hosts WHERE name = ?1)",
        {name});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->Int(0), 1) << name << " was answered as created";
  }
  (*db)->Close();
}
