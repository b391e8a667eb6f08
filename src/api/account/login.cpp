// Password and second-factor sign-in, sign-out, and the audit rows of these events.
#include <algorithm>
#include <cctype>

#include "api/account/account.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "auth/auth.h"
#include "log/log.h"
#include "store/settings.h"
#include "store/users.h"

namespace dodive::api {

namespace {

std::string SessionToken(const Request& r) {
  auto c = r.Cookie(auth::kSessionCookie);
  return c ? *c : std::string{};
}

// Maps the error code of the login redirect to display text. An unknown code gets the general
// message, so text from the query never becomes the message itself.
std::string LoginErrorText(std::string_view code) {
  if (code.empty()) return "";
  if (code == "invalid") return "Benutzername oder Passwort ungültig.";
  if (code == "rate_limited") return "Zu viele Versuche — bitte kurz warten.";
  return "Ein Fehler ist aufgetreten.";
}

}  // namespace

// Failure to write the row is logged and not returned, so a sign-in or sign-out goes on without
// its audit entry. Without a user the row carries a placeholder name and no user ID is set.
void auditAuth(Server& s, const Request& r, const store::User* user, std::string_view action,
               std::string_view detail) {
  if (!s.db) return;
  store::ActivityLog row;
  if (user) {
    row.UserID = user->ID;
    row.Username = user->Username;
  } else {
    row.Username = "(unbekannt)";
  }
  row.IP = s.clientIP(r);
  row.Action = std::string(action);
  row.Target = r.path;
  row.Detail = std::string(detail);
  auto st = store::InsertActivity(*s.db, row);
  if (!st) log::Warn("Audit-Eintrag für {}: {}", action, st.error().message);
}

void handleLoginPage(Server& s, Request& r, Response& w) {
  std::string code = r.Query().Get("error");
  std::string design;
  if (s.db) {
    // A failed read leaves design empty, and the page is still rendered.
    if (auto v = store::GetUIDesignDefault(*s.db)) design = *v;
  }
  renderPage(r, w, "login.html",
             {{"Title", "Login – " + s.appName},
              {"Error", code},
              {"ErrorText", LoginErrorText(code)},
              {"DesignDefault", designDefaultJS(design)}});
}

void handleLoginSubmit(Server& s, Request& r, Response& w) {
  std::string ip = s.clientIP(r);
  std::string username = r.FormValue("username");
  std::string password = r.FormValue("password");
  // A name longer than any account's is refused before the limiter or the store sees it.
  if (username.size() > kMaxSignInName) {
    w.Redirect(303, "/login?error=invalid");
    return;
  }
  // The same key is used for Take and for Reset below; a success has to clear the very counter the
  // attempt was charged to.
  std::string userKey = limiterUserKey(username);
  // The attempt is taken before the password is checked (a success clears it below).
  if (!s.limiter->Take(ip) || !s.limiter->Take(userKey)) {
    w.Redirect(303, "/login?error=rate_limited");
    return;
  }
  std::optional<store::User> user;
  if (s.db) {
    auto u = store::GetUserByUsername(*s.db, username);
    if (u && *u) user = std::move(**u);
  }
  bool ok = false;
  if (user) {
    ok = auth::CheckPassword(user->PasswordHash, password);
  } else {
    (void)auth::CheckPassword(auth::DummyHash(), password);
  }
  if (!ok) {
    auditAuth(s, r, user ? &*user : nullptr, "LOGIN fehlgeschlagen",
              "Falsches Passwort oder unbekanntes Konto");
    w.Redirect(303, "/login?error=invalid");
    return;
  }
  s.limiter->Reset(ip);
  s.limiter->Reset(userKey);
  // The database is present here: ok can be true only with a user, and a user is loaded only when
  // s.db is set.
  auto sess = auth::CreateSession(*s.db, user->ID, ip, r.headers.Get("User-Agent"));
  if (!sess) {
    log::Warn("Sitzung für {} nicht angelegt: {}", user->Username, sess.error().message);
    w.Error(sess.error().Is(kErrDiskFull) ? 507 : 500,
            sess.error().Is(kErrDiskFull) ? kDiskFullText : "Session error");
    return;
  }
  // Set before the TOTP branch because the second-factor page and its submit find the half
  // signed-in session through this cookie.
  s.SetSessionCookie(w, r, sess->Token);
  if (user->TOTPEnabled) {
    auditAuth(s, r, &*user, "LOGIN Passwort ok", "Zweiter Faktor steht aus");
    w.Redirect(303, "/login/2fa");
    return;
  }
  auditAuth(s, r, &*user, "LOGIN erfolgreich", "Passwort (ohne 2FA)");
  w.Redirect(303, "/");
}

// Looks up the name for display only. Without a session the page still renders, with an empty
// name; handle2FASubmit is what sends such a request back to the login.
void handle2FAPage(Server& s, Request& r, Response& w) {
  std::string username;
  std::string tok = SessionToken(r);
  if (s.db && !tok.empty()) {
    auto sess = store::GetSession(*s.db, tok);
    if (sess && *sess) {
      auto u = store::GetUserByID(*s.db, (*sess)->UserID);
      if (u && *u) username = (*u)->Username;
    }
  }
  renderPage(r, w, "2fa.html",
             {{"Title", "Two-Factor Authentication – " + s.appName},
              {"Error", r.Query().Get("error")},
              {"Username", username}});
}

void handle2FASubmit(Server& s, Request& r, Response& w) {
  std::string ip = s.clientIP(r);
  std::string tok = SessionToken(r);
  std::optional<store::Session> sess;
  if (s.db && !tok.empty()) {
    auto got = store::GetSession(*s.db, tok);
    if (got && *got) sess = std::move(**got);
  }
  if (!sess) {
    w.Redirect(303, "/login");
    return;
  }
  // Counts code attempts per account, apart from the password counter, so a new session for the
  // same user does not bring fresh attempts.
  std::string twoFAKey = "2fa:" + std::to_string(sess->UserID);
  if (!s.limiter->Take(ip) || !s.limiter->Take(twoFAKey)) {
    w.Redirect(303, "/login/2fa?error=rate_limited");
    return;
  }
  auto u = store::GetUserByID(*s.db, sess->UserID);
  if (!u || !*u) {
    w.Redirect(303, "/login");
    return;
  }
  const store::User& user = **u;
  // The last accepted time step goes in and the newly matched one comes out, to be stored below as
  // the reference for the next sign-in.
  auto [accepted, step] =
      auth::ValidateTOTPStep(user.TOTPSecret, r.FormValue("code"), user.TOTPLastStep);
  if (!accepted) {
    auditAuth(s, r, &user, "LOGIN fehlgeschlagen", "Falscher 2FA-Code");
    w.Redirect(303, "/login/2fa?error=invalid");
    return;
  }
  s.limiter->Reset(ip);
  s.limiter->Reset(twoFAKey);
  (void)store::UpdateUserTOTPLastStep(*s.db, user.ID, step);
  // Must come before the rotation, since it finds the session by the old token. On failure the
  // session stays unverified and the user is sent back to the code page.
  if (!store::MarkSession2FAVerified(*s.db, tok)) {
    w.Redirect(303, "/login/2fa?error=server");
    return;
  }
  auditAuth(s, r, &user, "LOGIN erfolgreich", "Passwort + 2FA");
  // A new token after the second factor: the half signed-in token is of no further use.
  if (auto fresh = auth::GenerateToken()) {
    // The cookie changes only once the stored token has. If generating or rotating fails, the old
    // token, already marked verified, stays in use and the sign-in still succeeds.
    if (store::RotateSessionToken(*s.db, tok, *fresh)) s.SetSessionCookie(w, r, *fresh);
  }
  w.Redirect(303, "/");
}

void handleLogout(Server& s, Request& r, Response& w) {
  std::string tok = SessionToken(r);
  if (s.db) {
    // Resolved before the delete, because afterwards the token no longer leads to a user for the
    // audit row.
    auto v = auth::ValidateSession(*s.db, tok);
    if (v && v->user) auditAuth(s, r, v->user.get(), "LOGOUT", "");
    auto st = store::DeleteSession(*s.db, tok);
    // A session that has already ended (expired and purged, or signed out elsewhere) is done.
    if (!st && !st.error().Is(store::kErrNotFound))
      log::Warn("delete session on logout: {}", st.error().message);
    s.streams.Kick();  // the session's open streams end now
  }
  // Runs even if the delete failed or there is no database, so the browser drops its token in each
  // case.
  s.ClearSessionCookie(w, r);
  w.Redirect(303, "/login");
}

}  // namespace dodive::api
