// Sign-in attempt limiter: a key that collected 5 failed attempts within the last 5 minutes is
// refused until older attempts leave the window or a success clears the key. The attempts are
// rows of login_attempts, so the window survives a restart and every request sees the same
// counts. Keys: the client address (an IPv6 client by its /64), "user:" + digest of the
// lower-cased name, "2fa:" + user id, "reauth:" + user id.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "clock/clock.h"
#include "safe/safe.h"

namespace dodive::store {
class DB;
}

namespace dodive::api {

// The longest user name a sign-in looks at; a longer one is refused before the limiter or
// the store sees it.
inline constexpr size_t kMaxSignInName = 256;

// The limiter key of a submitted user name: "user:" and the hex SHA-256 of the name, trimmed
// and lower-cased, so whatever a guest submits stores a key of fixed size.
std::string limiterUserKey(std::string_view name);

// The key an attempt counts under: an IPv6 client address by its /64 network
// ("2001:db8:1:2::/64"; one subscriber gets a whole /64, and its addresses cost nothing), an
// IPv4-mapped IPv6 address as the IPv4 address; every other key unchanged.
std::string limiterKey(std::string_view key);

class loginLimiter {
 public:
  static constexpr int kLimit = 5;
  static constexpr std::chrono::minutes kWindow{5};
  static constexpr std::chrono::minutes kCleanupEvery{10};
  // The most keys the limiter holds in memory while the store cannot write. At the cap the
  // expired attempts go first, then the oldest ones: a flood of one-shot keys pushes out old
  // attempts instead of locking out every client the memory has not seen yet.
  static constexpr size_t kMemoryKeys = 100000;

  // Without a store every attempt is allowed and nothing is recorded.
  explicit loginLimiter(store::DB* db) : db_(db) {}

  // An attempt the store cannot take or record (a full disk, a broken database) is held in
  // memory for the window instead, under the same key and limit, and counts beside the stored
  // ones: a failing store neither locks everybody out nor lets unlimited guesses through.

  // True while the key has fewer than 5 attempts in the window (stored and held in memory).
  bool Allow(std::string_view key);
  // Takes one attempt for the key before the password or code is checked: counts and records
  // it in one step, so parallel guesses get exactly the limit. False when the key already
  // holds the limit. A success clears the key with Reset afterwards.
  bool Take(std::string_view key);
  // Records one failed attempt (in memory when the store cannot).
  void Record(std::string_view key);
  // Clears the key after a success, in the store (errors ignored) and in memory.
  void Reset(std::string_view key);
  // The body of "login-limiter-gc": prunes old attempts every 10 minutes until stop fires.
  void cleanup();
  // One pruning pass.
  void pruneOnce();
  safe::StopSignal stop;

 private:
  // Attempts of the key held in memory within the window (mu_ held).
  int64_t heldLocked(const std::string& key, clock::TimePoint since);
  // Holds one attempt in memory, making room at the cap (mu_ held).
  void holdLocked(const std::string& key, clock::TimePoint now);
  int64_t held(const std::string& key);
  // Forgets the attempts older than `since` (mu_ held).
  void dropExpiredLocked(clock::TimePoint since);
  // Forgets the oldest attempt held (mu_ held).
  void dropOldestLocked();

  // One attempt held in memory: its time and its number in the order of arrival.
  struct Held {
    clock::TimePoint at;
    uint64_t seq;
  };
  // An entry of the arrival order; it is stale once its attempt is gone (a Reset, a window
  // that passed) and is then skipped.
  struct Arrival {
    uint64_t seq;
    std::string key;
  };

  store::DB* db_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<Held>> held_;
  std::deque<Arrival> order_;
  uint64_t nextSeq_ = 0;
};

}  // namespace dodive::api
