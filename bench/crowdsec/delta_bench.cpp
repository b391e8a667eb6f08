// Time of the maintenance tick that applies a 1,000-value CrowdSec delta to a running HAProxy
// (poll of the delta, the ACL file, one runtime command per value over the manager's socket
// connection) beside the same `add acl` / `del acl` lines written by hand over one prompt-mode
// connection to the same HAProxy; printed as a ratio. The Local API is a loopback stand-in
// speaking its decision-stream format: the startup answer, then 1,000 new values, then the same
// 1,000 deleted. The binary runs in a network namespace of its own (HAProxy binds its fixed
// ports there).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../netns.h"
#include "crowdsec/client.h"
#include "crowdsec/maintenance.h"
#include "haproxy/haproxy_peer.h"
#include "haproxy/manager.h"
#include "haproxy/switches.h"
#include "paths/paths.h"
#include "store/db.h"
#include "store/settings.h"
#include "testutil/haproxy_layout.h"
#include "testutil/loopback_server.h"
#include "testutil/shop_host.h"
#include "testutil/testutil.h"

using namespace dodive;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kValues = 1000;

std::string Value(int net, int i) {
  return std::to_string(net) + "." + std::to_string((i >> 16) & 255) + "." +
         std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
}

nlohmann::json Decisions(int net, int n) {
  nlohmann::json dec = nlohmann::json::array();
  for (int i = 0; i < n; ++i)
    dec.push_back({{"id", i + 1},
                   {"origin", "CAPI"},
                   {"type", "ban"},
                   {"scope", "Ip"},
                   {"value", Value(net, i)},
                   {"duration", "3h59m59.450093014s"},
                   {"scenario", "crowdsecurity/http-probing"}});
  return dec;
}

// The decision stream: each request takes the next answer (the last one repeats).
class StreamStandIn {
 public:
  explicit StreamStandIn(std::vector<std::string> bodies) : bodies_(std::move(bodies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { serve(); });
  }
  ~StreamStandIn() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  bool ok() const { return ok_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      testutil::ReadHead(c);  // the request itself does not matter
      const std::string& body = bodies_[std::min(next_++, bodies_.size() - 1)];
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      testutil::SendAll(c, resp);
      ::close(c);
    }
  }
  std::vector<std::string> bodies_;
  size_t next_ = 0;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::thread th_;
};

// One prompt-mode connection to the stats socket, lines written by hand.
class RawSocket {
 public:
  explicit RawSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && Send("prompt").ok;
  }
  ~RawSocket() { ::close(fd_); }
  struct Reply {
    bool ok = false;
    std::string text;
  };
  // Writes one command and reads its reply up to the next prompt.
  Reply Send(const std::string& cmd) {
    std::string line = cmd + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return {};
    Reply r;
    char buf[4096];
    while (!r.text.ends_with("\n> ")) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return {};
      r.text.append(buf, static_cast<size_t>(n));
    }
    r.ok = true;
    return r;
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

size_t ACLCount(const std::string& socket, const std::string& file) {
  auto r = haproxy::SendCommand(socket, "show acl " + file);
  if (!r) return 0;
  size_t n = 0;
  for (char c : *r) n += c == '\n';
  return n > 0 ? n - 1 : 0;  // the reply ends with an empty line
}

double Ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  if (!bench::EnterPrivateNetns(/*viaUserNamespace=*/true))
    return Fail("no private network namespace");
  testutil::TempDir tmp;
  paths::Paths p = paths::Paths::UnderRoot(tmp.str());
  paths::Set(p);
  if (!testutil::PrepareHAProxyLayout()) return Fail("ACL files");
  testutil::HAProxyPeer peer(p, tmp.str(), testutil::HAProxyPeer::Master::kInDir);
  if (!peer.Start()) return Fail("haproxy: " + peer.Log());
  auto manager = testutil::NewTestManager(p);
  haproxy::Manager& mgr = *manager;
  haproxy::SetCrowdSecEnforce(true);
  if (auto r = mgr.SyncConfig({testutil::ShopHost("shop", 8088)}, store::PerfSettings{}, {});
      !r.ok())
    return Fail("sync: " + r.status.error().message);

  // Startup with one value (the first change reloads), then 1,000 new, then those deleted.
  nlohmann::json startup = {{"new", Decisions(10, 1)}, {"deleted", nullptr}};
  nlohmann::json added = {{"new", Decisions(11, kValues)}, {"deleted", nullptr}};
  nlohmann::json removed = {{"new", nullptr}, {"deleted", Decisions(11, kValues)}};
  StreamStandIn lapi({startup.dump(), added.dump(), removed.dump()});
  if (!lapi.ok()) return Fail("stand-in");
  auto db = store::DB::Open(tmp / "dodive.db");
  if (!db) return Fail("db: " + db.error().message);
  store::CrowdSecSettings s;
  s.Enabled = true;
  s.LAPIURL = lapi.URL();
  s.APIKey = "bench-key";
  if (!store::SaveCrowdSecSettings(**db, s)) return Fail("settings");

  crowdsec::Client client;
  crowdsec::Maintenance task(**db, client, mgr);
  task.Tick(clock::Now());
  if (!task.Applied() || task.Applied()->size() != 1) return Fail("startup tick did not apply");
  const std::string file = p.acl_crowdsec;

  auto t0 = Clock::now();
  task.Tick(clock::Now());
  double addTick = Ms(t0);
  if (task.Applied()->size() != kValues + 1 || ACLCount(p.haproxy_socket, file) != kValues + 1)
    return Fail("add delta not applied");
  t0 = Clock::now();
  task.Tick(clock::Now());
  double delTick = Ms(t0);
  if (task.Applied()->size() != 1 || ACLCount(p.haproxy_socket, file) != 1)
    return Fail("delete delta not applied");

  // The same lines by hand over one connection.
  RawSocket raw(p.haproxy_socket);
  if (!raw.ok()) return Fail("raw socket");
  t0 = Clock::now();
  for (int i = 0; i < kValues; ++i)
    if (!raw.Send("add acl " + file + " " + Value(11, i)).ok) return Fail("raw add");
  double addRaw = Ms(t0);
  if (ACLCount(p.haproxy_socket, file) != kValues + 1) return Fail("raw adds missing");
  t0 = Clock::now();
  for (int i = 0; i < kValues; ++i)
    if (!raw.Send("del acl " + file + " " + Value(11, i)).ok) return Fail("raw del");
  double delRaw = Ms(t0);

  std::printf("%-34s %10s %10s %8s\n", "case", "tick ms", "raw ms", "ratio");
  std::printf("%-34s %10.1f %10.1f %8.2f\n", "delta: 1000 values added", addTick, addRaw,
              addTick / addRaw);
  std::printf("%-34s %10.1f %10.1f %8.2f\n", "delta: 1000 values deleted", delTick, delRaw,
              delTick / delRaw);
  haproxy::SetCrowdSecEnforce(false);
  return 0;
}
