// A real HAProxy in master-worker mode, owned by one test: started on a configuration in a
// temporary folder, asked for its worker pid over the stats socket, stopped at the end. Tests
// that use it run inside their own network namespace (see netns_main.cpp).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "haproxy/socket.h"
#include "paths/paths.h"
#include "testutil/rawsocket.h"
#include "testutil/testutil.h"

namespace dodive::testutil {

class HAProxyPeer {
 public:
  // cfg: the configuration path; pidfile: where the master writes its pid; stats: the path of
  // the configuration's stats socket; dir: where the log goes; master: the master CLI socket
  // (empty: "master.sock" in dir, where the manager does not look for it).
  HAProxyPeer(std::string cfg, std::string pidfile, std::string stats, std::string dir,
              std::string master = "")
      : cfg_(std::move(cfg)),
        pidfile_(std::move(pidfile)),
        stats_(std::move(stats)),
        dir_(std::move(dir)),
        master_(master.empty() ? dir_ + "/master.sock" : std::move(master)) {}

  // Where the master CLI socket goes: at the layout's path, where the manager finds it, or in
  // dir, where it does not look.
  enum class Master { kAtLayoutPath, kInDir };
  // On the configuration, pid file and sockets of the layout `p` (see haproxy_layout.h).
  HAProxyPeer(const paths::Paths& p, std::string dir, Master m = Master::kAtLayoutPath)
      : HAProxyPeer(p.haproxy_cfg, p.haproxy_master_pid, p.haproxy_socket, std::move(dir),
                    m == Master::kAtLayoutPath ? p.haproxy_master_socket : "") {}
  ~HAProxyPeer() {
    Stop();
    Reap();
  }

  // Runs the master as this user and group (no other groups), as a unit's User= and Group=
  // would; the log is opened before.
  void SetUser(uid_t uid, gid_t gid) {
    uid_ = uid;
    gid_ = gid;
  }

  // Starts the master and waits until a worker answers on the stats socket.
  bool Start() {
    Reap();
    std::string log = dir_ + "/haproxy.log";
    std::vector<std::string> args = {"haproxy", "-W",     "-db", "-f",   cfg_,
                                     "-p",      pidfile_, "-S",  master_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // The master goes away with the test, even when the test is killed.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (uid_ >= 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(gid_, gid_, gid_) != 0 ||
                        ::setresuid(uid_, uid_, uid_) != 0))
        ::_exit(126);
      ::execvp("haproxy", argv.data());
      ::_exit(127);
    }
    return WaitForWorker(0, std::chrono::seconds(15)) != 0;
  }

  // Stops the master with `sig` (SIGTERM: a clean stop; SIGKILL: killed) and reaps it. Both
  // leave the master socket file and the pid file behind, as HAProxy does.
  void Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Ends the master with `sig` and leaves it unreaped, as a parent that never reaps does (the
  // first process of some containers): it stays a zombie (state Z), on which kill(pid, 0) still
  // succeeds, until the next Start or the end of the peer. Its pid, -1 when none ran.
  pid_t StopUnreaped(int sig = SIGTERM) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    zombie_ = pid_;
    pid_ = -1;
    return zombie_;
  }

  int MasterPid() const { return pid_; }
  const std::string& MasterSocket() const { return master_; }

  // The pid of the worker serving the stats socket, 0 when none answers.
  int64_t WorkerPid() const {
    haproxy::SocketTimeouts t;
    t.oneshot = std::chrono::seconds(2);
    auto r = haproxy::SendCommand(stats_, "show info", t);
    if (!r) return 0;
    return haproxy::parseInfo(*r).Pid;
  }

  // How often the master has reloaded (its line of "show proc" on the master CLI), -1 when it
  // does not answer within two minutes (it re-executes itself at each reload and refuses
  // connections for a moment). Unlike the pid behind the stats socket, which may still be the
  // leaving worker's for a moment after a reload, it counts each reload once it has happened.
  int64_t MasterReloads() const {
    haproxy::SocketTimeouts t;
    t.oneshot = std::chrono::seconds(10);
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    do {
      if (auto r = haproxy::SendMasterCommand(master_, "show proc", t)) {
        std::istringstream in(*r);
        std::string line;
        while (std::getline(in, line)) {
          std::istringstream f(line);
          std::string pid, type;
          int64_t reloads = -1;
          if (f >> pid >> type >> reloads && type == "master") return reloads;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return -1;
  }

  // Waits for a worker whose pid differs from `old_pid`; its pid, or 0 after the time-out.
  int64_t WaitForWorker(int64_t old_pid, std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int64_t p = WorkerPid();
      if (p != 0 && p != old_pid) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }

  // Signals the master to reload and waits for a new worker; its pid, or 0. A master that
  // has only just started (or reloaded) may drop the signal, so it is repeated every second.
  int64_t Reload(int64_t old_pid) const {
    for (int i = 0; i < 15; ++i) {
      ::kill(pid_, SIGUSR2);
      if (int64_t p = WaitForWorker(old_pid, std::chrono::seconds(1)); p != 0) return p;
    }
    return 0;
  }

  std::string Log() const { return ReadFile(dir_ + "/haproxy.log"); }

 private:
  void Reap() {
    if (zombie_ > 0) ::waitpid(zombie_, nullptr, 0);
    zombie_ = -1;
  }

  std::string cfg_, pidfile_, stats_, dir_, master_;
  int64_t uid_ = -1;
  gid_t gid_ = 0;
  pid_t pid_ = -1;
  pid_t zombie_ = -1;  // a master ended by StopUnreaped, not yet reaped
};

// Holds a TCP port on 127.0.0.1 (without SO_REUSEPORT), so HAProxy cannot bind it.
class PortBlocker {
 public:
  // With take_now false the port is taken only by Take(): a deploy-step hook can take it after
  // the deploy's bind check, so that only the reload meets it. The socket is shared across
  // fork, so a port a forked child takes stays taken after the child ends.
  explicit PortBlocker(int port, bool take_now = true) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR only steps over connections in TIME_WAIT; without SO_REUSEPORT no other
    // listener can join.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (take_now) ok_ = Take();
  }
  ~PortBlocker() { ::close(fd_); }
  PortBlocker(const PortBlocker&) = delete;
  PortBlocker& operator=(const PortBlocker&) = delete;
  bool Take() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 1) == 0;
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  int port_;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace dodive::testutil
