#include "api/limiter.h"

#include "clock/clock.h"
#include "store/db.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

// TODO(store): switch to the login-attempt operations of the store once they exist.
namespace {
Result<int64_t> CountRecent(store::DB& db, std::string_view key, clock::TimePoint since) {
  auto row =
      db.QueryRow("SELECT COUNT(*) FROM login_attempts WHERE attempt_key = ? AND attempted_at >= ?",
                  {std::string(key), textfmt::FormatPlainUTC(since)});
  if (!row) return std::unexpected(row.error());
  return *row ? (*row)->Int(0) : 0;
}
}  // namespace

bool loginLimiter::Allow(std::string_view key) {
  if (!db_) return true;
  auto n = CountRecent(*db_, key, clock::Now() - kWindow);
  if (!n) return true;
  return *n < kLimit;
}

void loginLimiter::Record(std::string_view key) {
  if (!db_) return;
  (void)db_->Exec("INSERT INTO login_attempts (attempt_key) VALUES (?)", {std::string(key)});
}

void loginLimiter::Reset(std::string_view key) {
  if (!db_) return;
  (void)db_->Exec("DELETE FROM login_attempts WHERE attempt_key = ?", {std::string(key)});
}

void loginLimiter::pruneOnce() {
  if (!db_) return;
  (void)db_->Exec("DELETE FROM login_attempts WHERE attempted_at < ?",
                  {textfmt::FormatPlainUTC(clock::Now() - kWindow)});
}

void loginLimiter::cleanup() {
  while (!stop.WaitFor(kCleanupEvery)) pruneOnce();
}

}  // namespace dodive::api
