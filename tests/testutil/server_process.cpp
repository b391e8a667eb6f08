#include "testutil/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace dodive::testutil {

std::string RootedBinary() {
  return DODIVE_ROOTED;
}

std::vector<std::string> ServerArgs(const paths::Paths& p, const std::string& addr) {
  return {"--db",        p.db_path,          "--addr",         addr,         "--haproxy-config",
          p.haproxy_cfg, "--haproxy-socket", p.haproxy_socket, "--cert-dir", p.haproxy_certs_dir};
}

ServerProcess::ServerProcess(const std::string& dir, Options o) {
  sock_path_ = dir + "/notify.sock";
  log_path_ = dir + "/server.log";
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_path_.c_str());
  ::unlink(sock_path_.c_str());
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    error_ = "bind " + sock_path_ + ": " + std::strerror(errno);
    return;
  }
  timeval tv{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::vector<std::string> argv = o.launcher;
  argv.insert(argv.end(), {o.binary.empty() ? RootedBinary() : o.binary, o.root});
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  std::vector<char*> cargv;
  for (auto& s : argv) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("NOTIFY_SOCKET=") && !v.starts_with("ZERV_")) env.emplace_back(v);
  }
  env.push_back("NOTIFY_SOCKET=" + sock_path_);
  for (auto& e : o.env) env.push_back(e);
  std::vector<char*> cenv;
  for (auto& s : env) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int rc = posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    error_ = "spawn " + argv[0] + ": " + std::strerror(rc);
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(fd_);
}

bool ServerProcess::Await(const std::string& what, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).find(what) != std::string::npos)
      return true;
    if (n < 0 && Exited()) return false;
  }
  return false;
}

bool ServerProcess::Exited() {
  if (pid_ <= 0) return true;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = st;
    pid_ = -1;
    return true;
  }
  return false;
}

int ServerProcess::Stop(int sig, std::chrono::seconds limit) {
  if (pid_ > 0) ::kill(pid_, sig);
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Exited()) return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string ServerProcess::Log() const {
  std::string log = ReadFile(log_path_);
  return error_.empty() ? log : error_ + "\n" + log;
}

}  // namespace dodive::testutil
