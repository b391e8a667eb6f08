// The open live streams (/ws/monitoring, /ws/live, /ws/logs) by the session that opened them.
//
// A stream is checked against its session only at the upgrade; afterwards it would run on
// whatever happens to the session. The registry keeps every open stream with the session
// token it was opened with and whether it needs an administrator, and its watch task checks
// them all every two seconds (at once after a sign-out): a stream whose session has ended
// (signed out, expired, removed by a password change or with its account) or whose user may
// no longer read it (a role change to viewer, a second factor switched on) gets a WebSocket
// close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "api/web.h"

namespace dodive::store {
struct Session;
struct User;
}  // namespace dodive::store

namespace dodive::api {

class LiveStreams {
 public:
  static constexpr std::chrono::seconds kCheckEvery{2};

  // Whether a stream may go on: the answer of the session check for its token.
  using Check = std::function<bool(const std::string& token, bool adminOnly)>;

  // Registers an open stream; the id for Remove.
  uint64_t Add(std::string token, bool adminOnly, std::weak_ptr<WebSocket> ws);
  void Remove(uint64_t id);
  size_t Count() const;

  // Closes every stream that `allowed` refuses and forgets the closed ones; the check runs
  // outside the registry's lock (it reads the store).
  void Sweep(const Check& allowed);

  // Wakes the watch loop for a sweep now (after a sign-out).
  void Kick();
  // Waits until Kick or `d` has passed; true when kicked.
  bool WaitKick(std::chrono::milliseconds d);

 private:
  struct Entry {
    std::string token;
    bool adminOnly = false;
    std::weak_ptr<WebSocket> ws;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool kicked_ = false;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, Entry> open_;
};

}  // namespace dodive::api
