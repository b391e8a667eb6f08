/*
 * Creates session rows and turns a presented token back into a session and its user. An unknown or
 * expired token is a normal result with both pointers null; an error means that the read itself
 * failed. FullySignedIn then judges the pair.
 */
#include "auth/auth.h"
#include "log/log.h"
#include "store/db.h"
#include "store/users.h"

namespace dodive::auth {

Result<store::Session> CreateSession(store::DB& db, int64_t userID, std::string_view ip,
                                     std::string_view userAgent) {
  auto tok = GenerateToken();
  if (!tok) return Wrapped(tok.error(), "generate token");
  store::Session s;
  s.Token = *tok;
  s.TokenHash = store::SessionTokenHash(s.Token);
  s.UserID = userID;
  // Until this turns true, FullySignedIn refuses the session of a user with TOTP enabled.
  s.TwoFAVerified = false;
  s.ExpiresAt = clock::Now() + kSessionLifetime;
  s.IP = std::string(ip);
  s.UserAgent = std::string(userAgent.substr(0, kUserAgentMax));
  auto st = store::CreateSession(db, s);
  if (!st) return Wrapped(st.error(), "persist session");
  // Set after the insert from a second clock reading, so in the returned value the span to
  // ExpiresAt can be slightly under 24 hours.
  s.CreatedAt = clock::Now();
  return s;
}

Result<Validated> ValidateSession(store::DB& db, std::string_view token) {
  Validated v;
  if (token.empty()) return v;
  // Session and user in one read: this runs before every signed-in request.
  auto got = store::GetSessionWithUser(db, token);
  if (!got) return std::unexpected(got.error());
  if (!*got) return v;
  if (clock::Now() > (*got)->session.ExpiresAt) {
    (void)store::DeleteSession(db, token);
    // The token counts as not signed in even when the delete failed, since its result is ignored.
    return v;
  }
  v.session = std::make_shared<store::Session>(std::move((*got)->session));
  // A session can come back without a user, so callers must test the pointer before they
  // dereference it for FullySignedIn.
  if ((*got)->user) v.user = std::make_shared<store::User>(std::move(*(*got)->user));
  return v;
}

bool FullySignedIn(const store::Session& s, const store::User& u) {
  return !u.TOTPEnabled || s.TwoFAVerified;
}

}  // namespace dodive::auth
