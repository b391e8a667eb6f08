// The stateless building blocks of signing in: session tokens, the session cookie, creating
// and validating session rows, TOTP codes with their replay guard, the QR code of a TOTP key,
// and bcrypt password hashes (cost 10) with the dummy hash that evens out sign-in timing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "clock/clock.h"

namespace dodive::store {
class DB;
struct User;
struct Session;
}  // namespace dodive::store

namespace dodive::auth {

// ---- tokens and cookie ----

inline constexpr std::string_view kSessionCookie = "zerv_session";
inline constexpr int kSessionMaxAge = 86400;
inline constexpr std::chrono::hours kSessionLifetime{24};
inline constexpr size_t kUserAgentMax = 400;

// 32 random bytes as 64 lowercase hex characters.
Result<std::string> GenerateToken();
// The Set-Cookie value of the session cookie: Path=/, Max-Age=86400, HttpOnly,
// SameSite=Strict, Secure when `secure`.
std::string SessionCookie(std::string_view token, bool secure);
// The expiring form (empty value, Max-Age=0, same attributes).
std::string ClearedSessionCookie(bool secure);

// ---- sessions ----

// New token, expiry now + 24 h, the address and the user agent cut to 400 bytes; inserts
// the row. Errors: "generate token: ...", "persist session: ...".
Result<store::Session> CreateSession(store::DB& db, int64_t userID, std::string_view ip,
                                     std::string_view userAgent);

struct Validated {
  std::shared_ptr<store::Session> session;  // null: not signed in
  std::shared_ptr<store::User> user;        // null: no such account
};
// Empty token: nothing, no database access. Expired sessions are deleted (best effort). A
// session whose expiry equals now is still valid.
Result<Validated> ValidateSession(store::DB& db, std::string_view token);
// A session counts as fully signed in when its user has no TOTP or it passed the second factor.
bool FullySignedIn(const store::Session& s, const store::User& u);

// ---- TOTP ----

struct TOTPKey {
  std::string secret;  // Base32, 32 characters (20 random bytes)
  std::string
      url;  // otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6&issuer=..&period=30&secret=..
  std::string issuer;
  std::string account;
};
Result<TOTPKey> GenerateTOTPKey(std::string_view issuer, std::string_view account);
// The 6-digit code of the secret at the given 30-second step (nullopt: secret not Base32).
std::optional<std::string> TOTPCode(std::string_view base32Secret, int64_t step);
// Tries the current, next and previous step; only steps after `lastStep` count. Returns
// whether a code matched and the matching step (0 when none).
std::pair<bool, int64_t> ValidateTOTPStep(std::string_view secret, std::string_view code,
                                          int64_t lastStep);
// The same at a given instant (tests).
std::pair<bool, int64_t> ValidateTOTPStepAt(std::string_view secret, std::string_view code,
                                            int64_t lastStep, clock::TimePoint now);

// A 256 × 256 PNG of the QR code of the key's URL, standard Base64 with padding.
Result<std::string> QRCodeBase64(const TOTPKey& key);
Result<std::string> QRCodePNG(std::string_view text, int size = 256);
// The same PNG as a `data:image/png;base64,…` URI, ready for an <img src>.
Result<std::string> QRCodeDataURI(std::string_view text, int size = 256);

// ---- passwords ----

inline constexpr int kBcryptCost = 10;
// bcrypt "$2b$" at cost 10. Passwords longer than 72 bytes are refused (bcrypt would
// silently ignore the rest).
Result<std::string> HashPassword(std::string_view password);
// Accepts $2a$, $2b$ and $2y$ hashes; constant-time comparison.
bool CheckPassword(std::string_view hash, std::string_view password);
// The bcrypt hash of a fixed dummy password, computed once (call at start-up).
const std::string& DummyHash();

// Base64 (standard alphabet, padded).
std::string Base64(std::string_view data);

}  // namespace dodive::auth
