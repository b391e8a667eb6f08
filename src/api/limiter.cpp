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
  static const char* hex = "0123456789abcdef";
  std::string key = "user:";
  for (unsigned int i = 0; i < n; ++i) {
    key.push_back(hex[md[i] >> 4]);
    key.push_back(hex[md[i] & 15]);
  }
  return key;
}

bool loginLimiter::Allow(std::string_view key) {
  if (!db_) return true;
  auto n = store::CountRecentLoginAttempts(*db_, key, clock::Now() - kWindow);
  if (!n) return true;  // a broken store does not lock everybody out
  return *n < kLimit;
}

bool loginLimiter::Take(std::string_view key) {
  if (!db_) return true;
  auto ok = store::TakeLoginAttempt(*db_, key, clock::Now() - kWindow, kLimit);
  if (!ok) return true;
  return *ok;
}

void loginLimiter::Record(std::string_view key) {
  if (db_) (void)store::RecordLoginAttempt(*db_, key);
}

void loginLimiter::Reset(std::string_view key) {
  if (db_) (void)store::ResetLoginAttempts(*db_, key);
}

void loginLimiter::pruneOnce() {
  if (db_) (void)store::PruneLoginAttempts(*db_, kWindow);
}

void loginLimiter::cleanup() {
  while (!stop.WaitFor(kCleanupEvery)) pruneOnce();
}

}  // namespace dodive::api
