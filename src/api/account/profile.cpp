// The own profile: password, TOTP on and off, passkey list, own sessions.
#include <algorithm>
#include <cctype>

#include "api/account/account.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "auth/auth.h"
#include "log/log.h"
#include "store/passkeys.h"
#include "store/settings.h"
#include "store/users.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

// A local path to return to: begins with "/", not with "//", and has no backslash.
std::string SafeLocalPath(std::string_view v) {
  // Trimming comes first, so " /setup " gives "/setup". "//host" is refused because a browser
  // reads it as another host, and a backslash because browsers treat it like "/". The empty result
  // leaves the choice of a default to the caller; handleProfilePassword takes "/profile".
  std::string t(textfmt::Trim(v, " \t\r\n"));
  if (!t.starts_with("/") || t.starts_with("//") || t.find('\\') != std::string::npos) return "";
  return t;
}

// An unlisted code gives "", unlike in ErrorText, so a new success code shows no text until it
// gets a line here.
std::string SuccessText(std::string_view code) {
  if (code == "password") return "Passwort aktualisiert. Andere Sitzungen wurden abgemeldet.";
  if (code == "2fa_enabled") return "Zwei-Faktor-Authentifizierung aktiviert.";
  if (code == "2fa_disabled") return "Zwei-Faktor-Authentifizierung deaktiviert.";
  if (code == "session_revoked") return "Sitzung widerrufen.";
  if (code == "others_revoked") return "Alle anderen Sitzungen abgemeldet.";
  if (code == "passkey_removed") return "Passkey entfernt.";
  return "";
}

// An unlisted code comes back unchanged, so that "server" or "hash_failed" from the handlers below
// still shows as something on the page.
std::string ErrorText(std::string_view code) {
  if (code == "wrong_password") return "Current password is incorrect.";
  if (code == "password_mismatch") return "Passwords do not match (min. 8 characters).";
  if (code == "totp_invalid") return "Invalid authentication code.";
  if (code == "rate_limited") return "Zu viele Versuche — bitte kurz warten.";
  return std::string(code);
}

// Checks the own password under the sign-in limiter (client address and user key), so a
// taken-over session cannot guess the password here faster than at the sign-in.
// Returns "" when the password is right, else the error code.
std::string CheckOwnPassword(Server& s, const Request& r, const store::User& u,
                             std::string_view password) {
  std::string ip = s.clientIP(r);
  std::string key = limiterUserKey(u.Username);
  // The address is asked first; when it is refused, || stops there and the user key is not
  // touched. Both come before the password check, so a refused request learns nothing about the
  // password.
  if (!s.limiter->Take(ip) || !s.limiter->Take(key)) return "rate_limited";
  if (!auth::CheckPassword(u.PasswordHash, password)) return "wrong_password";
  // Reached with the right password only. The wrong_password return above leaves both keys as they
  // stand.
  s.limiter->Reset(ip);
  s.limiter->Reset(key);
  return "";
}

std::string SessionTime(clock::TimePoint t) {
  return textfmt::FormatUTC(t, "%Y-%m-%d %H:%M");
}

// A failed read gives an empty list, so the profile page still renders.
nlohmann::json buildSessionViews(Server& s, int64_t userID, std::string_view currentToken) {
  auto list = nlohmann::json::array();
  auto rows = store::ListUserSessions(*s.db, userID);
  if (!rows) return list;
  // The rows carry the hash and not the token, so the token in use is hashed for the comparison.
  // Without a token this stays empty and no row is marked as current.
  std::string current = currentToken.empty() ? "" : store::SessionTokenHash(currentToken);
  for (const auto& row : *rows) {
    // The page gets the first 16 characters of the hash as the handle of a session.
    // handleSessionRevoke compares the same 16, so both places must change together.
    list.push_back({{"SID", row.TokenHash.substr(0, 16)},
                    {"IP", row.IP},
                    {"Browser", browserLabel(row.UserAgent)},
                    {"Created", SessionTime(row.CreatedAt)},
                    {"Expires", SessionTime(row.ExpiresAt)},
                    {"Current", !current.empty() && row.TokenHash == current}});
  }
  return list;
}

}  // namespace

// Gathers sessions and passkeys for the template. The handlers below end in a redirect back here
// with a code in the query, which SuccessText and ErrorText turn into words.
void handleProfilePage(Server& s, Request& r, Response& w) {
  auto user = userFromCtx(r);
  auto sess = sessionFromCtx(r);
  if (!user) {
    w.Redirect(303, "/login");
    return;
  }
  auto sessions = buildSessionViews(s, user->ID, sess ? sess->Token : "");
  auto passkeys = nlohmann::json::array();
  if (auto creds = store::ListWebAuthnCredentials(*s.db, user->ID)) {
    for (const auto& c : *creds) {
      passkeys.push_back({{"ID", c.ID},
                          {"Name", c.Name},
                          {"Created", tmpl::formatDate(c.CreatedAt)},
                          {"LastUsed", c.LastUsedAt ? tmpl::formatDateTime(*c.LastUsedAt) : ""}});
    }
  }
  std::string success = r.Query().Get("success");
  std::string error = r.Query().Get("error");
  // Must be read before the list is moved into the template data below; afterwards its size would
  // no longer be reliable.
  bool multiple = sessions.size() > 1;
  render(s, r, w, "profile.html",
         {{"NavPage", "profile"},
          {"Title", "Profile – " + s.appName},
          {"User", UserData(*user)},
          {"Sessions", std::move(sessions)},
          {"MultipleSessions", multiple},
          {"Passkeys", std::move(passkeys)},
          {"Success", success},
          {"Error", error},
          {"SuccessText", SuccessText(success)},
          {"ErrorText", error.empty() ? "" : ErrorText(error)}});
}

// The order matters: the current password is proved first, then the new one is checked, hashed and
// stored, and only then do the other sessions end. An early return thus leaves the old password
// and the sessions in place.
void handleProfilePassword(Server& s, Request& r, Response& w) {
  auto user = userFromCtx(r);
  std::string back = SafeLocalPath(r.FormValue("return_to"));
  if (back.empty()) back = "/profile";
  // With the default path a wrong password leads to "/profile?error=wrong_password". Status 303
  // makes the browser fetch that page with GET, so a reload does not send the form again.
  auto answer = [&](std::string_view kind, std::string_view code) {
    w.Redirect(303, back + "?" + std::string(kind) + "=" + std::string(code));
  };
  if (!user) {
    w.Redirect(303, "/login");
    return;
  }
  if (auto bad = CheckOwnPassword(s, r, *user, r.FormValue("current_password")); !bad.empty()) {
    return answer("error", bad);
  }
  std::string next = r.FormValue("new_password");
  // A mismatch and a short password share one code, whose text names both. A size of 7 is refused,
  // 8 passes.
  if (next != r.FormValue("confirm_password") || next.size() < 8) {
    return answer("error", "password_mismatch");
  }
  auto hash = auth::HashPassword(next);
  if (!hash) return answer("error", "hash_failed");
  if (!store::UpdateUserPassword(*s.db, user->ID, *hash)) return answer("error", "server");
  (void)store::SetOnboardingPwChanged(*s.db, true);
  // The session in use is spared by its token. A failure is logged and does not turn the answer
  // into an error, because the new password is already stored.
  if (auto sess = sessionFromCtx(r)) {
    auto st = store::DeleteUserSessionsExcept(*s.db, user->ID, sess->Token);
    if (!st) log::Warn("invalidate other sessions for user {}: {}", user->ID, st.error().message);
  }
  auditDetail(r, "Eigenes Passwort geändert");
  answer("success", "password");
}

void handleTOTPSetup(Server& s, Request& r, Response& w) {
  auto user = userFromCtx(r);
  if (!user) {
    w.Redirect(303, "/login");
    return;
  }
  // Going on would store a new secret with the flag false, which would switch an active second
  // factor off without the password that handleTOTPDisable asks for.
  if (user->TOTPEnabled) {
    w.Redirect(303, "/profile");
    return;
  }
  auto key = auth::GenerateTOTPKey(s.appName, user->Username);
  if (!key) {
    w.Error(500, "TOTP setup error");
    return;
  }
  auto qr = auth::QRCodeBase64(*key);
  if (!qr) {
    w.Error(500, "QR error");
    return;
  }
  // Stored with the flag false before the page is shown, because handleTOTPEnable takes the secret
  // from the database and not from the form. Opening the setup again replaces the secret, so the
  // QR code of an earlier page no longer fits.
  if (!store::UpdateUserTOTP(*s.db, user->ID, key->secret, false)) {
    w.Error(500, "TOTP setup error");
    return;
  }
  render(s, r, w, "2fa_setup.html",
         {{"Title", "Enable 2FA – " + s.appName},
          {"User", UserData(*user)},
          {"QRCode", *qr},
          {"Secret", key->secret},
          {"ProvURL", key->url},
          {"ReturnTo", r.FormValue("return_to") == "/setup" ? "/setup" : ""}});
}

// Second half of the setup: password, then limiter, then code, and only then the flag. What
// handleTOTPSetup stored stays unchanged until the code is accepted.
void handleTOTPEnable(Server& s, Request& r, Response& w) {
  auto user = userFromCtx(r);
  // Compared with one fixed path instead of being passed on, so any other value leads to the
  // profile.
  std::string back = r.FormValue("return_to") == "/setup" ? "/setup" : "/profile";
  if (!user) {
    w.Redirect(303, "/login");
    return;
  }
  if (auto bad = CheckOwnPassword(s, r, *user, r.FormValue("password")); !bad.empty()) {
    w.Redirect(303, back + "?error=" + bad);
    return;
  }
  // Reads the row for the secret that the setup stored. A failed read and a missing user get the
  // same answer.
  auto fresh = store::GetUserByID(*s.db, user->ID);
  if (!fresh || !*fresh) {
    w.Redirect(303, back + "?error=totp_invalid");
    return;
  }
  // Wrong codes count like wrong second factors at the sign-in.
  std::string ip = s.clientIP(r);
  // User 7 counts under "2fa:7", apart from the key used for the password.
  std::string key = "2fa:" + std::to_string(user->ID);
  if (!s.limiter->Allow(ip) || !s.limiter->Allow(key)) {
    w.Redirect(303, back + "?error=rate_limited");
    return;
  }
  // step belongs to the accepted code and is stored below as the user's last step, once the second
  // factor is on.
  auto [accepted, step] = auth::ValidateTOTPStep((*fresh)->TOTPSecret, r.FormValue("code"), 0);
  if (!accepted) {
    s.limiter->Record(ip);
    s.limiter->Record(key);
    w.Redirect(303, back + "?error=totp_invalid");
    return;
  }
  s.limiter->Reset(key);
  // Writes back the very secret the code was checked against, now with the flag true.
  if (!store::UpdateUserTOTP(*s.db, user->ID, (*fresh)->TOTPSecret, true)) {
    w.Redirect(303, back + "?error=server");
    return;
  }
  (void)store::UpdateUserTOTPLastStep(*s.db, user->ID, step);
  // The accepted code also counts as the second factor of this session.
  if (auto sess = sessionFromCtx(r)) (void)store::MarkSession2FAVerified(*s.db, sess->Token);
  auditDetail(r, "2FA (TOTP) aktiviert");
  w.Redirect(303, back + "?success=2fa_enabled");
}

void handleTOTPDisable(Server& s, Request& r, Response& w) {
  auto user = userFromCtx(r);
  if (!user) {
    w.Redirect(303, "/login");
    return;
  }
  if (auto bad = CheckOwnPassword(s, r, *user, r.FormValue("password")); !bad.empty()) {
    w.Redirect(303, "/profile?error=" + bad);
    return;
  }
  // Clears the secret together with the flag, so the old authenticator entry cannot be switched on
  // again.
  if (!store::UpdateUserTOTP(*s.db, user->ID, "", false)) {
    w.Redirect(303, "/profile?error=server");
    return;
  }
  auditDetail(r, "2FA (TOTP) deaktiviert");
  w.Redirect(303, "/profile?success=2fa_disabled");
}

// Looks only through the user's own rows, so the handle of someone else's session finds nothing.
// The delete uses the full hash from the row, not the value from the request.
void handleSessionRevoke(Server& s, Request& r, Response& w) {
  auto user = userFromCtx(r);
  auto sess = sessionFromCtx(r);
  if (!user) {
    w.Redirect(303, "/login");
    return;
  }
  std::string sid = r.Param("sid");
  if (auto rows = store::ListUserSessions(*s.db, user->ID)) {
    for (const auto& row : *rows) {
      // The length test turns away an empty or shortened handle even if a stored hash were shorter
      // than 16 characters.
      if (row.TokenHash.substr(0, 16) != sid || sid.size() != 16) continue;
      (void)store::DeleteSessionByHash(*s.db, row.TokenHash);
      // Revoking the session in use amounts to signing out: its cookie is cleared and the browser
      // goes to the sign-in.
      if (sess && store::SessionTokenHash(sess->Token) == row.TokenHash) {
        s.ClearSessionCookie(w, r);
        w.Redirect(303, "/login");
        return;
      }
      auditDetail(r, "Sitzung widerrufen ({})", row.IP);
      break;
    }
  }
  // A handle that matches no row, such as one of a session already ended, arrives here too.
  w.Redirect(303, "/profile?success=session_revoked");
}

void handleSessionRevokeOthers(Server& s, Request& r, Response& w) {
  auto user = userFromCtx(r);
  auto sess = sessionFromCtx(r);
  if (!user) {
    w.Redirect(303, "/login");
    return;
  }
  // Without a session the token is empty, the value handleUserDelete passes to spare none.
  if (!store::DeleteUserSessionsExcept(*s.db, user->ID, sess ? sess->Token : "")) {
    w.Redirect(303, "/profile?error=server");
    return;
  }
  auditDetail(r, "Alle anderen Sitzungen abgemeldet");
  w.Redirect(303, "/profile?success=others_revoked");
}

}  // namespace dodive::api
