// A dodive server process started by a test or a bench: dodive_rooted with every fixed host
// location under a folder of its own, a systemd notification socket of its own, the output in a
// log file. A target that starts it depends on dodive_rooted (add_dependencies).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "paths/paths.h"
#include "testutil/testutil.h"

namespace dodive::testutil {

// The dodive_rooted of this build.
std::string RootedBinary();

// The arguments that run the server on the layout `p` (its database, HAProxy configuration,
// stats socket and certificate folder), listening on `addr`.
std::vector<std::string> ServerArgs(const paths::Paths& p, const std::string& addr);

class ServerProcess {
 public:
  struct Options {
    std::string root;               // every fixed host location; the data folder comes from args
    std::vector<std::string> args;  // the server's own arguments
    // Added to this process's environment, whose NOTIFY_SOCKET and ZERV_* are left out.
    std::vector<std::string> env;
    std::vector<std::string> launcher;  // a command the server is started through (prlimit ...)
    std::string binary;                 // empty: RootedBinary()
  };

  // Starts the server; the notification socket and the log go into `dir`.
  ServerProcess(const std::string& dir, Options o);
  ServerProcess(const TempDir& dir, const std::string& root, std::vector<std::string> args,
                std::vector<std::string> env = {}, std::vector<std::string> launcher = {})
      : ServerProcess(dir.str(), {root, std::move(args), std::move(env), std::move(launcher), ""}) {
  }
  // A server still running is killed.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits for a notification that contains `what`; false once the limit has passed or the
  // process has ended. The default ceiling lies far above a start on two busy cores (a binary
  // under strace included); a notification that comes ends the wait at once.
  bool Await(const std::string& what, std::chrono::seconds limit = std::chrono::seconds(180));
  bool Exited();
  // Sends a signal and waits for the exit; the exit code (128 + signal for a signal), or -1 past
  // the limit.
  int Stop(int sig, std::chrono::seconds limit);
  pid_t pid() const { return pid_; }
  // The server's output, and what kept it from starting if it did not.
  std::string Log() const;
  const std::string& LogPath() const { return log_path_; }

 private:
  std::string sock_path_, log_path_, error_;
  int fd_ = -1;
  pid_t pid_ = -1;
  int status_ = 0;
};

}  // namespace dodive::testutil
