// The relay guard on a host whose /proc hides other users' processes ("hidepid=2"), with the
// service as an account of its own and a real HAProxy relaying a client to the interface: the
// binary runs in its own network namespace; the case below in a private mount and pid
// namespace of its own with /proc mounted so.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "api/manager_control.h"
#include "api/middleware.h"
#include "api/server.h"
#include "haproxy/haproxy_peer.h"
#include "haproxy/manager.h"
#include "haproxy/workers.h"
#include "http/http.h"
#include "paths/paths.h"
#include "testutil/testutil.h"

namespace dodive::api {
namespace {

constexpr int kFront = 18190;  // HAProxy's frontend, relayed to the interface
constexpr int kUI = 18191;     // the interface's port (each case takes its own pair)

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The next connection on `listener`, within a ceiling a loaded host does not reach; -1 without.
int AcceptOne(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 60000) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

int Connect(int port) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(c);
    return -1;
  }
  return c;
}

// What the relay guard answers a GET /login over the connection `fd`, with HAProxy running
// the configuration `cfg`: its status and body.
std::pair<int, std::string> Guarded(int fd, const std::string& socket, const std::string& cfg) {
  haproxy::Manager m(cfg, socket);
  auto control = NewManagerControl(m);
  auto s = Server::New({});
  s->SetHAProxy(control.get());
  Handler h = haproxyRelayGuard(*s)([](Request&, Response& w) { w.Write("served"); });
  Request r;
  r.method = "GET";
  r.path = "/login";
  r.remoteAddr = "127.0.0.1:1";
  r.peer = http::WatchSocket(fd);
  Response w;
  h(r, w);
  return {w.status, w.body};
}

// Runs `fn` in a child as the unprivileged user nobody; its exit code.
int AsNobody(const std::function<int()>& fn) {
  pid_t child = ::fork();
  if (child < 0) return 100;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(101);
    ::_exit(fn());
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

// How HAProxy runs in a case of the test below.
struct Case {
  const char* what;
  std::string user;     // the lines of HAProxy's global section that name its workers' user
  int master_uid = -1;  // the user its master runs as (a unit's User=); -1: root
  std::string edited;   // the lines written in place of `user` after the start, without reload
  bool root_served;     // a client of root's is served beside the workers (the account's view)
};

// The configuration of a case with the global lines `user`.
std::string RelayConfig(const std::string& sock, const std::string& user, int front, int ui) {
  return "global\n    stats socket " + sock + " mode 666 level admin\n" + user +
         "\ndefaults\n    mode tcp\n"
         "    timeout connect 5s\n    timeout client 60s\n"
         "    timeout server 60s\n\nfrontend relay\n    bind 127.0.0.1:" +
         std::to_string(front) +
         "\n    default_backend ui\n\nbackend ui\n    server ui 127.0.0.1:" + std::to_string(ui) +
         "\n";
}

// The case itself, as pid 1 of its own pid namespace, with its ports `offset` above the first
// pair; its exit code (see the test).
int HiddenWorkers(const std::string& dir, const Case& c, int offset) {
  const int front = kFront + offset, uiPort = kUI + offset;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0)
    return 1;
  paths::Paths p = paths::Paths::UnderRoot(dir);
  std::filesystem::create_directories(p.haproxy_run_dir);
  std::filesystem::permissions(p.haproxy_run_dir, std::filesystem::perms(0755));
  const std::string sock = p.haproxy_run_dir + "/admin.sock";
  p.haproxy_socket = sock;
  p.haproxy_master_socket = p.haproxy_run_dir + "/master.sock";
  paths::Set(p);
  const std::string cfg = dir + "/haproxy.cfg";
  testutil::WriteFile(cfg, RelayConfig(sock, c.user, front, uiPort));
  std::filesystem::permissions(cfg, std::filesystem::perms(0644));
  int ui = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(uiPort);
  if (::bind(ui, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ui, 8) != 0) return 2;
  // A master of a user of its own makes its files in a folder of its own; its CLI is open to
  // the account.
  testutil::HAProxyPeer haproxy(cfg, p.haproxy_master_pid, sock, dir,
                                p.haproxy_master_socket + (c.master_uid >= 0 ? ",mode,666" : ""));
  if (c.master_uid >= 0) {
    if (::chown(p.haproxy_run_dir.c_str(), c.master_uid, c.master_uid) != 0) return 2;
    haproxy.SetUser(c.master_uid, c.master_uid);
  }
  if (!haproxy.Start()) return 3;
  if (!c.edited.empty()) {
    // The file changes after the serving worker's load began (a later second than its start
    // time, as HAProxy tells it), and HAProxy is not reloaded.
    haproxy::SocketTimeouts t;
    t.oneshot = std::chrono::seconds(10);
    auto info = haproxy::SendCommand(sock, "show info", t);
    if (!info) return 7;
    const int64_t started = haproxy::parseInfo(*info).StartTimeSec;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         ::time(nullptr) <= started;) {
      if (std::chrono::steady_clock::now() >= until) return 8;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    testutil::WriteFile(cfg, RelayConfig(sock, c.edited, front, uiPort));
    std::filesystem::permissions(cfg, std::filesystem::perms(0644));
  }
  // A client of HAProxy, relayed to the interface (in TCP mode HAProxy connects at once).
  int client = Connect(front);
  int relayed = client < 0 ? -1 : AcceptOne(ui);
  if (relayed < 0) return 4;

  // Root sees every process: the connection is HAProxy's.
  if (Guarded(relayed, sock, cfg) !=
      std::pair<int, std::string>{403, std::string(kRelayRefusedText) + "\n"})
    return 10;
  // A client of root's on this machine, straight to the interface.
  int rootClient = Connect(uiPort);
  int fromRoot = rootClient < 0 ? -1 : AcceptOne(ui);
  if (fromRoot < 0) return 6;
  // The account sees neither HAProxy's workers nor their sockets' holders: what may be
  // HAProxy's is refused, root's client only where HAProxy's workers may run as root.
  const std::pair<int, std::string> unknown{403, std::string(kRelayUnknownText) + "\n"};
  int code = AsNobody([&] {
    haproxy::WorkerWatch watch(sock);
    if (watch.Pids()) return 11;
    if (Guarded(relayed, sock, cfg) != unknown) return 12;
    auto root = Guarded(fromRoot, sock, cfg);
    if (c.root_served ? root != std::pair<int, std::string>{200, "served"} : root != unknown)
      return 15;
    // Asked about the serving worker by its pid, the socket's holder is still not told.
    const int serving = static_cast<int>(haproxy.WorkerPid());
    if (serving == 0) return 13;
    if (http::SocketPeerHeldBy(relayed, [serving] {
          return std::optional(std::vector<int>{serving});
        }) != http::PeerHolder::kUnseen)
      return 14;
    return 0;
  });
  if (code != 0) return code;
  ::close(relayed);
  ::close(client);
  ::close(fromRoot);
  ::close(rootClient);

  // HAProxy stopped, its pid file naming a process that no longer runs: nothing relays, and a
  // client on this machine (root's, hidden from the account) is served.
  haproxy.Stop();
  int local = Connect(uiPort);
  int direct = local < 0 ? -1 : AcceptOne(ui);
  if (direct < 0) return 5;
  code = AsNobody([&] {
    haproxy::WorkerWatch watch(sock);
    auto pids = watch.Pids();
    if (!pids || !pids->empty()) return 21;
    if (Guarded(direct, sock, cfg) != std::pair<int, std::string>{200, "served"}) return 22;
    return 0;
  });
  ::close(direct);
  ::close(local);
  ::close(ui);
  return code;
}

// With /proc mounted "hidepid=2" and the service as an account of its own, HAProxy's workers
// cannot be seen: a connection HAProxy relays to the interface is refused as one whose holder
// cannot be told (with a plain /proc, root's view, it is refused as HAProxy's). The kernel's
// socket table still names each connection's owner, and what runs names the workers' user: the
// configuration as the serving worker loaded it, or with no user there the user its master runs
// as. Where that is another user than root, a client of root's on this machine is served beside
// them; where the workers run as root (who started HAProxy), or the file changed since the load
// (its user may be none the workers run as), root's client is refused as well. Once the pid file
// says HAProxy is gone, a client on this machine is served again.
TEST(RelayGuard, WorkersHiddenByHidepidLeaveARelayedClientRefused) {
  const std::string own = "    uid 65533\n    gid 65533\n";
  const Case cases[] = {
      {"workers as root", "", -1, "", false},
      {"workers as a user of their own", own, -1, "", true},
      {"the user changed in the file without a reload", own, -1, "    uid 65532\n    gid 65532\n",
       false},
      {"no user line, the master run as a user of its own (a unit's User=)", "", 65533, "", true},
  };
  int offset = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir tmp;
    std::filesystem::permissions(tmp.path(), std::filesystem::perms(0755));
    pid_t outer = ::fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
      if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) ::_exit(90);
      pid_t init = ::fork();
      if (init < 0) ::_exit(91);
      if (init == 0) ::_exit(HiddenWorkers(tmp.str(), c, offset));
      int status = -1;
      ::waitpid(init, &status, 0);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 92);
    }
    offset += 10;
    int status = -1;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: /proc not mounted, 2-8: set-up, 10: root's view not HAProxy's, 11: workers told, "
           "12: relayed client not refused as unknown, 13/14: asked pid, 15: root's client "
           "judged wrongly, 21/22: HAProxy stopped, 100-102: no account, 90-92: no namespace";
  }
}

// The users a configuration names for HAProxy's workers are read from its global sections: their
// "user" and "uid" lines, wherever they stand on their line; none (a userlist's users are no
// workers' user) leaves the workers to their master's user. Nothing is told where a line would
// leave the user unknown to this reader, so that the guard refuses instead of serving a
// worker's connection: a name without an account, a value HAProxy expands. The file alone, with
// no HAProxy answering that it runs it, tells nothing.
TEST(RelayGuard, TheWorkersUsersAreThoseOfTheGlobalSection) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::vector<uint32_t>> users;
  } cases[] = {
      {"a user by name", "global\n    user nobody\n    group nogroup\n",
       std::vector<uint32_t>{65534}},
      {"a uid, unindented, and a user in a second global section after a comment",
       "global\nuid 65533\ndefaults\n    mode http\nglobal\n  user root # a comment\n",
       std::vector<uint32_t>{65533, 0}},
      {"no user line, a userlist's users", "global\n    daemon\nuserlist admins\n    user root\n",
       std::vector<uint32_t>{}},
      {"a name without an account", "global\n    user no-such-account-here\n", std::nullopt},
      {"a value HAProxy expands", "global\n    user \"${HAPROXY_USER}\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(haproxy::ConfiguredWorkerUsers(c.text), c.users);
  }
  // The file alone tells nothing while no HAProxy of this test's places answers (the machine's
  // own HAProxy, an appliance's, is none of them).
  testutil::TempDir tmp;
  const paths::Paths before = paths::Get();
  paths::Set(paths::Paths::UnderRoot(tmp.str()));
  const std::string cfg = tmp.str() + "/haproxy.cfg";
  testutil::WriteFile(cfg, cases[0].text);
  EXPECT_EQ(haproxy::WorkerWatch(tmp.str() + "/admin.sock", cfg).Users(), std::nullopt);
  paths::Set(before);
}

}  // namespace
}  // namespace dodive::api
