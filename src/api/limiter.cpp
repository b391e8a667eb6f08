#include "api/limiter.h"

#include <openssl/evp.h>

#include "clock/clock.h"
#include "store/db.h"
#include "store/passkeys.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

std::string limiterUserKey(std::string_view name) {
  std::string lower = textfmt::AsciiLower(textfmt::Trim(name, " \t\r\n"));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(lower.data(), lower.size(), md, &n, EVP_sha256(), nullptr);
  return "user:" + textfmt::HexEncode(md, n);
}

int64_t loginLimiter::heldLocked(const std::string& key, clock::TimePoint since) {
  auto it = held_.find(key);
  if (it == held_.end()) return 0;
  auto& times = it->second;
  while (!times.empty() && times.front() < since) times.pop_front();
  if (times.empty()) {
    held_.erase(it);
    return 0;
  }
  return static_cast<int64_t>(times.size());
}

void loginLimiter::dropExpiredLocked(clock::TimePoint since) {
  for (auto it = held_.begin(); it != held_.end();) {
    auto& times = it->second;
    while (!times.empty() && times.front() < since) times.pop_front();
    it = times.empty() ? held_.erase(it) : std::next(it);
  }
}

bool loginLimiter::holdLocked(const std::string& key, clock::TimePoint now) {
  if (held_.size() >= kMemoryKeys && !held_.contains(key)) {
    dropExpiredLocked(now - kWindow);
    if (held_.size() >= kMemoryKeys) return false;
  }
  held_[key].push_back(now);
  return true;
}

int64_t loginLimiter::held(std::string_view key) {
  std::lock_guard l(mu_);
  return heldLocked(std::string(key), clock::Now() - kWindow);
}

bool loginLimiter::Allow(std::string_view key) {
  if (!db_) return true;
  int64_t n = held(key);
  auto stored = store::CountRecentLoginAttempts(*db_, key, clock::Now() - kWindow);
  return n + (stored ? *stored : 0) < kLimit;
}

bool loginLimiter::Take(std::string_view key) {
  if (!db_) return true;
  // Attempts held in memory from a spell of store failures still count.
  int64_t mem = held(key);
  auto ok = store::TakeLoginAttempt(*db_, key, clock::Now() - kWindow, kLimit - mem);
  if (ok) return *ok;
  // The store cannot take it: count what it still holds (a full disk still reads) and what
  // memory holds, and hold this attempt in memory.
  auto now = clock::Now();
  auto stored = store::CountRecentLoginAttempts(*db_, key, now - kWindow);
  std::lock_guard l(mu_);
  std::string k(key);
  if (heldLocked(k, now - kWindow) + (stored ? *stored : 0) >= kLimit) return false;
  return holdLocked(k, now);
}

void loginLimiter::Record(std::string_view key) {
  if (!db_) return;
  if (store::RecordLoginAttempt(*db_, key)) return;
  std::lock_guard l(mu_);
  (void)holdLocked(std::string(key), clock::Now());
}

void loginLimiter::Reset(std::string_view key) {
  if (!db_) return;
  (void)store::ResetLoginAttempts(*db_, key);
  std::lock_guard l(mu_);
  held_.erase(std::string(key));
}

void loginLimiter::pruneOnce() {
  if (!db_) return;
  (void)store::PruneLoginAttempts(*db_, kWindow);
  auto since = clock::Now() - kWindow;
  std::lock_guard l(mu_);
  dropExpiredLocked(since);
}

void loginLimiter::cleanup() {
  while (!stop.WaitFor(kCleanupEvery)) pruneOnce();
}

}  // namespace dodive::api
