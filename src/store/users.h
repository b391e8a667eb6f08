// The web interface's own accounts: users (password hash, second factor, role), their login
// sessions and the audit trail of administrative changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "clock/clock.h"
#include "store/db.h"

namespace dodive::store {

struct User {
  int64_t ID = 0;
  std::string Username;
  std::string Email;
  std::string PasswordHash;  // bcrypt hash made by the caller; never serialised
  std::string TOTPSecret;    // always the opened plain secret in memory; never serialised
  bool TOTPEnabled = false;
  int64_t TOTPLastStep = 0;  // never serialised
  std::string Role;          // "admin" or "viewer"; empty counts as admin
  clock::TimePoint CreatedAt{};
  clock::TimePoint UpdatedAt{};

  bool IsAdmin() const { return Role == "admin" || Role.empty(); }
  bool IsViewer() const { return Role == "viewer"; }
};
// Role tests that also answer for an absent user (both false).
inline bool IsAdmin(const User* u) {
  return u != nullptr && u->IsAdmin();
}
inline bool IsViewer(const User* u) {
  return u != nullptr && u->IsViewer();
}

// A login session. The database keeps only the SHA-256 of the token (lowercase hex), so a
// copy of the database cannot take over a session; every operation takes the raw token and
// hashes it itself.
struct Session {
  std::string Token;      // the raw token; empty for rows read by ListUserSessions
  std::string TokenHash;  // the stored digest; its first 16 characters are the public id
  int64_t UserID = 0;
  bool TwoFAVerified = false;
  clock::TimePoint ExpiresAt{};
  clock::TimePoint CreatedAt{};
  std::string IP;
  std::string UserAgent;
};

struct ActivityLog {
  int64_t ID = 0;
  std::optional<int64_t> UserID;  // absent for background actions and deleted users
  std::string Username;
  std::string IP;
  std::string Action;
  std::string Target;
  std::string Detail;
  std::string Changes;  // JSON list of field changes; empty when there are none
  clock::TimePoint CreatedAt{};
};

void to_json(nlohmann::json& j, const User& u);
void to_json(nlohmann::json& j, const Session& s);
void to_json(nlohmann::json& j, const ActivityLog& a);

// The lowercase hexadecimal SHA-256 of a session token: what the sessions table stores.
std::string SessionTokenHash(std::string_view token);

// ---- users ----

// Sets an empty role to "admin", inserts the user and fills ID, CreatedAt and UpdatedAt.
// A duplicate name or e-mail is the database's unique-constraint error.
Status CreateUser(DB& db, User& u);
// Exact (case-sensitive) name; nullopt when there is none. The TOTP secret is opened.
Result<std::optional<User>> GetUserByUsername(DB& db, std::string_view username);
Result<std::optional<User>> GetUserByID(DB& db, int64_t id);
// All users ordered by id.
Result<std::vector<User>> ListUsers(DB& db);
Status UpdateUserPassword(DB& db, int64_t id, std::string_view password_hash);
// Seals the secret (empty stays empty), stores it with the flag and resets the last step.
Status UpdateUserTOTP(DB& db, int64_t id, std::string_view secret, bool enabled);
Status UpdateUserTOTPLastStep(DB& db, int64_t id, int64_t step);
// Only "admin" and "viewer" are accepted.
Status UpdateUserRole(DB& db, int64_t id, std::string_view role);
// Sessions and passkeys go with the user; audit rows stay with user_id NULL.
Status DeleteUser(DB& db, int64_t id);
Result<int64_t> CountUsers(DB& db);
Result<int64_t> CountAdmins(DB& db);
// Seals TOTP secrets still stored in plain text; without a box it does nothing.
Status ReEncryptPlaintextTOTP(DB& db);

// ---- sessions ----

// Inserts s (Token is the raw token); created_at takes its default.
Status CreateSession(DB& db, const Session& s);
// Token, user, second-factor flag, expiry and creation time; nullopt when unknown. Expiry is
// not checked here.
Result<std::optional<Session>> GetSession(DB& db, std::string_view token);
// The session of the token with its user, read in one query (the check of every signed-in
// request); nullopt when the token is unknown, a session without user when the account is
// gone. Expiry is not checked here.
struct SessionWithUser {
  Session session;
  std::optional<User> user;
};
Result<std::optional<SessionWithUser>> GetSessionWithUser(DB& db, std::string_view token);
// The user's unexpired sessions, newest first (Token empty, TokenHash set).
Result<std::vector<Session>> ListUserSessions(DB& db, int64_t user_id);
Status MarkSession2FAVerified(DB& db, std::string_view token);
// Replaces the token, keeping every other field.
Status RotateSessionToken(DB& db, std::string_view old_token, std::string_view new_token);
Status DeleteSession(DB& db, std::string_view token);
// Deletes a session named by its stored digest (a row of ListUserSessions).
Status DeleteSessionByHash(DB& db, std::string_view token_hash);
// Deletes every session of the user except the one with `token` (an empty token keeps none).
Status DeleteUserSessionsExcept(DB& db, int64_t user_id, std::string_view token);
Status PurgeExpiredSessions(DB& db);

// ---- activity log ----

// created_at takes its default. The user id is stored only where it is the id of the user of
// that name in this database (else NULL; the name stays either way).
Status InsertActivity(DB& db, const ActivityLog& a);
// Newest rows first, at most `count` (outside 1..500: 100).
Result<std::vector<ActivityLog>> ListActivity(DB& db, int count);
// Rows created from `from` to `to` (both inclusive to the second) whose detail contains
// `filter` (ASCII case-insensitive; empty: every row), newest first, at most `count`
// (outside 1..1000: 200).
Result<std::vector<ActivityLog>> ListActivityRange(DB& db, clock::TimePoint from,
                                                   clock::TimePoint to, std::string_view filter,
                                                   int count);
// Deletes rows created before now minus `age`.
Status PruneOldActivity(DB& db, clock::Duration age);

}  // namespace dodive::store
