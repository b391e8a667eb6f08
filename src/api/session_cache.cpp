/*
 * Answers a session check from memory, under a shared lock, while the commit count still matches;
 * otherwise it reads the store with no lock held and files the answer under the token's digest.
 */
#include "api/session_cache.h"

#include <mutex>

#include "auth/auth.h"
#include "clock/clock.h"
#include "store/db.h"
#include "store/users.h"

namespace dodive::api {

Result<SessionCache::Answer> SessionCache::Validate(store::DB& db, std::string_view token) {
  if (token.empty()) return Answer{};
  std::string key = store::SessionTokenHash(token);
  auto now = std::chrono::steady_clock::now();
  // Read before the rows: a commit after this point, even one the rows below already
  // show, leaves the entry stale and unused.
  uint64_t commits = store::CommitCount();
  bool counted = store::CommitsCounted();
  if (counted) {
    std::shared_lock l(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.commits == commits &&
        now - it->second.readAt < kMaxAge && clock::Now() <= it->second.answer.session->ExpiresAt) {
      return it->second.answer;
    }
  }
  auto v = auth::ValidateSession(db, token);
  if (!v) return std::unexpected(v.error());
  Answer a{v->session, v->user};
  // Only answers with both session and user are kept, so the lookup above can dereference the
  // session without a null check.
  if (!counted || !a.session || !a.user) return a;
  std::unique_lock l(mu_);
  // Only a new key meeting a full map pays for this sweep; if 1024 entries are all still current,
  // the whole map is dropped.
  if (entries_.size() >= kMaxEntries && !entries_.contains(key)) {
    std::erase_if(entries_, [&](const auto& e) {
      return e.second.commits != commits || now - e.second.readAt >= kMaxAge;
    });
    if (entries_.size() >= kMaxEntries) entries_.clear();
  }
  entries_[key] = Entry{commits, now, a};
  return a;
}

}  // namespace dodive::api
