// The signed-in requests' session check, kept in memory between commits.
//
// Every signed-in request looks up its session and the session's user. The answer is kept
// per token and given again while the store has seen no commit since it was read
// (store::CommitCount), it is younger than a second and the session has not expired. Any
// write to the store, a sign-out, a role or password change, a deleted account, a rotated
// token, takes effect at the very next request; the age limit only bounds how long a change
// made by another process (the store counts its own commits) can go unseen.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "store/sql.h"

namespace dodive::store {
class DB;
struct Session;
struct User;
}  // namespace dodive::store

namespace dodive::api {

class SessionCache {
 public:
  struct Answer {
    std::shared_ptr<const store::Session> session;  // null: not signed in
    std::shared_ptr<const store::User> user;        // null: no such account
  };
  static constexpr std::chrono::seconds kMaxAge{1};
  static constexpr size_t kMaxEntries = 1024;

  // auth::ValidateSession, answered from memory when it may be: an empty token reads
  // nothing, an expired session is deleted, an unknown token or account answers null.
  Result<Answer> Validate(store::DB& db, std::string_view token);

 private:
  struct Entry {
    uint64_t commits = 0;  // the store's commit count read before the rows
    std::chrono::steady_clock::time_point readAt;
    Answer answer;
  };
  std::shared_mutex mu_;
  // By the token's digest, as the store keeps it.
  std::unordered_map<std::string, Entry> entries_;
};

// One value read from the store and kept by the same rule as the session check: until the
// next commit, for at most a second. `read` gives nullopt on a failed read, which is not kept.
template <class T>
class StoreCached {
 public:
  template <class F>
  std::optional<T> Get(F&& read) {
    auto now = std::chrono::steady_clock::now();
    uint64_t commits = store::CommitCount();
    bool counted = store::CommitsCounted();
    if (counted) {
      std::lock_guard l(mu_);
      if (value_ && commits_ == commits && now - readAt_ < SessionCache::kMaxAge) return value_;
    }
    std::optional<T> v = read();
    if (counted && v) {
      std::lock_guard l(mu_);
      value_ = v;
      commits_ = commits;
      readAt_ = now;
    }
    return v;
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  uint64_t commits_ = 0;
  std::chrono::steady_clock::time_point readAt_;
};

}  // namespace dodive::api
