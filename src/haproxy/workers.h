// The processes of the HAProxy this service drives: the workers of the master behind its
// runtime socket, the leaving ones of a reload included. Another HAProxy on the machine (a
// second instance, a "haproxy -c") is none of them.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dodive::haproxy {

// The users the "user" and "uid" lines of a configuration's global sections name, wherever
// they stand on their line: an empty list when it names none (the workers then run as their
// master), nothing when a line leaves the user unknown to this reader (a name without an
// account, a value HAProxy would expand).
std::optional<std::vector<uint32_t>> ConfiguredWorkerUsers(std::string_view config);

class WorkerWatch {
 public:
  // `config_path`: the configuration HAProxy runs (for Users; "" when none is known).
  explicit WorkerWatch(std::string socket_path, std::string config_path = {})
      : socket_path_(std::move(socket_path)), config_path_(std::move(config_path)) {}
  WorkerWatch(const WorkerWatch&) = delete;
  WorkerWatch& operator=(const WorkerWatch&) = delete;

  // The pids of the workers, read from /proc each time (a reload's new worker is among them
  // at once). The master is learnt from the worker that answers on the runtime socket and kept
  // while it lives; while the socket does not tell (HAProxy stopped, or busy loading), the
  // workers of every HAProxy master in view count. Nothing when they cannot be told: /proc
  // cannot be read, or it hides other users' processes ("hidepid") and the workers are among
  // them (the serving one runs but is not in view, or the socket does not tell while the master
  // pid file does not say that HAProxy is gone). The socket is asked without holding the lock.
  std::optional<std::vector<int>> Pids();

  // The users the workers run as (their uids), taken from what runs: the workers' own where
  // /proc shows them all (the master CLI's list and the worker on the runtime socket); where it
  // hides them, the "user" and "uid" lines of the configuration as the serving worker loaded it
  // (a file changed since its load began tells nothing), or with none there the user the master
  // runs as (the listening end of its CLI). Nothing when they cannot be told: no worker answers,
  // the configuration changed since or names a user this reader cannot tell, or it names none
  // and no master CLI answers.
  std::optional<std::vector<uint32_t>> Users() const;

 private:
  std::string socket_path_;
  std::string config_path_;
  std::mutex mu_;
  int master_ = 0;  // guarded by mu_, held only to read or set it
};

}  // namespace dodive::haproxy
