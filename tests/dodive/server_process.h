// A dodive server process started by a test: its fixed host locations under the test folder
// (dodive_rooted), a systemd notification socket of its own, the output in a log file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

extern char** environ;

namespace dodive::testutil {

using namespace std::chrono_literals;

// `root` holds every fixed host location; the data folder comes from the arguments.
class ServerProcess {
 public:
  // `launcher`: a command the server is started through (prlimit ...), empty for none.
  ServerProcess(const TempDir& dir, const std::string& root, std::vector<std::string> args,
                std::vector<std::string> env_extra = {}, std::vector<std::string> launcher = {}) {
    sock_path_ = dir / "notify.sock";
    log_path_ = dir / "server.log";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_path_.c_str());
    ::unlink(sock_path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {DODIVE_ROOTED, root});
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& s : argv) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("NOTIFY_SOCKET=") && !v.starts_with("ZERV_")) env.emplace_back(v);
    }
    env.push_back("NOTIFY_SOCKET=" + sock_path_);
    for (auto& e : env_extra) env.push_back(e);
    std::vector<char*> cenv;
    for (auto& s : env) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    EXPECT_EQ(posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(fd_);
  }
  // Waits for a notification that contains `what`.
  bool Await(const std::string& what, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0 && std::string(buf, static_cast<size_t>(n)).find(what) != std::string::npos)
        return true;
      if (n < 0 && Exited()) return false;
    }
    return false;
  }
  bool Exited() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      pid_ = -1;
      return true;
    }
    return false;
  }
  // Sends a signal and waits for the exit; the exit code, or -1 past the limit.
  int Stop(int sig, std::chrono::seconds limit) {
    kill(pid_, sig);
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Exited()) return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  pid_t pid() const { return pid_; }
  std::string Log() const { return ReadFile(log_path_); }

 private:
  std::string sock_path_, log_path_;
  int fd_ = -1;
  pid_t pid_ = -1;
  int status_ = 0;
};

}  // namespace dodive::testutil
