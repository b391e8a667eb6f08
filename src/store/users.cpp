/*
 * Stores and reads the accounts, login sessions and audit rows behind the web interface. Queries
 * select their columns in a fixed order and hand the rows to a scan function. Two of these
 * functions and the joined session query read by position, so a column list and its reader have to
 * change together. Functions that take a session token hash it before it reaches SQL, while
 * DeleteSessionByHash expects the digest. TOTP secrets are sealed on the way in and opened on the
 * way out. Statements aimed at one row pass through detail::OneRow with a message for the missing
 * row; bulk statements use detail::ExecStatus.
 */
#include "store/users.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "store/detail/records.h"
#include "textfmt/textfmt.h"

namespace dodive::store {

using detail::TimeAt;

namespace {

// A new user column has to be added in three places: here, in ScanUser, and in the join of
// GetSessionWithUser, which spells out the same order by hand with a table prefix.
constexpr const char* kUserColumns =
    "id, username, email, password_hash, totp_secret, totp_enabled, totp_last_step, role, "
    "created_at, updated_at";

// The user's columns in the order of kUserColumns, starting at column `at`.
User ScanUser(DB& db, const Row& r, int at = 0) {
  // GetSessionWithUser passes at = 5 because five session columns come first: the id is then read
  // from column 5, the role from column 12 and updated_at from column 14.
  User u;
  u.ID = r.Int(at);
  u.Username = r.Text(at + 1);
  u.Email = r.Text(at + 2);
  u.PasswordHash = r.Text(at + 3);
  // Opening the secret needs the database handle, which is why the callers wrap this function in a
  // lambda that captures db.
  u.TOTPSecret = detail::OpenText(db, r.Text(at + 4));
  u.TOTPEnabled = r.Bool(at + 5);
  u.TOTPLastStep = r.Int(at + 6);
  u.Role = r.Text(at + 7);
  u.CreatedAt = TimeAt(r, at + 8);
  u.UpdatedAt = TimeAt(r, at + 9);
  return u;
}

// Reads by column name, not position, so that GetSession and ListUserSessions can share it
// although they select different columns.
Session ScanSession(const Row& r) {
  Session s;
  // The column is called token but holds the digest, so it fills TokenHash. Token stays empty
  // unless the caller puts the raw token back.
  s.TokenHash = r.Text("token");
  s.UserID = r.Int("user_id");
  s.TwoFAVerified = r.Bool("two_fa_verified");
  s.ExpiresAt = TimeAt(r, r.Index("expires_at"));
  s.CreatedAt = TimeAt(r, r.Index("created_at"));
  // A negative index means the query did not select the column. GetSession leaves out ip and
  // user_agent, so both stay empty there.
  if (r.Index("ip") >= 0) s.IP = r.Text("ip");
  if (r.Index("user_agent") >= 0) s.UserAgent = r.Text("user_agent");
  return s;
}

// The order must match the indexes 0 to 8 in ScanActivity.
constexpr const char* kActivityColumns =
    "id, user_id, username, ip, action, target, detail, changes, created_at";

ActivityLog ScanActivity(const Row& r) {
  ActivityLog a;
  a.ID = r.Int(0);
  // Kept optional so that a NULL user id stays distinct from a real number such as 0.
  a.UserID = r.OptInt(1);
  a.Username = r.Text(2);
  a.IP = r.Text(3);
  a.Action = r.Text(4);
  a.Target = r.Text(5);
  a.Detail = r.Text(6);
  a.Changes = r.Text(7);
  a.CreatedAt = TimeAt(r, 8);
  return a;
}

}  // namespace

// The JSON library finds these overloads by argument type, so they have to live in the namespace
// of the structs. A new field of User reaches the output only when it is listed here, which keeps
// the password hash and the TOTP state out of answers.
void to_json(nlohmann::json& j, const User& u) {
  j = nlohmann::json{{"id", u.ID},
                     {"username", u.Username},
                     {"email", u.Email},
                     {"totp_enabled", u.TOTPEnabled},
                     {"role", u.Role},
                     {"created_at", detail::JsonTime(u.CreatedAt)},
                     {"updated_at", detail::JsonTime(u.UpdatedAt)}};
}

// TokenHash is left out as well. For a session read by GetSession or GetSessionWithUser, ip and
// user_agent come out as empty strings because those queries do not select them.
void to_json(nlohmann::json& j, const Session& s) {
  // The token is a bearer credential and is never serialised.
  j = nlohmann::json{{"user_id", s.UserID},
                     {"two_fa_verified", s.TwoFAVerified},
                     {"expires_at", detail::JsonTime(s.ExpiresAt)},
                     {"created_at", detail::JsonTime(s.CreatedAt)},
                     {"ip", s.IP},
                     {"user_agent", s.UserAgent}};
}

void to_json(nlohmann::json& j, const ActivityLog& a) {
  j = nlohmann::json::object();
  j["id"] = a.ID;
  // Without a user id the key is missing altogether instead of being null, so readers have to test
  // for its presence.
  if (a.UserID) j["user_id"] = *a.UserID;
  j["username"] = a.Username;
  j["ip"] = a.IP;
  j["action"] = a.Action;
  j["target"] = a.Target;
  j["detail"] = a.Detail;
  j["changes"] = a.Changes;
  j["created_at"] = detail::JsonTime(a.CreatedAt);
}

namespace {
// SHA-256 fetched from the provider once: EVP_sha256() alone makes every digest look the
// implementation up again under the provider store's lock.
const EVP_MD* Sha256() {
  // A local static is initialised once even when several threads arrive together. The fetched
  // digest is kept for the life of the process and is not freed.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // EVP_MD_fetch returns null when no loaded provider offers the digest; the built-in handle
    // then takes its place.
    return m ? m : EVP_sha256();
  }();
  return md;
}
}  // namespace

// Uses no salt, since the same token must give the same text each time: sessions are found by
// comparing this value for equality. The 32 digest bytes become 64 hex characters.
std::string SessionTokenHash(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), md, &n, Sha256(), nullptr);
  return textfmt::HexEncode(md, n);
}

// ---- users ----

Status CreateUser(DB& db, User& u) {
  // Written into the caller's struct before the insert, so the role stays "admin" there even when
  // the insert fails.
  if (u.Role.empty()) u.Role = "admin";
  // RETURNING brings back the id and the default times in the same statement, so no second query
  // is needed. The TOTP fields of u are not part of the insert and have to be set through
  // UpdateUserTOTP.
  auto row = db.QueryRow(
      "INSERT INTO users (username, email, password_hash, role) VALUES (?, ?, ?, ?) "
      "RETURNING id, created_at, updated_at",
      {u.Username, u.Email, u.PasswordHash, u.Role});
  // The outer result tells whether the query failed, the inner optional whether it gave a row;
  // both must hold before the columns are read.
  if (!row) return std::unexpected(row.error());
  if (!*row) return Err("user insert returned no row");
  u.ID = (*row)->Int(0);
  u.CreatedAt = TimeAt(**row, 1);
  u.UpdatedAt = TimeAt(**row, 2);
  return {};
}

Result<std::optional<User>> GetUserByUsername(DB& db, std::string_view username) {
  return detail::QueryOne<User>(
      db, std::string("SELECT ") + kUserColumns + " FROM users WHERE username = ?", {username},
      [&](const Row& r) { return ScanUser(db, r); });
}

Result<std::optional<User>> GetUserByID(DB& db, int64_t id) {
  return detail::QueryOne<User>(db,
                                std::string("SELECT ") + kUserColumns + " FROM users WHERE id = ?",
                                {id}, [&](const Row& r) { return ScanUser(db, r); });
}

Result<std::vector<User>> ListUsers(DB& db) {
  return detail::QueryList<User>(db,
                                 std::string("SELECT ") + kUserColumns + " FROM users ORDER BY id",
                                 {}, [&](const Row& r) { return ScanUser(db, r); });
}

namespace {
// Shared by the updates and the delete that address a user by id; id 7 gives "Benutzer 7 nicht
// gefunden".
std::string UserMissing(int64_t id) {
  return fmt::format("Benutzer {} nicht gefunden", id);
}
}  // namespace

// Expects the finished hash, not the password. Sessions are left as they are; ending the others
// takes a separate call to DeleteUserSessionsExcept.
Status UpdateUserPassword(DB& db, int64_t id, std::string_view password_hash) {
  return detail::OneRow(
      db.Exec("UPDATE users SET password_hash = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
              {password_hash, id}),
      UserMissing(id));
}

Status UpdateUserTOTP(DB& db, int64_t id, std::string_view secret, bool enabled) {
  // Sealing comes before the update, so a failure here leaves the row with its old secret and
  // flag. The update then resets the last step even if the caller changes nothing but the flag.
  auto sealed = detail::SealText(db, secret);
  if (!sealed) return std::unexpected(sealed.error());
  return detail::OneRow(
      db.Exec("UPDATE users SET totp_secret = ?, totp_enabled = ?, totp_last_step = 0, "
              "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
              {*sealed, enabled, id}),
      UserMissing(id));
}

// Leaves updated_at alone, unlike the password, TOTP and role updates.
Status UpdateUserTOTPLastStep(DB& db, int64_t id, int64_t step) {
  return detail::OneRow(db.Exec("UPDATE users SET totp_last_step = ? WHERE id = ?", {step, id}),
                        UserMissing(id));
}

Status UpdateUserRole(DB& db, int64_t id, std::string_view role) {
  // An empty role is refused here, although User::IsAdmin accepts one on a stored row. Quote makes
  // blanks and control characters in the rejected value visible.
  if (role != "admin" && role != "viewer")
    return Errf("invalid role {} (must be admin or viewer)", textfmt::Quote(role));
  return detail::OneRow(
      db.Exec("UPDATE users SET role = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?", {role, id}),
      UserMissing(id));
}

Status DeleteUser(DB& db, int64_t id) {
  return detail::OneRow(db.Exec("DELETE FROM users WHERE id = ?", {id}), UserMissing(id));
}

Result<int64_t> CountUsers(DB& db) {
  // COUNT(*) gives one row even for an empty table, so the 0 below only covers a result without
  // rows.
  auto row = db.QueryRow("SELECT COUNT(*) FROM users");
  if (!row) return std::unexpected(row.error());
  return *row ? (*row)->Int(0) : 0;
}

Result<int64_t> CountAdmins(DB& db) {
  // The empty role is counted because User::IsAdmin treats it as admin; the two conditions have to
  // stay in step.
  auto row = db.QueryRow("SELECT COUNT(*) FROM users WHERE role = 'admin' OR role = ''");
  if (!row) return std::unexpected(row.error());
  return *row ? (*row)->Int(0) : 0;
}

Status ReEncryptPlaintextTOTP(DB& db) {
  if (!db.SecretBox()) return {};
  auto rows = db.Query("SELECT id, totp_secret FROM users WHERE totp_secret != '' ORDER BY id");
  if (!rows) return std::unexpected(rows.error());
  struct Plain {
    int64_t id;
    std::string secret;
  };
  // The plain secrets are collected first, so the selection is complete before the first row is
  // changed.
  std::vector<Plain> todo;
  for (const auto& r : *rows) {
    auto s = r.Text(1);
    // Skipping sealed values makes the function repeatable and prevents a secret from being sealed
    // twice.
    if (!detail::IsSealedText(s)) todo.push_back({r.Int(0), std::move(s)});
  }
  // The function opens no transaction of its own. An error ends the loop with the earlier rows
  // already updated, and a later run picks up the ones still in plain text.
  for (const auto& p : todo) {
    auto sealed = detail::SealText(db, p.secret);
    if (!sealed) return std::unexpected(sealed.error());
    DODIVE_TRY(detail::OneRow(db.Exec("UPDATE users SET totp_secret=? WHERE id=?", {*sealed, p.id}),
                              UserMissing(p.id)));
  }
  return {};
}

// ---- sessions ----

Status CreateSession(DB& db, const Session& s) {
  return detail::ExecStatus(db.Exec(
      "INSERT INTO sessions (token, user_id, two_fa_verified, expires_at, ip, user_agent) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {SessionTokenHash(s.Token), s.UserID, s.TwoFAVerified, s.ExpiresAt, s.IP, s.UserAgent}));
}

Result<std::optional<Session>> GetSession(DB& db, std::string_view token) {
  auto s = detail::QueryOne<Session>(db,
                                     "SELECT token, user_id, two_fa_verified, expires_at, "
                                     "created_at FROM sessions WHERE token = ?",
                                     {SessionTokenHash(token)}, ScanSession);
  // The database cannot supply the raw token, so it is restored from the argument. An error or an
  // unknown token passes through untouched.
  if (s && *s) (*s)->Token = std::string(token);
  return s;
}

Result<std::optional<SessionWithUser>> GetSessionWithUser(DB& db, std::string_view token) {
  // Session columns 0-4, then the user's (all NULL when the account is gone).
  static const std::string sql =
      "SELECT s.token, s.user_id, s.two_fa_verified, s.expires_at, s.created_at, "
      "u.id, u.username, u.email, u.password_hash, u.totp_secret, u.totp_enabled, "
      "u.totp_last_step, u.role, u.created_at, u.updated_at "
      "FROM sessions s LEFT JOIN users u ON u.id = s.user_id WHERE s.token = ?";
  return detail::QueryOne<SessionWithUser>(db, sql, {SessionTokenHash(token)}, [&](const Row& r) {
    SessionWithUser out;
    out.session.Token = std::string(token);
    out.session.TokenHash = r.Text(0);
    out.session.UserID = r.Int(1);
    out.session.TwoFAVerified = r.Bool(2);
    out.session.ExpiresAt = TimeAt(r, 3);
    out.session.CreatedAt = TimeAt(r, 4);
    // The left join still yields the session when its account is gone, and u.id is then NULL.
    // Testing it first keeps out.user empty; a User built from NULL columns could end up with an
    // empty role, which counts as admin.
    if (!r.IsNull(5)) out.user = ScanUser(db, r, 5);
    return out;
  });
}

// The comparison is strict here and in PurgeExpiredSessions, so a session whose expiry equals the
// compared time is neither listed nor purged.
Result<std::vector<Session>> ListUserSessions(DB& db, int64_t user_id) {
  return detail::QueryList<Session>(
      db,
      "SELECT token, user_id, two_fa_verified, expires_at, created_at, ip, user_agent "
      "FROM sessions WHERE user_id = ? AND expires_at > ? ORDER BY created_at DESC",
      {user_id, detail::PlainNow()}, ScanSession);
}

Status MarkSession2FAVerified(DB& db, std::string_view token) {
  return detail::OneRow(
      db.Exec("UPDATE sessions SET two_fa_verified = 1 WHERE token = ?", {SessionTokenHash(token)}),
      "Sitzung nicht gefunden");
}

// One UPDATE swaps the digest, so there is no moment at which both tokens or neither of them work.
// The second-factor flag and the expiry carry over, and the caller must use the new token from
// then on.
Status RotateSessionToken(DB& db, std::string_view old_token, std::string_view new_token) {
  return detail::OneRow(db.Exec("UPDATE sessions SET token = ? WHERE token = ?",
                                {SessionTokenHash(new_token), SessionTokenHash(old_token)}),
                        "Sitzung nicht gefunden");
}

Status DeleteSession(DB& db, std::string_view token) {
  return DeleteSessionByHash(db, SessionTokenHash(token));
}

// The digest is compared as given. A raw token passed here would not be hashed and so would match
// nothing.
Status DeleteSessionByHash(DB& db, std::string_view token_hash) {
  return detail::OneRow(db.Exec("DELETE FROM sessions WHERE token = ?", {token_hash}),
                        "Sitzung nicht gefunden");
}

Status DeleteUserSessionsExcept(DB& db, int64_t user_id, std::string_view token) {
  // An empty token names no session (no stored digest is empty), so every session goes.
  std::string keep = token.empty() ? std::string() : SessionTokenHash(token);
  // Both conditions apply: a token that belongs to another user protects none of this user's
  // sessions.
  return detail::ExecStatus(
      db.Exec("DELETE FROM sessions WHERE user_id = ? AND token != ?", {user_id, keep}));
}

Status PurgeExpiredSessions(DB& db) {
  return detail::ExecStatus(
      db.Exec("DELETE FROM sessions WHERE expires_at < ?", {detail::PlainNow()}));
}

// ---- activity log ----

Status InsertActivity(DB& db, const ActivityLog& a) {
  // The id is the one the acting user had where the request began; the database written to may
  // since be another one (a restore swapped it in, the user was deleted), in which that id is
  // nobody or someone else. It is kept only where it still names the user of that name.
  return detail::ExecStatus(db.Exec(
      "INSERT INTO activity_log (user_id, username, ip, action, target, detail, changes) "
      "SELECT CASE WHEN EXISTS (SELECT 1 FROM users WHERE id = ?1 AND username = ?2) THEN ?1 END, "
      "?2, ?3, ?4, ?5, ?6, ?7",
      {a.UserID, a.Username, a.IP, a.Action, a.Target, a.Detail, a.Changes}));
}

// Ordering by id follows the order of insertion, also among rows that share the same created_at.
Result<std::vector<ActivityLog>> ListActivity(DB& db, int count) {
  return detail::QueryList<ActivityLog>(
      db, std::string("SELECT ") + kActivityColumns + " FROM activity_log ORDER BY id DESC LIMIT ?",
      {detail::ClampLimit(count, 1, 500, 100)}, ScanActivity);
}

Result<std::vector<ActivityLog>> ListActivityRange(DB& db, clock::TimePoint from,
                                                   clock::TimePoint to, std::string_view filter,
                                                   int count) {
  std::string sql = std::string("SELECT ") + kActivityColumns +
                    " FROM activity_log WHERE created_at >= ? AND created_at <= ?";
  // The arguments must be appended in the order of the question marks: from, to, the optional
  // filter, then the limit.
  Args args{detail::Plain(from), detail::Plain(to)};
  if (!filter.empty()) {
    // SQL sees a single backslash as the escape character. It has to be the one detail::EscapeLike
    // puts before wildcards, so that a percent sign in the filter is searched for literally.
    sql += " AND detail LIKE ? ESCAPE '\\'";
    args.emplace_back("%" + detail::EscapeLike(filter) + "%");
  }
  // The id decides between rows with equal times, which keeps the order stable from one call to
  // the next.
  sql += " ORDER BY created_at DESC, id DESC LIMIT ?";
  args.emplace_back(detail::ClampLimit(count, 1, 1000, 200));
  return detail::QueryList<ActivityLog>(db, sql, args, ScanActivity);
}

Status PruneOldActivity(DB& db, clock::Duration age) {
  return detail::ExecStatus(
      db.Exec("DELETE FROM activity_log WHERE created_at < ?", {detail::CutOff(age)}));
}

}  // namespace dodive::store
