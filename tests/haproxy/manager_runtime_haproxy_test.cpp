// Runtime enforcement and reloads of the Manager against a real HAProxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "haproxy/fake_socket.h"
#include "haproxy/runtime_fixture.h"
#include "log/log.h"

namespace dodive::haproxy {
namespace {

using namespace std::chrono_literals;

using ManagerRuntime = RuntimeFixture;

const BackendServerStatus* Find(const std::vector<BackendServerStatus>& v, const char* server) {
  for (const auto& s : v) {
    if (s.Server == server) return &s;
  }
  return nullptr;
}

TEST_F(ManagerRuntime, BansAndACLEntriesTakeEffectAtOnce) {
  EXPECT_EQ(testutil::HttpStatus(8080), 200);
  ASSERT_TRUE(mgr_->BanIP("127.0.0.1"));
  EXPECT_EQ(testutil::HttpStatus(8080), 403);
  ASSERT_TRUE(mgr_->UnbanIP("127.0.0.1"));
  EXPECT_EQ(testutil::HttpStatus(8080), 200);

  // A ban is one address; the CrowdSec file also takes prefixes.
  auto prefix = mgr_->BanIP("127.0.0.0/8");
  ASSERT_FALSE(prefix);
  EXPECT_EQ(prefix.error().message, "invalid acl value \"127.0.0.0/8\"");
  ASSERT_TRUE(mgr_->AddACLEntry(layout_.acl_crowdsec, "127.0.0.0/8"));
  EXPECT_EQ(testutil::HttpStatus(8080), 403);
  // The whitelist exempts from the deny rule.
  ASSERT_TRUE(mgr_->AddACLEntry(layout_.acl_whitelist, "127.0.0.1"));
  EXPECT_EQ(testutil::HttpStatus(8080), 200);
  ASSERT_TRUE(mgr_->DelACLEntry(layout_.acl_whitelist, "127.0.0.1"));
  ASSERT_TRUE(mgr_->DelACLEntry(layout_.acl_crowdsec, "127.0.0.0/8"));
  EXPECT_EQ(testutil::HttpStatus(8080), 200);

  // A file the running configuration does not use: HAProxy's own refusal comes back.
  auto unknown = mgr_->AddACLEntry(tmp_ / "other.acl", "192.0.2.1");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("Unknown ACL identifier"), std::string::npos)
      << unknown.error().message;
}

TEST_F(ManagerRuntime, ServerStateWeightAndStatistics) {
  ASSERT_TRUE(mgr_->SetServerState("be_http_shop", "web2", "maint"));
  auto st = mgr_->GetBackendStatus();
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_NE(Find(*st, "web2"), nullptr);
  EXPECT_EQ(Find(*st, "web2")->Status, "MAINT");
  EXPECT_NE(Find(*st, "web1")->Status, "MAINT");
  ASSERT_TRUE(mgr_->SetServerState("be_http_shop", "web2", "ready"));
  EXPECT_NE(Find(*mgr_->GetBackendStatus(), "web2")->Status, "MAINT");

  auto bad = mgr_->SetServerState("be_http_shop", "web2", "disabled");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "invalid server state \"disabled\" (allowed: ready, drain, maint)");
  EXPECT_FALSE(mgr_->SetServerWeight("be_http_shop", "web1", 257));
  EXPECT_TRUE(mgr_->SetServerWeight("be_http_shop", "web1", 256));
  EXPECT_TRUE(mgr_->SetServerWeight("be_http_shop", "web1", 0));
  auto nosuch = mgr_->SetServerState("be_http_shop", "web9", "maint");
  ASSERT_FALSE(nosuch);
  EXPECT_EQ(nosuch.error().message, "No such server.");

  auto info = mgr_->GetInfo();
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->Pid, peer_->WorkerPid());
  ASSERT_TRUE(mgr_->GetStats());
  ASSERT_TRUE(mgr_->GetSessions());
}

// HAProxy 2.6 has no "show bind": the ports are the kernel's listening sockets held by the
// workers of the master behind the runtime socket (a reload's new worker at once), never the
// command's help text, another HAProxy's ports, or those of any program named haproxy. The
// bind check's own ports leave out a port the driven HAProxy shares with another one.
TEST_F(ManagerRuntime, BoundPortsAreThoseOfTheDrivenWorkers) {
  const std::string other = tmp_ / "other";
  std::filesystem::create_directories(other);
  testutil::WriteFile(other + "/haproxy.cfg",
                      testutil::MinimalHAProxyConfig(other + "/admin.sock") +
                          "\nfrontend other\n    bind 127.0.0.1:8099\n    bind 127.0.0.1:8081\n"
                          "    http-request return status 200\n");
  testutil::HAProxyPeer second(other + "/haproxy.cfg", other + "/haproxy.pid",
                               other + "/admin.sock", other);
  ASSERT_TRUE(second.Start()) << second.Log();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t renamed = ::fork();
  ASSERT_GE(renamed, 0);
  if (renamed == 0) {
    ::prctl(PR_SET_NAME, "haproxy");
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8098);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0)
      ::_exit(1);
    (void)::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  using Ports = std::optional<std::set<std::string>>;
  EXPECT_EQ(mgr_->GetBoundPorts(), Ports({"8080"}));
  EXPECT_EQ(mgr_->OwnListenPorts(), Ports({"8080"}));

  testutil::WriteFile(paths_.haproxy_cfg, Config("v2", "  bind 127.0.0.1:8081\n"));
  ASSERT_TRUE(mgr_->Reload()) << peer_->Log();
  EXPECT_EQ(mgr_->GetBoundPorts(), Ports({"8080", "8081"}));
  EXPECT_EQ(mgr_->OwnListenPorts(), Ports({"8080"})) << "8081 is shared with the second HAProxy";

  ::kill(renamed, SIGKILL);
  ::waitpid(renamed, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(ManagerRuntime, ReloadGivesANewWorkerThatGetsTheBansBack) {
  std::atomic<int> first{0}, second{0};
  mgr_->SetReloadHook([&] { first++; });
  mgr_->SetReloadHook([&] {
    second++;
    EXPECT_TRUE(mgr_->BanIP("127.0.0.1"));
  });
  ASSERT_TRUE(mgr_->BanIP("127.0.0.1"));
  ASSERT_TRUE(mgr_->SetServerState("be_http_shop", "web2", "maint"));
  int64_t old_pid = peer_->WorkerPid();

  auto r = mgr_->Reload();
  ASSERT_TRUE(r) << r.error().message << "\n" << peer_->Log();
  int64_t new_pid = peer_->WorkerPid();
  EXPECT_NE(new_pid, old_pid);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // The hook's ban reached the new worker (the file on disk stays empty).
  EXPECT_EQ(testutil::HttpStatus(8080), 403);
  EXPECT_EQ(testutil::ReadFile(layout_.acl_banned), "");
  auto info = mgr_->GetInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Pid, new_pid);
  // The state dump taken before the reload carried the maintenance state over.
  EXPECT_TRUE(testutil::ReadFile(layout_.server_state_file).starts_with("1\n# be_id"));
  EXPECT_EQ(Find(*mgr_->GetBackendStatus(), "web2")->Status, "MAINT");
}

// A server put into maintenance or drain from the page stays so in every new worker: one a
// reload or restart made elsewhere starts (seen through the statistics the collector asks for
// every second), and one started after a new run of this process has first read the states.
// Without the server-state directives (the appliance's default), HAProxy itself keeps none.
TEST_F(ManagerRuntime, ServerStatesSetAtRuntimeHoldInEveryNewWorker) {
  std::string cfg = Config("v1");
  const std::string load = "  load-server-state-from-file global\n";
  ASSERT_NE(cfg.find(load), std::string::npos);
  testutil::WriteFile(paths_.haproxy_cfg, cfg.erase(cfg.find(load), load.size()));
  ASSERT_TRUE(mgr_->Reload()) << peer_->Log();
  // The state the page shows from the worker now serving, once it is `want` (or the last one
  // after 30 s). Asked as the collector asks every second: the runtime connection follows the
  // newest worker, which gets the states set again.
  auto stateOnceItIs = [&](const char* server, const std::string& want) {
    std::string got;
    const int64_t serving = peer_->WorkerPid();
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      auto info = mgr_->GetInfo();
      auto st = mgr_->GetBackendStatus();
      got = st && Find(*st, server) ? Find(*st, server)->Status : "";
      if (info && info->Pid == serving && got == want) break;
    }
    return got;
  };
  ASSERT_TRUE(mgr_->SetServerState("be_http_shop", "web2", "maint"));
  ASSERT_TRUE(mgr_->SetServerState("be_http_shop", "web1", "drain"));
  ASSERT_NE(peer_->Reload(peer_->WorkerPid()), 0) << peer_->Log();
  EXPECT_EQ(stateOnceItIs("web2", "MAINT"), "MAINT") << "after a reload made elsewhere";
  EXPECT_EQ(stateOnceItIs("web1", "DRAIN"), "DRAIN");
  peer_->Stop();
  ASSERT_TRUE(peer_->Start()) << peer_->Log();
  EXPECT_EQ(stateOnceItIs("web2", "MAINT"), "MAINT") << "after a restart made elsewhere";
  EXPECT_EQ(stateOnceItIs("web1", "DRAIN"), "DRAIN");

  // A new run of this process: the states it finds are kept as if set by it.
  mgr_ = testutil::NewTestManager(paths_);
  ASSERT_TRUE(mgr_->Reload()) << peer_->Log();
  EXPECT_EQ(stateOnceItIs("web2", "MAINT"), "MAINT");
  ASSERT_NE(peer_->Reload(peer_->WorkerPid()), 0) << peer_->Log();
  EXPECT_EQ(stateOnceItIs("web2", "MAINT"), "MAINT") << "after a new run and a reload elsewhere";

  // Ready ends it: the next worker keeps web2 in service, and web1 still drains.
  ASSERT_TRUE(mgr_->SetServerState("be_http_shop", "web2", "ready"));
  log::Capture cap;
  ASSERT_NE(peer_->Reload(peer_->WorkerPid()), 0) << peer_->Log();
  EXPECT_EQ(stateOnceItIs("web1", "DRAIN"), "DRAIN");
  for (auto end = std::chrono::steady_clock::now() + 30s;
       !cap.Contains("1 server state(s) set again") && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms))
    (void)mgr_->GetInfo();
  ASSERT_TRUE(cap.Contains("1 server state(s) set again")) << cap.Text();
  EXPECT_NE(Find(*mgr_->GetBackendStatus(), "web2")->Status, "MAINT");
}

TEST_F(ManagerRuntime, AReloadThatProducesNoNewWorkerFails) {
  testutil::PortBlocker blocker(8081);
  ASSERT_TRUE(blocker.ok());
  testutil::WriteFile(paths_.haproxy_cfg, Config("v2", "  bind 127.0.0.1:8081\n"));
  ASSERT_TRUE(mgr_->Validate());  // the check cannot see a bind conflict
  int hooks = 0;
  mgr_->SetReloadHook([&] { hooks++; });
  int64_t old_pid = peer_->WorkerPid();

  auto r = mgr_->Reload();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("seinen bisherigen Worker"), std::string::npos)
      << r.error().message;
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(peer_->WorkerPid(), old_pid);
  auto a = AnswerOnceItIs(200);
  EXPECT_EQ(a.status, 200) << peer_->Log();
  EXPECT_EQ(a.body, "v1");
}

// The master CLI refuses connections for a moment while the master re-executes (at a reload made
// here or elsewhere): one failed ask must not make the health report say that HAProxy runs
// without a master socket, nor may asks during a reload of this process. A relay in front of the
// real master CLI drops the chosen asks the way a re-executing master closes them; when every ask
// fails outside a reload, the master socket is missing.
TEST_F(ManagerRuntime, TheMasterSocketIsNotMissedOnOneFailedAsk) {
  paths::Paths relayed = paths_;
  relayed.haproxy_master_socket = tmp_ / "relay.sock";
  paths::Set(relayed);
  // The asks from the `base`-th connection on go unanswered while fewer than `dropped` of them
  // came.
  std::atomic<int> base{0}, dropped{0};
  std::atomic<bool> drop_all{false};
  testutil::FakeSocket relay(relayed.haproxy_master_socket, [&](int fd, int index) {
    if (drop_all || index - base < dropped) return;
    std::string command;
    if (!testutil::FakeSocket::ReadLine(fd, &command)) return;
    SocketTimeouts t;
    t.oneshot = std::chrono::seconds(10);
    if (auto r = SendMasterCommand(paths_.haproxy_master_socket, command, t))
      testutil::FakeSocket::Write(fd, *r);
  });
  struct Case {
    const char* name;
    int dropped;
    bool missing;
  } cases[] = {
      {"the first ask fails", 1, false},
      {"all asks but the last fail", 2, false},
      {"every ask fails", 1000, true},
      {"the master CLI answers again", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base = relay.Accepted();
    dropped = c.dropped;
    auto missing = mgr_->MissingMasterCLI();
    EXPECT_EQ(missing.has_value(), c.missing);
    if (missing) {
      EXPECT_EQ(*missing, relayed.haproxy_master_socket);
    }
  }

  // During a reload every ask fails: the verdict stands as it was (the master CLI answered).
  std::optional<std::optional<std::string>> during;
  SetDeployStepHook([&](std::string_view at) {
    if (at != "reload-signalled") return;
    drop_all = true;
    during = mgr_->MissingMasterCLI();
    drop_all = false;
  });
  auto st = mgr_->Reload();
  SetDeployStepHook(nullptr);
  ASSERT_TRUE(st) << st.error().message << "\n" << peer_->Log();
  ASSERT_TRUE(during.has_value());
  EXPECT_FALSE(during->has_value()) << **during;
}

}  // namespace
}  // namespace dodive::haproxy
