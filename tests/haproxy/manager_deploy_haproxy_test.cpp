// Deploys through the Manager against a real HAProxy: a change reaches the running HAProxy
// safely, or nothing changes.
#include <fmt/format.h>
#include <glob.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "clock/clock.h"
#include "haproxy/fake_socket.h"
#include "haproxy/haproxy_peer.h"
#include "haproxy/layout.h"
#include "haproxy/manager.h"
#include "haproxy/masterpid.h"
#include "haproxy/names.h"
#include "log/log.h"
#include "paths/paths.h"
#include "store/settings.h"
#include "testutil/haproxy_layout.h"
#include "testutil/testutil.h"

namespace dodive::haproxy {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

store::ProxyHost Host(int64_t id, const std::string& name, int64_t port) {
  store::ProxyHost h;
  h.ID = id;
  h.Name = name;
  h.Hostnames = {name + ".test"};
  h.ListenAddress = "127.0.0.1";
  h.ListenPort = port;
  store::ProxyBackend b;
  b.Name = "app";
  b.Address = "127.0.0.1";
  b.Port = 9;  // nothing listens: the host answers 503
  h.Backends = {b};
  return h;
}

std::vector<std::string> Archive(const std::string& cfg) {
  std::vector<std::string> out;
  glob_t g{};
  std::string pattern = (fs::path(cfg).parent_path() / "backups/haproxy-*.cfg").string();
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

class Deploy : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = paths::Paths::UnderRoot(tmp_.str());
    paths::Set(paths_);
    testutil::WriteHAProxyBase(paths_);
    base_ = testutil::MinimalHAProxyConfig(paths_.haproxy_socket);
    peer_.emplace(paths_, tmp_.str());
    ASSERT_TRUE(peer_->Start()) << peer_->Log();
    mgr_ = testutil::NewTestManager(paths_);
  }
  void TearDown() override {
    mgr_.reset();
    peer_.reset();
    paths::Set(paths::Paths{});
  }

  // The port is taken once the deploy has passed its bind check, so that the reload itself
  // fails (as when another program starts between the check and the reload).
  static void TakeAfterTheBindCheck(testutil::PortBlocker& blocker) {
    SetDeployStepHook([&blocker](std::string_view at) {
      if (at == "checked") blocker.Take();
    });
  }

  DeployResult Sync(const std::vector<store::ProxyHost>& hosts) {
    return mgr_->SyncConfig(hosts, store::PerfSettings{}, {});
  }

  testutil::TempDir tmp_;
  paths::Paths paths_;
  std::string base_;
  std::optional<testutil::HAProxyPeer> peer_;
  std::unique_ptr<Manager> mgr_;
};

TEST_F(Deploy, ANewWorkerServesTheDeployAndBansComeBack) {
  // The ban manager's hook: every fresh worker gets the active bans again.
  mgr_->SetReloadHook([&] { EXPECT_TRUE(mgr_->BanIP("127.0.0.2")); });
  int64_t pid0 = peer_->WorkerPid();
  auto r = Sync({Host(1, "shop", 8081)});
  ASSERT_TRUE(r.ok()) << r.status.error().message << "\n" << peer_->Log();
  int64_t pid1 = peer_->WorkerPid();
  EXPECT_NE(pid1, pid0);
  EXPECT_EQ(testutil::HttpStatus(8081), 503);  // served by the new configuration
  // The copies of the previous configuration are written after the answer.
  mgr_->Settle();
  EXPECT_FALSE(fs::exists(mgr_->DeployMarker()));
  EXPECT_EQ(testutil::ReadFile(paths_.haproxy_cfg + ".bak"), base_);
  auto archive = Archive(paths_.haproxy_cfg);
  ASSERT_EQ(archive.size(), 1u);
  EXPECT_EQ(testutil::ReadFile(archive[0]), base_);
  EXPECT_FALSE(fs::exists(paths_.haproxy_cfg + ".new"));
  std::string deployed = testutil::ReadFile(paths_.haproxy_cfg);
  EXPECT_NE(deployed.find("fe_http_127-0-0-1-8081"), std::string::npos);
  EXPECT_NE(deployed.find(" group haproxy"), std::string::npos);
  // The ACL files and the server-state file the configuration names exist.
  Layout l = CurrentLayout();
  for (const auto& f : {l.acl_banned, l.acl_geoblock, l.acl_blocklist, l.acl_crowdsec,
                        l.acl_whitelist, l.server_state_file}) {
    EXPECT_TRUE(fs::exists(f)) << f;
  }

  ASSERT_TRUE(mgr_->BanIP("127.0.0.1"));
  EXPECT_EQ(testutil::HttpStatus(8081), 403);
  // The second deploy's hook bans 127.0.0.2 only: the ban of 127.0.0.1 lived in the old worker.
  mgr_->SetReloadHook([&] { EXPECT_TRUE(mgr_->BanIP("127.0.0.1")); });
  auto r2 = Sync({Host(1, "shop", 8081), Host(2, "blog", 8082)});
  ASSERT_TRUE(r2.ok()) << r2.status.error().message;
  EXPECT_NE(peer_->WorkerPid(), pid1);
  EXPECT_EQ(testutil::HttpStatus(8082), 403);  // the ban is present in the new worker
  mgr_->Settle();
  EXPECT_EQ(testutil::ReadFile(paths_.haproxy_cfg + ".bak"), deployed);
  // The marker is gone, and with it the kept previous files.
  EXPECT_FALSE(fs::exists(mgr_->DeployMarker()));
  for (const auto& e : fs::directory_iterator(paths_.haproxy_dir)) {
    EXPECT_FALSE(e.path().string().ends_with(".keep")) << e.path();
  }
  EXPECT_EQ(testutil::ReadFile(l.acl_banned), "");
}

// The next worker starts with the servers' runtime states, also with one set while the deploy
// was under way (the state dump runs beside the check).
TEST_F(Deploy, AServerStateSetDuringTheDeployReachesTheNewWorker) {
  store::PerfSettings perf;
  perf.ServerStatePersist = true;
  auto r = mgr_->SyncConfig({Host(1, "shop", 8081)}, perf, {});
  ASSERT_TRUE(r.ok()) << r.status.error().message;
  const std::string backend = BackendName("http", "shop");
  auto state = [&](const std::string& server) -> std::string {
    auto st = mgr_->GetBackendStatus();
    if (!st) return st.error().message;
    for (const auto& s : *st) {
      if (s.Proxy == backend && s.Server == server) return s.Status;
    }
    return "<none>";
  };
  ASSERT_NE(state("app"), "MAINT");

  // After the check (and the dump that ran beside it), before the reload.
  SetDeployStepHook([&](std::string_view at) {
    if (at == "checked") {
      EXPECT_TRUE(mgr_->SetServerState(backend, "app", "maint"));
    }
  });
  int64_t pid = peer_->WorkerPid();
  auto r2 = mgr_->SyncConfig({Host(1, "shop", 8081), Host(2, "blog", 8082)}, perf, {});
  SetDeployStepHook(nullptr);
  ASSERT_TRUE(r2.ok()) << r2.status.error().message;
  EXPECT_NE(peer_->WorkerPid(), pid);
  EXPECT_EQ(state("app"), "MAINT");
}

// The server states asked for ahead of the deploy (while the apply gathers its hosts): a state
// set before they were asked for is in them, one set afterwards is asked for again.
TEST_F(Deploy, TheServerStatesAskedForAheadReachTheNewWorker) {
  store::PerfSettings perf;
  perf.ServerStatePersist = true;
  const std::string backend = BackendName("http", "shop");
  auto state = [&] {
    auto st = mgr_->GetBackendStatus();
    if (!st) return st.error().message;
    for (const auto& s : *st) {
      if (s.Proxy == backend && s.Server == "app") return s.Status;
    }
    return std::string("<none>");
  };
  std::vector<store::ProxyHost> hosts = {Host(1, "shop", 8081)};
  auto r = mgr_->SyncConfig(hosts, perf, {});
  ASSERT_TRUE(r.ok()) << r.status.error().message;
  for (bool set_first : {true, false}) {
    SCOPED_TRACE(set_first ? "set before" : "set after");
    ASSERT_TRUE(mgr_->SetServerState(backend, "app", "ready"));
    ASSERT_NE(state(), "MAINT");
    if (set_first) {
      ASSERT_TRUE(mgr_->SetServerState(backend, "app", "maint"));
    }
    mgr_->StartStateDump();
    if (!set_first) {
      ASSERT_TRUE(mgr_->SetServerState(backend, "app", "maint"));
    }
    int64_t pid = peer_->WorkerPid();
    hosts.push_back(
        Host(static_cast<int64_t>(hosts.size()) + 1, "site" + std::to_string(hosts.size()), 8081));
    auto r2 = mgr_->SyncConfig(hosts, perf, {});
    ASSERT_TRUE(r2.ok()) << r2.status.error().message;
    EXPECT_NE(peer_->WorkerPid(), pid);
    EXPECT_EQ(state(), "MAINT");
  }
}

// The configuration carries the administration host's hop secret: the file, its staged copy,
// the backup and the archive are HAProxy's group's to read and nobody else's, whatever the
// umask, also where a world-readable file of an older deploy is left in their place.
TEST_F(Deploy, TheFilesCarryingTheHopSecretAreReadOnlyByHAProxysGroup) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  auto admin = Host(1, "admin", 8081);
  admin.HopSecret = secret;
  struct group* g = ::getgrnam("haproxy");  // a host without the group keeps the writer's
  const gid_t want_gid = g ? g->gr_gid : ::getegid();
  auto perms = [&](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::string("missing");
    return fmt::format("{:o} gid {}", st.st_mode & 07777, st.st_gid);
  };
  const std::string want = fmt::format("640 gid {}", want_gid);
  for (const auto& left : {paths_.haproxy_cfg + ".new", paths_.haproxy_cfg + ".bak"}) {
    testutil::WriteFile(left, "left by an older deploy\n");
    ASSERT_EQ(::chmod(left.c_str(), 0644), 0);
  }
  const mode_t umask_before = ::umask(0);
  std::string staged;
  SetDeployStepHook([&](std::string_view at) {
    if (at == "lists-written") staged = perms(paths_.haproxy_cfg + ".new");
  });
  auto r = Sync({admin});
  admin.Backends[0].Port = 10;  // the backup of the second deploy carries the secret
  auto r2 = Sync({admin});
  SetDeployStepHook(nullptr);
  ::umask(umask_before);
  ASSERT_TRUE(r.ok()) << r.status.error().message;
  ASSERT_TRUE(r2.ok()) << r2.status.error().message;
  mgr_->Settle();

  EXPECT_EQ(staged, want);
  ASSERT_NE(testutil::ReadFile(paths_.haproxy_cfg).find(secret), std::string::npos);
  ASSERT_NE(testutil::ReadFile(paths_.haproxy_cfg + ".bak").find(secret), std::string::npos);
  EXPECT_EQ(perms(paths_.haproxy_cfg), want);
  EXPECT_EQ(perms(paths_.haproxy_cfg + ".bak"), want);
  // One archive copy per deploy, named by the second: two deploys within one second share one.
  auto archive = Archive(paths_.haproxy_cfg);
  ASSERT_FALSE(archive.empty());
  for (const auto& a : archive) EXPECT_EQ(perms(a), want) << a;
}

TEST_F(Deploy, AConfigurationHAProxyRefusesChangesNoFile) {
  auto r = Sync({Host(1, "shop", 8081)});
  ASSERT_TRUE(r.ok()) << r.status.error().message;
  Layout l = CurrentLayout();
  // The operator's part of the file now holds something HAProxy refuses.
  std::string broken = testutil::ReadFile(paths_.haproxy_cfg);
  broken.insert(broken.find("defaults"), "    no-such-keyword 1\n\n");
  testutil::WriteFile(paths_.haproxy_cfg, broken);
  mgr_->Settle();
  std::string bak = testutil::ReadFile(paths_.haproxy_cfg + ".bak");
  std::string crt = testutil::ReadFile(l.crt_list);
  auto archive = Archive(paths_.haproxy_cfg);
  int64_t pid = peer_->WorkerPid();

  auto bad = Sync({Host(1, "shop", 8081), Host(2, "blog", 8082)});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.status.error().message.starts_with("config validation failed: "))
      << bad.status.error().message;
  EXPECT_NE(bad.status.error().message.find("no-such-keyword"), std::string::npos);
  EXPECT_EQ(testutil::ReadFile(paths_.haproxy_cfg), broken);
  EXPECT_EQ(testutil::ReadFile(paths_.haproxy_cfg + ".bak"), bak);
  EXPECT_EQ(testutil::ReadFile(l.crt_list), crt);
  EXPECT_EQ(Archive(paths_.haproxy_cfg), archive);
  EXPECT_FALSE(fs::exists(paths_.haproxy_cfg + ".new"));
  EXPECT_FALSE(fs::exists(l.crt_list + ".new"));
  EXPECT_EQ(peer_->WorkerPid(), pid);
  // No kept copies are left behind.
  for (const auto& e : fs::directory_iterator(paths_.haproxy_dir)) {
    EXPECT_FALSE(e.path().string().ends_with(".keep")) << e.path();
  }
}

// What an apply would get wrong in the operator's file or take from a row the form never
// checked stops the deploy before anything is written: a begin marker without its end (the
// next apply would delete the operator's lines up to the new block's end), a second managed
// block, a host name with a line break that writes directives of its own. The running worker
// keeps serving; no file changes.
TEST_F(Deploy, UnpairedMarkersAndUncheckedRowsWriteNothing) {
  auto r = Sync({Host(1, "shop", 8081)});
  ASSERT_TRUE(r.ok()) << r.status.error().message;
  mgr_->Settle();
  Layout l = CurrentLayout();
  const std::string deployed = testutil::ReadFile(paths_.haproxy_cfg);
  const std::string own = "frontend operator_own\n    bind 127.0.0.1:9445\n    mode http\n\n";
  auto evil = Host(2, "evil", 8082);
  evil.Hostnames = {"evil.test\n    stats socket 127.0.0.1:9999 level admin"};
  struct Case {
    std::string name;
    std::string file;
    std::vector<store::ProxyHost> hosts;
    std::string want;
  } cases[] = {
      {"stray begin",
       own + "# BEGIN DODI-VE-MANAGED\n" + own + deployed,
       {Host(1, "shop", 8081)},
       "render config: haproxy.cfg, Zeile 5: „# BEGIN DODI-VE-MANAGED“ ohne folgendes „# END "
       "DODI-VE-MANAGED“"},
      {"begin without end at the end",
       deployed + "\n# BEGIN DODI-VE-MANAGED\n" + own,
       {Host(1, "shop", 8081)},
       "render config: haproxy.cfg, Zeile "},
      {"second block",
       deployed + "\n# BEGIN DODI-VE-MANAGED\n# END DODI-VE-MANAGED\n",
       {Host(1, "shop", 8081)},
       "render config: haproxy.cfg, Zeile "},
      {"host name with a line break",
       deployed,
       {Host(1, "shop", 8081), evil},
       "render config: Proxy-Host \"evil\" (ID 2): Ungültiger Hostname \"evil.test\\n    stats "
       "socket 127.0.0.1:9999 level admin\""},
  };
  for (const auto& c : cases) {
    testutil::WriteFile(paths_.haproxy_cfg, c.file);
    std::string bak = testutil::ReadFile(paths_.haproxy_cfg + ".bak");
    std::string crt = testutil::ReadFile(l.crt_list);
    auto archive = Archive(paths_.haproxy_cfg);
    int64_t pid = peer_->WorkerPid();
    auto bad = Sync(c.hosts);
    ASSERT_FALSE(bad.ok()) << c.name;
    EXPECT_TRUE(bad.status.error().message.starts_with(c.want))
        << c.name << ": " << bad.status.error().message;
    EXPECT_EQ(testutil::ReadFile(paths_.haproxy_cfg), c.file) << c.name;
    EXPECT_EQ(testutil::ReadFile(paths_.haproxy_cfg + ".bak"), bak) << c.name;
    EXPECT_EQ(testutil::ReadFile(l.crt_list), crt) << c.name;
    EXPECT_EQ(Archive(paths_.haproxy_cfg), archive) << c.name;
    EXPECT_FALSE(fs::exists(paths_.haproxy_cfg + ".new")) << c.name;
    EXPECT_EQ(peer_->WorkerPid(), pid) << c.name;
  }
  // The admin socket the host name asked for was never opened.
  EXPECT_EQ(testutil::ReadFile(paths_.haproxy_cfg).find("9999"), std::string::npos);
}

// Whether the process holds `file` open (any of its descriptors names it).
bool HoldsOpen(pid_t pid, const std::string& file) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec).string() == file) return true;
  }
  return false;
}

// A reload made elsewhere (kill -USR2 to the master) at every moment of a deploy, before the
// new configuration is in place too: the deploy answers only once a worker serves what it
// deployed, so the port of the host it adds answers through HAProxy right after the answer.
// The master loads many hosts here, so that a load begun before the new file was in place
// still runs when the deploy asks the master.
TEST_F(Deploy, AnOutsideReloadRacingADeployIsNeverTakenForItsOwn) {
  mgr_->SetReloadTiming({60s, 500ms, 20, 1ms});
  std::vector<store::ProxyHost> hosts;
  for (int k = 0; k < 400; ++k) hosts.push_back(Host(100 + k, fmt::format("b{}", k), 8081));
  auto r = Sync(hosts);
  ASSERT_TRUE(r.ok()) << r.status.error().message;
  const pid_t master = peer_->MasterPid();

  struct Case {
    std::string when;
    const char* step;                 // the outside signal at this step of the deploy, or
    std::chrono::milliseconds delay;  // this long after the deploy began
  };
  std::vector<Case> cases = {
      {"master reads the old file at the check", "checked", 0ms},
      {"at the new file", "config-promoted", 0ms},
      {"beside the deploy's signal", "reload-signalled", 0ms},
  };
  for (int ms : {0, 20, 50, 80, 120, 160, 200, 300, 400})
    cases.push_back(
        {fmt::format("{} ms into the save", ms), nullptr, std::chrono::milliseconds(ms)});

  constexpr int kTries = 3;
  int id = 1000;
  int port = 8100;
  std::string table;
  int misses = 0;
  for (const Case& c : cases) {
    int missed = 0;
    for (int t = 0; t < kTries; ++t, ++id, ++port) {
      hosts.push_back(Host(id, fmt::format("n{}", id), port));
      std::jthread outside;
      if (c.step) {
        SetDeployStepHook([&, step = std::string(c.step)](std::string_view at) {
          if (at != step) return;
          ::kill(master, SIGUSR2);
          if (step != "checked") return;
          // Until the master's load has the file in place before the deploy's open: that load
          // reads the previous configuration.
          auto until = std::chrono::steady_clock::now() + 5s;
          while (!HoldsOpen(master, paths_.haproxy_cfg) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        });
      } else {
        outside = std::jthread([&, delay = c.delay] {
          std::this_thread::sleep_for(delay);
          ::kill(master, SIGUSR2);
        });
      }
      auto saved = Sync(hosts);
      SetDeployStepHook(nullptr);
      if (outside.joinable()) outside.join();
      ASSERT_TRUE(saved.ok()) << c.when << ": " << saved.status.error().message;
      // Right after the answer, without waiting: HAProxy's 503 (the server does not answer).
      int status = testutil::HttpStatus(port);
      if (status != 503) {
        ++missed;
        ADD_FAILURE() << c.when << ": port " << port << " answered " << status;
      }
    }
    misses += missed;
    table += fmt::format("  {:<40} {} of {} missed\n", c.when, missed, kTries);
  }
  EXPECT_EQ(misses, 0) << table;
  std::cout << table;
}

// The plain reload (renewed certificates, the threat lists) holds to the same: a reload made
// elsewhere that began before the files changed, still loading when the reload is asked for, is
// not taken for it. Here the configuration itself changes beside the manager.
TEST_F(Deploy, APlainReloadAfterAnOutsideOneLoadsTheFilesInPlace) {
  mgr_->SetReloadTiming({60s, 500ms, 20, 1ms});
  std::vector<store::ProxyHost> hosts;
  for (int k = 0; k < 400; ++k) hosts.push_back(Host(100 + k, fmt::format("b{}", k), 8081));
  auto r = Sync(hosts);
  ASSERT_TRUE(r.ok()) << r.status.error().message;
  const pid_t master = peer_->MasterPid();
  for (int port = 8200; port < 8205; ++port) {
    SCOPED_TRACE(port);
    hosts.push_back(Host(port, fmt::format("p{}", port), port));
    auto text = mgr_->GenerateConfig(hosts, store::PerfSettings{});
    ASSERT_TRUE(text) << text.error().message;
    testutil::WriteFile(paths_.haproxy_cfg + ".next", *text);
    ::kill(master, SIGUSR2);
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!HoldsOpen(master, paths_.haproxy_cfg) && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    ASSERT_EQ(::rename((paths_.haproxy_cfg + ".next").c_str(), paths_.haproxy_cfg.c_str()), 0);
    auto st = mgr_->Reload();
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(testutil::HttpStatus(port), 503);
  }
}

TEST_F(Deploy, AReloadThatFailsIsRolledBackAndTheOldConfigurationServes) {
  auto r = Sync({Host(1, "shop", 8081)});
  ASSERT_TRUE(r.ok()) << r.status.error().message;
  std::string good = testutil::ReadFile(paths_.haproxy_cfg);
  Layout l = CurrentLayout();
  std::string crt = testutil::ReadFile(l.crt_list);
  struct stat before {};
  ::stat(paths_.haproxy_cfg.c_str(), &before);
  // The check and the bind check pass, but another program takes the port before the reload:
  // the new worker cannot bind it.
  testutil::PortBlocker blocker(8082, false);
  TakeAfterTheBindCheck(blocker);
  int hooks = 0;
  mgr_->SetReloadHook([&] { hooks++; });

  auto bad = Sync({Host(1, "shop", 8081), Host(2, "blog", 8082)});
  SetDeployStepHook(nullptr);
  ASSERT_TRUE(blocker.ok());
  ASSERT_FALSE(bad.ok());
  const std::string& msg = bad.status.error().message;
  EXPECT_TRUE(msg.starts_with("haproxy reload: ")) << msg;
  // The master CLI told the refused load; no waiting for the time-out.
  EXPECT_NE(msg.find("HAProxy konnte die neue Konfiguration nicht laden"), std::string::npos)
      << msg;
  EXPECT_NE(msg.find("; die bisherige Konfiguration wurde zurückgeschrieben und neu geladen"),
            std::string::npos)
      << msg;
  // The previous file itself is back (renamed, not rewritten).
  EXPECT_EQ(testutil::ReadFile(paths_.haproxy_cfg), good);
  struct stat after {};
  ::stat(paths_.haproxy_cfg.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(testutil::ReadFile(l.crt_list), crt);
  // The archive and the backup hold the configuration before the failed deploy.
  EXPECT_EQ(testutil::ReadFile(paths_.haproxy_cfg + ".bak"), good);
  // HAProxy serves the old configuration from a worker that the restore reload started, and
  // that worker got its bans back through the hook.
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(testutil::HttpStatus(8081), 503);
  EXPECT_EQ(testutil::HttpStatus(8082), 0);
}

// After a refused reload the replaced files cannot be put back (something took their names):
// each failure is logged as an error that says what is in place, the answer does not claim the
// previous configuration is back, and HAProxy is not asked to load the rejected one again.
TEST_F(Deploy, FilesThatCannotBePutBackAfterARefusedReloadAreErrors) {
  auto r = Sync({Host(1, "shop", 8081)});
  ASSERT_TRUE(r.ok()) << r.status.error().message;
  const std::string good = testutil::ReadFile(paths_.haproxy_cfg);
  const Layout l = CurrentLayout();
  // A list other than the one the deploy writes: the deploy replaces it.
  testutil::WriteFile(l.crt_list, "# vorher\n");
  testutil::PortBlocker blocker(8082, false);
  SetDeployStepHook([&](std::string_view at) {
    if (at == "checked") blocker.Take();
    if (at != "reload-failed") return;
    for (const std::string& p : {l.crt_list, paths_.haproxy_cfg}) {
      fs::remove(p);
      fs::create_directories(p + "/held");
    }
  });
  log::Capture cap;
  auto bad = Sync({Host(1, "shop", 8081), Host(2, "blog", 8082)});
  SetDeployStepHook(nullptr);
  ASSERT_TRUE(blocker.ok());
  ASSERT_FALSE(bad.ok());
  const std::string& msg = bad.status.error().message;
  const std::string& cfg = paths_.haproxy_cfg;
  EXPECT_NE(msg.find("; die bisherige Konfiguration ließ sich nicht zurückschreiben: " + cfg +
                     " enthält die abgelehnte, die bisherige liegt in " + cfg + ".bak"),
            std::string::npos)
      << msg;
  EXPECT_EQ(msg.find("zurückgeschrieben und"), std::string::npos) << msg;
  const std::string log = cap.Text();
  EXPECT_NE(log.find("ERROR: crt-list rollback failed: restore " + l.crt_list + ": rename "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(".keep: Is a directory"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR: writing the previous configuration back failed: restore " + cfg +
                     ": rename "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(".keep: Is a directory — " + cfg +
                     " now holds a configuration HAProxy rejected; the previous one is in " + cfg +
                     ".bak"),
            std::string::npos)
      << log;
  EXPECT_EQ(testutil::ReadFile(cfg + ".bak"), good);
  // The worker of the last good deploy serves on.
  EXPECT_EQ(testutil::HttpStatus(8081), 503);
}

// A new listen address that cannot be bound (another program holds the port, or the address
// belongs to no interface here) is refused before the reload: HAProxy is not signalled, every
// file is back, and the old worker serves on.
TEST_F(Deploy, ANewListenAddressThatCannotBeBoundIsRefusedWithoutAReload) {
  auto r = Sync({Host(1, "shop", 8081)});
  ASSERT_TRUE(r.ok()) << r.status.error().message;
  const std::string good = testutil::ReadFile(paths_.haproxy_cfg);
  Layout l = CurrentLayout();
  const std::string crt = testutil::ReadFile(l.crt_list);
  testutil::PortBlocker blocker(8082);
  ASSERT_TRUE(blocker.ok());
  auto elsewhere = Host(3, "far", 8083);
  elsewhere.ListenAddress = "192.0.2.7";  // documentation range: on no interface here

  struct Case {
    store::ProxyHost host;
    const char* says;
  };
  for (const Case& c : std::vector<Case>{
           {Host(2, "blog", 8082), "127.0.0.1:8082 nicht belegen: die Adresse ist von einem"},
           {elsewhere, "192.0.2.7:8083 nicht belegen: die Adresse gehört nicht"}}) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> steps;
    SetDeployStepHook([&](std::string_view at) { steps.emplace_back(at); });
    auto bad = Sync({Host(1, "shop", 8081), c.host});
    SetDeployStepHook(nullptr);
    ASSERT_FALSE(bad.ok());
    const std::string& msg = bad.status.error().message;
    // The road of a refused reload, so the page shows the same German text.
    EXPECT_TRUE(msg.starts_with("haproxy reload: HAProxy kann ")) << msg;
    EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
    EXPECT_EQ(std::find(steps.begin(), steps.end(), "reload-signalled"), steps.end());
    EXPECT_EQ(std::find(steps.begin(), steps.end(), "checked"), steps.end());
    EXPECT_EQ(testutil::ReadFile(paths_.haproxy_cfg), good);
    EXPECT_EQ(testutil::ReadFile(l.crt_list), crt);
    EXPECT_FALSE(fs::exists(paths_.haproxy_cfg + ".new"));
    EXPECT_FALSE(fs::exists(mgr_->DeployMarker()));
    EXPECT_EQ(testutil::HttpStatus(8081), 503);
  }
  // A port the running HAProxy already binds is not test-bound: moving a host within it works.
  auto moved = Host(1, "shop", 8081);
  moved.Hostnames = {"shop.test", "www.shop.test"};
  auto ok = Sync({moved});
  EXPECT_TRUE(ok.ok()) << ok.status.error().message;
}

// Without the master CLI (not configured, or not reachable) a refused load is still found by
// the new worker that never answers, and rolled back the same way.
TEST_F(Deploy, WithoutTheMasterCLIARefusedReloadIsRolledBackAfterTheTimeOut) {
  auto r = Sync({Host(1, "shop", 8081)});
  ASSERT_TRUE(r.ok()) << r.status.error().message;
  std::string good = testutil::ReadFile(paths_.haproxy_cfg);
  paths::Paths no_cli = paths_;
  no_cli.haproxy_master_socket = (tmp_ / "no-master.sock");
  paths::Set(no_cli);
  // Well beyond HAProxy's own bind retries (2 s), which a loaded machine stretches, and no
  // repeated signal: the restore reload must find the master done with the refused load.
  mgr_->SetReloadTiming({10s, 3s, 0, 5ms});
  testutil::PortBlocker blocker(8082, false);
  TakeAfterTheBindCheck(blocker);

  auto bad = Sync({Host(1, "shop", 8081), Host(2, "blog", 8082)});
  SetDeployStepHook(nullptr);
  ASSERT_TRUE(blocker.ok());
  ASSERT_FALSE(bad.ok());
  const std::string& msg = bad.status.error().message;
  EXPECT_TRUE(msg.starts_with("haproxy reload: HAProxy behielt ")) << msg;
  EXPECT_NE(msg.find("seinen bisherigen Worker"), std::string::npos) << msg;
  EXPECT_NE(msg.find("zurückgeschrieben und neu geladen"), std::string::npos) << msg;
  EXPECT_EQ(testutil::ReadFile(paths_.haproxy_cfg), good);
  EXPECT_EQ(testutil::HttpStatus(8081), 503);
  EXPECT_EQ(testutil::HttpStatus(8082), 0);
}

// Without the master pid file the master CLI's "reload" reloads; without the CLI as well,
// the pid in Debian's pid file; without any of them the reload fails and says where it looked.
TEST_F(Deploy, WithoutThePidFileTheMasterCLIOrDebiansPidFileReloads) {
  std::error_code ec;
  fs::remove(paths_.haproxy_master_pid, ec);
  int64_t pid0 = peer_->WorkerPid();
  auto st = mgr_->Reload();
  ASSERT_TRUE(st) << st.error().message << "\n" << peer_->Log();
  int64_t pid1 = peer_->WorkerPid();
  EXPECT_NE(pid1, pid0);

  fs::remove(paths_.haproxy_master_pid, ec);
  paths::Paths no_cli = paths_;
  no_cli.haproxy_master_socket = (tmp_ / "no-master.sock");
  paths::Set(no_cli);
  testutil::WriteFile(paths_.haproxy_debian_pid, std::to_string(peer_->MasterPid()) + "\n");
  st = mgr_->Reload();
  ASSERT_TRUE(st) << st.error().message << "\n" << peer_->Log();
  int64_t pid2 = peer_->WorkerPid();
  EXPECT_NE(pid2, pid1);

  fs::remove(paths_.haproxy_master_pid, ec);
  fs::remove(paths_.haproxy_debian_pid, ec);
  st = mgr_->Reload();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNotSignalled)) << st.error().message;
  EXPECT_NE(st.error().message.find("den Master-Socket " + no_cli.haproxy_master_socket +
                                    " gibt es nicht"),
            std::string::npos)
      << st.error().message;
  EXPECT_NE(st.error().message.find(paths_.haproxy_debian_pid), std::string::npos);
  EXPECT_EQ(peer_->WorkerPid(), pid2);
}

// A pid file names a pid, not this HAProxy: a stale one can name whatever took the pid over, and
// another HAProxy on the machine runs the same binary. While no master CLI answers, the reload
// signal goes only to a process that runs HAProxy on this configuration; any other is left
// alone, and the refusal says in German what the file names while HAProxy runs on. A file that
// cannot be used (a fifo, a link) is passed over, named in the log, to the next one.
TEST_F(Deploy, AReloadNeverSignalsAProcessThatIsNotThisHAProxy) {
  pid_t sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The child runs sleep once its exe is no longer this test program.
  const std::string exe = "/proc/" + std::to_string(sleeper) + "/exe";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string sleep_exe;
  for (int i = 0; i < 2000 && (sleep_exe.empty() || sleep_exe == self); ++i) {
    std::error_code ec;
    sleep_exe = fs::read_symlink(exe, ec).string();
    if (sleep_exe.empty() || sleep_exe == self) std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(sleep_exe, self);
  auto alive = [&] {
    int status = 0;
    return ::waitpid(sleeper, &status, WNOHANG) == 0;
  };
  // A second HAProxy on a configuration of its own.
  const std::string od = tmp_ / "other-haproxy";
  fs::create_directories(od);
  testutil::WriteFile(od + "/haproxy.cfg", testutil::MinimalHAProxyConfig(od + "/stats.sock"));
  testutil::HAProxyPeer second(od + "/haproxy.cfg", od + "/haproxy.pid", od + "/stats.sock", od);
  ASSERT_TRUE(second.Start()) << second.Log();

  int64_t worker = peer_->WorkerPid();
  paths::Paths no_cli = paths_;
  no_cli.haproxy_master_socket = (tmp_ / "no-master.sock");
  paths::Set(no_cli);
  std::error_code ec;
  struct Road {
    const char* name;
    std::string file;  // the pid file that names it
    int pid;
    std::string is;  // what the refusal says of it
  } roads[] = {
      {"a sleep in the master pid file", paths_.haproxy_master_pid, sleeper,
       "der " + sleep_exe + " ausführt, nicht HAProxy"},
      {"a sleep in Debian's pid file", paths_.haproxy_debian_pid, sleeper,
       "der " + sleep_exe + " ausführt, nicht HAProxy"},
      {"another HAProxy in the master pid file", paths_.haproxy_master_pid, second.MasterPid(),
       "ein HAProxy mit der Konfiguration " + od + "/haproxy.cfg statt " + paths_.haproxy_cfg},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    fs::remove(paths_.haproxy_master_pid, ec);
    fs::remove(paths_.haproxy_debian_pid, ec);
    testutil::WriteFile(road.file, std::to_string(road.pid) + "\n");
    auto st = doReload();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrNotSignalled)) << st.error().message;
    EXPECT_EQ(st.error().message,
              "HAProxy läuft, aber keine Quelle nennt seinen Master-Prozess: die Pid-Datei " +
                  road.file + " nennt den Prozess " + std::to_string(road.pid) + ", " + road.is +
                  "; es wurde kein Signal gesendet");
    EXPECT_TRUE(alive());
  }
  // A master socket that answers as something else gets no reload request: the reload says
  // so at once instead of waiting for a worker that never comes.
  fs::remove(paths_.haproxy_master_pid, ec);
  fs::remove(paths_.haproxy_debian_pid, ec);
  paths::Paths other = paths_;
  other.haproxy_master_socket = (tmp_ / "other.sock");
  paths::Set(other);
  {
    testutil::FakeSocket imposter(other.haproxy_master_socket, [](int fd, int) {
      const std::string a = "HTTP/1.1 400 Bad Request\r\n\r\n";
      (void)::write(fd, a.data(), a.size());
    });
    auto st = doReload();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrNotSignalled)) << st.error().message;
    EXPECT_NE(st.error().message.find("der Master-Socket " + other.haproxy_master_socket +
                                      " antwortet nicht als HAProxys Master "
                                      "(\"HTTP/1.1 400 Bad Request\")"),
              std::string::npos)
        << st.error().message;
  }
  paths::Set(no_cli);
  EXPECT_EQ(peer_->WorkerPid(), worker);
  EXPECT_EQ(second.MasterReloads(), 0) << "the other HAProxy was left alone";

  // The real master named in Debian's file is signalled, past a master pid file that cannot be
  // used, which the log names.
  struct Unusable {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* why;
  } unusable[] = {
      {"a fifo", [](const std::string& f) { ::mkfifo(f.c_str(), 0644); },
       "ist keine gewöhnliche Datei"},
      {"a link", [&](const std::string& f) { fs::create_symlink(paths_.haproxy_debian_pid, f); },
       "ist ein symbolischer Link"},
  };
  testutil::WriteFile(paths_.haproxy_debian_pid, std::to_string(peer_->MasterPid()) + "\n");
  for (const auto& u : unusable) {
    SCOPED_TRACE(u.name);
    fs::remove(paths_.haproxy_master_pid, ec);
    u.make(paths_.haproxy_master_pid);
    log::Capture cap;
    auto st = mgr_->Reload();
    EXPECT_TRUE(st) << st.error().message << "\n" << peer_->Log();
    EXPECT_NE(peer_->WorkerPid(), worker);
    worker = peer_->WorkerPid();
    EXPECT_TRUE(cap.Contains("pid file " + paths_.haproxy_master_pid +
                             " passed over: die Pid-Datei " + paths_.haproxy_master_pid + " " +
                             u.why))
        << cap.Text();
  }
  EXPECT_TRUE(alive());
  EXPECT_EQ(second.MasterReloads(), 0);
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

// The value of `key` in the Environment= lines of a unit file ("KEY=value" words in quotes).
std::string UnitEnvironment(const std::string& unit, const std::string& key) {
  std::istringstream in(testutil::ReadFile(unit));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Environment=")) continue;
    const std::string want = "\"" + key + "=";
    size_t at = line.find(want);
    if (at == std::string::npos) continue;
    at += want.size();
    return line.substr(at, line.find('"', at) - at);
  }
  return "";
}

// HAProxy run as the account's drop-in runs it (as the user haproxy, its pid file and master
// socket in /run/haproxy with the drop-in's own options) is reached by the service as an account
// of its own in the group haproxy: its master CLI answers there, and a reload is asked there and
// confirmed by it. Without the drop-in's socket mode (HAProxy's default, for its own user alone)
// the account's asks are refused.
TEST(DropIn, TheMasterSocketIsReachedByTheGroupHAProxy) {
  passwd* hp = ::getpwnam("haproxy");
  ASSERT_NE(hp, nullptr) << "the user haproxy of Debian's package";
  const uid_t huid = hp->pw_uid;
  const gid_t hgid = hp->pw_gid;
  const std::string dropin =
      testutil::SourceDir() + "/packaging/systemd/haproxy.service.d/dodi-ve-account.conf";
  const std::string extra = UnitEnvironment(dropin, "EXTRAOPTS");
  const std::string pidfile = UnitEnvironment(dropin, "PIDFILE");
  ASSERT_TRUE(extra.starts_with("-S /run/haproxy/")) << extra;
  ASSERT_TRUE(pidfile.starts_with("/run/haproxy/")) << pidfile;

  struct Case {
    const char* name;
    std::string options;  // what follows -S, with /run/haproxy as in the unit
    bool reached;
  } cases[] = {
      {"as the drop-in starts it", extra.substr(3), true},
      {"HAProxy's default mode", extra.substr(3, extra.find(',') - 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    fs::permissions(tmp.path(), fs::perms(0755));
    paths::Paths p = paths::Paths::UnderRoot(tmp.str());
    testutil::WriteHAProxyBase(p);
    fs::permissions(p.haproxy_cfg, fs::perms(0644));
    // Debian's tmpfiles.d makes /run/haproxy the user haproxy's.
    ASSERT_EQ(::chown(p.haproxy_run_dir.c_str(), huid, hgid), 0);
    auto local = [&](const std::string& unit_path) {
      return p.haproxy_run_dir + unit_path.substr(std::string("/run/haproxy").size());
    };
    const std::string master = local(c.options);
    ASSERT_EQ(master.substr(0, master.find(',')), p.haproxy_dropin_master_socket);
    ASSERT_EQ(local(pidfile), p.haproxy_dropin_pid);
    paths::Set(p);
    testutil::HAProxyPeer peer(p.haproxy_cfg, p.haproxy_dropin_pid, p.haproxy_socket, tmp.str(),
                               master);
    peer.SetUser(huid, hgid);
    ASSERT_TRUE(peer.Start()) << peer.Log();
    const int master_pid = peer.MasterPid();
    // The master re-executes itself once it has started: its CLI answers (root's ask) again.
    for (const auto until = std::chrono::steady_clock::now() + 120s; !AskMasterCLIs({});)
      ASSERT_LT(std::chrono::steady_clock::now(), until) << peer.Log();

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The service's account: a user of its own with the group haproxy among its groups.
      const gid_t groups[] = {hgid};
      if (::setgroups(1, groups) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(10);
      SocketTimeouts t;
      t.oneshot = std::chrono::seconds(10);
      auto m = AskMasterCLIs(t);
      if (!m) ::_exit(20);
      if (m->status.Pid != master_pid || m->uid != huid) ::_exit(11);
      Manager mgr(p.haproxy_cfg, p.haproxy_socket);
      mgr.SetReloadTiming({90s, 2s, 2, 50ms});
      if (mgr.MissingMasterCLI()) ::_exit(12);
      if (auto st = mgr.Reload(); !st) ::_exit(13);
      auto after = AskMasterCLIs(t);
      if (!after || after->status.Reloads != m->status.Reloads + 1) ::_exit(14);
      ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    auto reloads = [] {
      SocketTimeouts t;
      t.oneshot = std::chrono::seconds(10);
      auto m = AskMasterCLIs(t);
      return m ? m->status.Reloads : -1;
    };
    if (c.reached) {
      EXPECT_EQ(WEXITSTATUS(status), 0)
          << "10: no account, 20: master CLI not reached, 11: another master or user, 12: "
             "master CLI missed, 13: reload failed, 14: reload not counted\n"
          << peer.Log();
      EXPECT_EQ(reloads(), 1);
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 20) << peer.Log();
      EXPECT_EQ(reloads(), 0);
    }
    peer.Stop();
    paths::Set(paths::Paths{});
  }
}

// HAProxy's master ended in the middle of a deploy, right after the reload signal, on each
// layout: the wait for the new worker and the rollback's reload end as soon as the master has
// ended (a zombie counts), not after the reload time-out, and the previous files are back.
TEST_F(Deploy, AMasterKilledDuringTheReloadEndsTheDeployAtOnce) {
  constexpr auto kTimeout = 90s;
  mgr_->SetReloadTiming({kTimeout, 2s, 2, 50ms});
  struct Layout {
    const char* name;
    std::string pidfile;
    std::string master;  // the master CLI socket
    bool reaped;
  } layouts[] = {
      {"run.sh's pid file", paths_.haproxy_master_pid, paths_.haproxy_master_socket, true},
      {"Debian's pid file, a zombie", paths_.haproxy_debian_pid, paths_.haproxy_master_socket,
       false},
      {"the drop-in's pid file and master CLI", paths_.haproxy_dropin_pid,
       paths_.haproxy_run_dir + "/master.sock", true},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    peer_->Stop();
    for (const std::string& f : {paths_.haproxy_master_pid, paths_.haproxy_debian_pid,
                                 paths_.haproxy_dropin_pid, paths_.haproxy_master_socket})
      fs::remove(f);
    peer_.emplace(paths_.haproxy_cfg, l.pidfile, paths_.haproxy_socket, tmp_.str(), l.master);
    ASSERT_TRUE(peer_->Start()) << peer_->Log();
    auto r = Sync({Host(1, "shop", 8081)});
    ASSERT_TRUE(r.ok()) << r.status.error().message;
    const std::string good = testutil::ReadFile(paths_.haproxy_cfg);
    SetDeployStepHook([&](std::string_view at) {
      if (at != "reload-signalled") return;
      if (l.reaped) {
        peer_->Stop(SIGKILL);
      } else {
        peer_->StopUnreaped(SIGKILL);
      }
    });
    const auto started = std::chrono::steady_clock::now();
    auto bad = Sync({Host(1, "shop", 8081), Host(2, "blog", 8082)});
    const auto took = std::chrono::steady_clock::now() - started;
    SetDeployStepHook(nullptr);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.status.error().Is(kErrHAProxyDown)) << bad.status.error().message;
    EXPECT_NE(bad.status.error().message.find("ihr Neuladen schlug aber ebenfalls fehl: HAProxy "
                                              "läuft nicht: die Pid-Datei " +
                                              l.pidfile),
              std::string::npos)
        << bad.status.error().message;
    EXPECT_LT(took, kTimeout);
    EXPECT_EQ(testutil::ReadFile(paths_.haproxy_cfg), good);
  }
}

TEST_F(Deploy, TwentyFiveDeploysLeaveTheNewestTwentyArchiveFiles) {
  clock::FakeClock fake(clock::FromUTC(2026, 3, 1, 12, 0, 0));
  clock::ScopedClock scoped(fake);
  // Deploys follow each other closely here; a master that has just reloaded drops an early
  // signal, so repeat it sooner than in production.
  mgr_->SetReloadTiming({90s, 500ms, 10, 50ms});
  std::vector<store::ProxyHost> hosts;
  for (int i = 0; i < 25; ++i) {
    fake.Advance(std::chrono::minutes(1));
    auto h = Host(1, "shop", 8081);
    h.Description = std::to_string(i);
    h.Backends[0].Port = 9000 + i;  // each deploy differs from the one before
    auto r = Sync({h});
    ASSERT_TRUE(r.ok()) << i << ": " << r.status.error().message;
  }
  mgr_->Settle();  // the last deploy's archive entry is written after its answer
  auto archive = Archive(paths_.haproxy_cfg);
  ASSERT_EQ(archive.size(), 20u);
  // The newest 20 previous configurations: those of deploys 5 to 24 (the first archived the
  // base text, deploy i archives the text of deploy i-1).
  EXPECT_NE(testutil::ReadFile(archive.back()).find("127.0.0.1:9023"), std::string::npos);
  EXPECT_NE(testutil::ReadFile(archive.front()).find("127.0.0.1:9004"), std::string::npos);
}

// kill -9 at each step of a deploy, then the start-up recovery: the files are exactly those
// HAProxy was serving before, so a fresh HAProxy (a reboot) starts from them, and nothing of
// the interrupted deploy is left beside them.
TEST_F(Deploy, AKilledDeployIsUndoneAtTheNextStart) {
  mgr_->SetReloadTiming({30s, 1s, 1, 50ms});
  auto r = Sync({Host(1, "shop", 8081)});
  ASSERT_TRUE(r.ok()) << r.status.error().message;
  Layout l = CurrentLayout();
  const std::string good = testutil::ReadFile(paths_.haproxy_cfg);
  const std::string crt = testutil::ReadFile(l.crt_list);
  const std::string device_crt = testutil::ReadFile(l.crt_list_devicecerts);

  struct Case {
    const char* step;
    bool port_taken;  // the new configuration passes the check but cannot bind
  };
  for (const Case& c : std::vector<Case>{{"files-published", true},
                                         {"lists-written", true},
                                         {"lists-promoted", true},
                                         {"checked", true},
                                         {"config-promoted", true},
                                         {"reload-signalled", true},
                                         {"reload-failed", true},
                                         {"restored", true},
                                         {"reloaded", false}}) {
    SCOPED_TRACE(c.step);
    // Taken by the child after the bind check (kept by the parent's copy of the socket), so
    // that the deploy reaches the reload and the reload fails.
    std::optional<testutil::PortBlocker> blocker;
    if (c.port_taken) blocker.emplace(8082, false);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string step = c.step;
      testutil::PortBlocker* b = blocker ? &*blocker : nullptr;
      SetDeployStepHook([step, b](std::string_view at) {
        if (b && at == "checked" && !b->Take()) ::_exit(3);
        if (at == step) ::raise(SIGKILL);
      });
      (void)Sync({Host(1, "shop", 8081), Host(2, "blog", 8082)});
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the step was not reached";

    // The next start.
    ASSERT_TRUE(mgr_->RecoverInterruptedDeploy());
    EXPECT_EQ(testutil::ReadFile(paths_.haproxy_cfg), good);
    EXPECT_EQ(testutil::ReadFile(l.crt_list), crt);
    EXPECT_EQ(testutil::ReadFile(l.crt_list_devicecerts), device_crt);
    EXPECT_TRUE(mgr_->Validate());
    for (const auto& e : fs::directory_iterator(paths_.haproxy_dir)) {
      std::string name = e.path().filename().string();
      EXPECT_FALSE(name.ends_with(".new") || name.ends_with(".tmp") || name.ends_with(".keep") ||
                   name.ends_with(".deploying"))
          << name;
    }
    // A fresh HAProxy (a reboot) starts from what is left and serves the host of the last good
    // deploy. It also ends a reload the killed process may have left under way.
    blocker.reset();
    peer_.reset();
    peer_.emplace(paths_.haproxy_cfg, paths_.haproxy_master_pid, paths_.haproxy_socket, tmp_.str(),
                  paths_.haproxy_master_socket);
    ASSERT_TRUE(peer_->Start()) << peer_->Log();
    EXPECT_EQ(testutil::HttpStatus(8081), 503);
    EXPECT_EQ(testutil::HttpStatus(8082), 0);
  }
}

}  // namespace
}  // namespace dodive::haproxy
