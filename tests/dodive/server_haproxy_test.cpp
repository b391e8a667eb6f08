// The server beside a real HAProxy (private network namespace, every host location under a
// test folder): the start-up applies the stored hosts and re-adds the active bans, and SIGTERM
// ends the process cleanly while HAProxy keeps serving.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "haproxy/haproxy_peer.h"
#include "haproxy/socket.h"
#include "paths/paths.h"
#include "store/bans.h"
#include "store/db.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"
#include "testutil/haproxy_layout.h"
#include "testutil/rawsocket.h"
#include "testutil/server_process.h"
#include "testutil/shop_host.h"
#include "testutil/testutil.h"

using namespace dodive;
using namespace std::chrono_literals;

namespace {

// Polls until `pred` holds or the limit passes.
template <typename F>
bool Eventually(F pred, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

TEST(ServerWithHAProxy, StartupSyncReachesHAProxyAndSIGTERMEndsCleanly) {
  testutil::TempDir tmp;
  const std::string root = tmp / "root";
  const paths::Paths p = paths::Paths::UnderRoot(root);
  testutil::WriteHAProxyBase(p);
  std::filesystem::create_directories(p.data_dir);
  testutil::HAProxyPeer peer(p, tmp.str());
  ASSERT_TRUE(peer.Start()) << peer.Log();
  const int64_t first_worker = peer.WorkerPid();

  // Stored state: one host, ban enforcement on with one active ban.
  {
    auto db = store::DB::Open(p.db_path);
    ASSERT_TRUE(db) << db.error().message;
    auto h = testutil::ShopHost("Shop", 8088);
    ASSERT_TRUE(store::CreateProxyHost(**db, h));
    ASSERT_TRUE(store::ReplaceBackends(**db, h.ID, h.Backends));
    auto bans = store::GetBanSettings(**db);
    ASSERT_TRUE(bans);
    bans->Enabled = true;
    ASSERT_TRUE(store::SaveBanSettings(**db, *bans));
    ASSERT_TRUE(store::AddBan(**db, "192.0.2.7", "test", "manual", std::nullopt));
    ASSERT_TRUE(store::AddBanAllowlist(**db, "198.51.100.0/24", "office"));
    ASSERT_TRUE(store::AddBanAllowlist(**db, "203.0.113.9/32", "monitor"));
    (*db)->Close();
  }

  testutil::ServerProcess s(tmp, root, testutil::ServerArgs(p, "127.0.0.1:0"),
                            {"ZERV_ADMIN_PASS=correct horse"});
  ASSERT_TRUE(s.Await("READY=1")) << s.Log();
  const std::string log = s.Log();
  EXPECT_NE(log.find("startup HAProxy sync OK"), std::string::npos) << log;
  EXPECT_NE(log.find("ban reapply: re-applied 1 active ban(s) into runtime ACL"), std::string::npos)
      << log;

  // The whitelist file is rewritten from the stored allowlist before the sync.
  EXPECT_EQ(testutil::ReadFile(p.acl_whitelist), "198.51.100.0/24\n203.0.113.9/32\n");
  EXPECT_TRUE(std::filesystem::exists(p.acl_geoblock));
  EXPECT_TRUE(std::filesystem::exists(p.acl_blocklist));

  // HAProxy runs the generated configuration: a new worker serves the stored host.
  EXPECT_NE(peer.WorkerPid(), first_worker);
  EXPECT_NE(testutil::ReadFile(p.haproxy_cfg).find("be_http_shop"), std::string::npos);
  EXPECT_TRUE(Eventually([] { return testutil::HttpStatus(8088) == 503; })) << peer.Log();
  auto banned = [&] {
    auto r = haproxy::SendCommand(p.haproxy_socket, "show acl " + p.acl_banned);
    return r && r->find("192.0.2.7") != std::string::npos;
  };
  EXPECT_TRUE(banned());
  // The ban is in the file HAProxy loads too, so a reload or restart made elsewhere keeps it.
  EXPECT_EQ(testutil::ReadFile(p.acl_banned), "192.0.2.7\n");

  // A second signal during the shutdown changes nothing.
  auto t0 = std::chrono::steady_clock::now();
  kill(s.pid(), SIGTERM);
  ASSERT_EQ(s.Stop(SIGTERM, 20s), 0) << s.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 16s);
  const std::string end_log = s.Log();
  auto at = end_log.find("Shutting down...");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(end_log.find("Shutting down...", at + 1), std::string::npos) << end_log;
  // HAProxy keeps serving after the manager is gone.
  EXPECT_EQ(testutil::HttpStatus(8088), 503);
}

// /run/haproxy is the group haproxy's to write on a Debian host: what stands at a pid file's name
// there may be planted. A fifo must not hold the start (open and read would wait for a writer
// for good), and a link to a file only root may read must not carry its content into the log.
// The server starts and serves each time.
TEST(ServerWithHAProxy, WhatIsPlantedAtAPidFileNeitherHoldsTheStartNorReachesTheLog) {
  testutil::TempDir tmp;
  const std::string root = tmp / "root";
  const paths::Paths p = paths::Paths::UnderRoot(root);
  testutil::WriteHAProxyBase(p);
  std::filesystem::create_directories(p.data_dir);
  testutil::HAProxyPeer peer(p, tmp.str());
  ASSERT_TRUE(peer.Start()) << peer.Log();
  const std::string secret = tmp / "shadow";
  const std::string kSecret = "root:$y$j9T$only-root-reads-this";
  testutil::WriteFile(secret, kSecret + "\n");
  ::chmod(secret.c_str(), 0600);

  struct Plant {
    const char* name;
    std::string at;
    bool fifo;  // else a link to the secret file
  } plants[] = {
      {"fifo at run.sh's pid file", p.haproxy_master_pid, true},
      {"link at run.sh's pid file", p.haproxy_master_pid, false},
      {"link at the drop-in's pid file", p.haproxy_dropin_pid, false},
      {"link at Debian's pid file", p.haproxy_debian_pid, false},
  };
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.name);
    for (const std::string& f : {p.haproxy_master_pid, p.haproxy_dropin_pid, p.haproxy_debian_pid})
      std::filesystem::remove(f);
    if (plant.fifo) {
      ASSERT_EQ(::mkfifo(plant.at.c_str(), 0660), 0);
    } else {
      std::filesystem::create_symlink(secret, plant.at);
    }
    const int port = testutil::FreeLoopbackPort();
    testutil::ServerProcess s(tmp, root, testutil::ServerArgs(p, fmt::format("127.0.0.1:{}", port)),
                              {"ZERV_ADMIN_PASS=correct horse"});
    ASSERT_TRUE(s.Await("READY=1")) << s.Log();
    EXPECT_TRUE(Eventually([&] { return testutil::HttpStatus(port, "/healthz") == 200; }, 120s))
        << s.Log();
    // The start-up sync has run (its outcome logged) before READY.
    const std::string log = s.Log();
    EXPECT_NE(log.find("startup HAProxy sync"), std::string::npos) << log;
    EXPECT_EQ(log.find("only-root-reads-this"), std::string::npos) << log;
    ASSERT_EQ(s.Stop(SIGTERM, 60s), 0) << s.Log();
  }
}

}  // namespace
