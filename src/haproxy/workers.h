// The processes of the HAProxy this service drives: the workers of the master behind its
// runtime socket, the leaving ones of a reload included. Another HAProxy on the machine (a
// second instance, a "haproxy -c") is none of them.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dodive::haproxy {

class WorkerWatch {
 public:
  explicit WorkerWatch(std::string socket_path) : socket_path_(std::move(socket_path)) {}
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

 private:
  std::string socket_path_;
  std::mutex mu_;
  int master_ = 0;  // guarded by mu_, held only to read or set it
};

}  // namespace dodive::haproxy
