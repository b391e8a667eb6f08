/*
 * Counts sign-in attempts per key over a sliding window, with the database as the first place to
 * count and memory as the fallback when a write fails. The methods that take a key pass it through
 * limiterKey first, so an address is counted in one form everywhere. In memory an attempt sits
 * twice, in its key's queue in held_ and in order_, tied by a sequence number, so expiry and
 * eviction both work from the oldest end. mu_ guards both structures and is not held during store
 * calls.
 */
#include "api/limiter.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <iterator>

#include "clock/clock.h"
#include "store/db.h"
#include "store/passkeys.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

// The result is 69 characters, 5 for the prefix and 64 hex digits, so limiterKey returns it
// unchanged by its length alone.
std::string limiterUserKey(std::string_view name) {
  std::string lower = textfmt::AsciiLower(textfmt::Trim(name, " \t\r\n"));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(lower.data(), lower.size(), md, &n, EVP_sha256(), nullptr);
  return "user:" + textfmt::HexEncode(md, n);
}

std::string limiterKey(std::string_view key) {
  if (key.find(':') == std::string_view::npos || key.size() >= INET6_ADDRSTRLEN) {
    return std::string(key);
  }
  std::string text(key);
  in6_addr a{};
  // Other short keys with a colon, such as 2fa:17, fail to parse here and stay as they are.
  if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return text;
  char out[INET6_ADDRSTRLEN];
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    if (!::inet_ntop(AF_INET, &a.s6_addr[12], out, sizeof out)) return text;
    return out;
  }
  std::fill(std::begin(a.s6_addr) + 8, std::end(a.s6_addr), 0);
  if (!::inet_ntop(AF_INET6, &a, out, sizeof out)) return text;
  return std::string(out) + "/64";
}

int64_t loginLimiter::heldLocked(const std::string& key, clock::TimePoint since) {
  auto it = held_.find(key);
  if (it == held_.end()) return 0;
  auto& times = it->second;
  while (!times.empty() && times.front().at < since) times.pop_front();
  if (times.empty()) {
    held_.erase(it);
    return 0;
  }
  return static_cast<int64_t>(times.size());
}

void loginLimiter::dropOldestLocked() {
  if (order_.empty()) return;
  Arrival a = std::move(order_.front());
  order_.pop_front();
  auto it = held_.find(a.key);
  // A stale entry removes no attempt: after a Reset the key's new attempts carry higher numbers,
  // so the front no longer matches.
  if (it == held_.end() || it->second.empty() || it->second.front().seq != a.seq) return;
  it->second.pop_front();
  if (it->second.empty()) held_.erase(it);
}

void loginLimiter::dropExpiredLocked(clock::TimePoint since) {
  // The arrival order is the order of time: the walk ends at the first attempt still in the
  // window. Entries whose attempt went earlier go on the way.
  while (!order_.empty()) {
    const Arrival& a = order_.front();
    auto it = held_.find(a.key);
    bool live = it != held_.end() && !it->second.empty() && it->second.front().seq == a.seq;
    if (live && it->second.front().at >= since) break;
    dropOldestLocked();
  }
}

void loginLimiter::holdLocked(const std::string& key, clock::TimePoint now) {
  bool fresh = !held_.contains(key);
  // A known key adds no map entry, so only a fresh one meets the key cap; order_ has its own cap
  // of 500000 entries, since stale ones stay in it.
  if ((fresh && held_.size() >= kMemoryKeys) || order_.size() >= kMemoryKeys * kLimit) {
    dropExpiredLocked(now - kWindow);
    while (!order_.empty() &&
           ((fresh && held_.size() >= kMemoryKeys) || order_.size() >= kMemoryKeys * kLimit)) {
      dropOldestLocked();
      // An eviction may have removed this key's last attempt, which makes it fresh again.
      fresh = !held_.contains(key);
    }
  }
  uint64_t seq = nextSeq_++;
  held_[key].push_back({now, seq});
  order_.push_back({seq, key});
}

int64_t loginLimiter::held(const std::string& key) {
  std::lock_guard l(mu_);
  return heldLocked(key, clock::Now() - kWindow);
}

bool loginLimiter::Allow(std::string_view key) {
  if (!db_) return true;
  std::string k = limiterKey(key);
  int64_t n = held(k);
  auto stored = store::CountRecentLoginAttempts(*db_, k, clock::Now() - kWindow);
  return n + (stored ? *stored : 0) < kLimit;
}

bool loginLimiter::Take(std::string_view key) {
  if (!db_) return true;
  std::string k = limiterKey(key);
  // Attempts held in memory from a spell of store failures still count.
  int64_t mem = held(k);
  // The store gets only what memory leaves of the limit: 2 held attempts leave 3.
  auto ok = store::TakeLoginAttempt(*db_, k, clock::Now() - kWindow, kLimit - mem);
  if (ok) return *ok;
  // The store cannot take it: count what it still holds (a full disk still reads) and what
  // memory holds, and hold this attempt in memory.
  auto now = clock::Now();
  auto stored = store::CountRecentLoginAttempts(*db_, k, now - kWindow);
  // Counting again and holding under one lock keeps parallel calls from both taking the last
  // place.
  std::lock_guard l(mu_);
  if (heldLocked(k, now - kWindow) + (stored ? *stored : 0) >= kLimit) return false;
  holdLocked(k, now);
  return true;
}

void loginLimiter::Record(std::string_view key) {
  if (!db_) return;
  std::string k = limiterKey(key);
  if (store::RecordLoginAttempt(*db_, k)) return;
  std::lock_guard l(mu_);
  holdLocked(k, clock::Now());
}

void loginLimiter::Reset(std::string_view key) {
  if (!db_) return;
  std::string k = limiterKey(key);
  (void)store::ResetLoginAttempts(*db_, k);
  std::lock_guard l(mu_);
  held_.erase(k);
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
