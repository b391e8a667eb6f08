// Passkeys: registration and removal on the own profile, and the password-less sign-in.
//
// The ceremonies run in two requests each: begin answers the WebAuthn options and keeps the
// ceremony state in the challenge store under a fresh id (`cid`); finish takes that state
// (once) and lets the relying party verify the browser's response. Every refusal of the JSON
// endpoints is a JSON error object with status 200; the page scripts look for `error`.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "api/account/account.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "auth/auth.h"
#include "log/log.h"
#include "store/passkeys.h"
#include "store/users.h"
#include "webauthn/webauthn.h"

namespace dodive::api {

namespace {

constexpr size_t kBeginBodyMax = 4096;

// The request body as a JSON object of at most 4096 bytes; anything else gives nullopt.
std::optional<nlohmann::json> SmallJSONBody(const Request& r) {
  auto body = r.body.ReadAll();
  if (!body || body->size() > kBeginBodyMax) return std::nullopt;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A text member of the begin body ("" when absent or not text).
std::string BodyText(const std::optional<nlohmann::json>& j, const char* key) {
  if (!j) return "";
  auto it = j->find(key);
  if (it == j->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The host of a Host header without its port; the whole value when it carries none (or is not
// of the form host:port / [v6]:port).
std::string HostWithoutPort(std::string_view host) {
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':' &&
        host.find(':', close + 2) == std::string_view::npos)
      return std::string(host.substr(1, close - 1));
    return std::string(host);
  }
  auto colon = host.find(':');
  if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos)
    return std::string(host);
  return std::string(host.substr(0, colon));
}

// The number of characters of valid UTF-8 text; nullopt when the text is not valid UTF-8 or
// holds control characters.
std::optional<size_t> NameLength(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    if (len == 1 && (c < 0x20 || c == 0x7f)) return std::nullopt;
    uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values beyond Unicode.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return std::nullopt;
    i += len;
    ++n;
  }
  return n;
}

}  // namespace

// The relying-party settings of this request: the Host header without port as id, the
// application name, and the one origin (scheme of the secure-request rule, "://", Host).
Result<webauthn::RelyingParty> webauthnFor(Server& s, const Request& r) {
  std::string host = r.host.empty() ? r.headers.Get("Host") : r.host;
  std::string origin = std::string(s.isSecure(r) ? "https" : "http") + "://" + host;
  return webauthn::NewRelyingParty(HostWithoutPort(host), s.appName, std::move(origin));
}

// The user with every stored passkey that decodes; a record that does not decode is skipped.
Result<webauthn::User> loadWebauthnUser(Server& s, const store::User& u) {
  webauthn::User out{u.ID, u.Username, {}};
  auto rows = store::ListWebAuthnCredentials(*s.db, u.ID);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    auto c = webauthn::CredentialFromText(row.Data);
    if (!c) {
      log::Warn("passkey {} of user {} unreadable: {}", row.ID, u.ID, c.error().message);
      continue;
    }
    out.creds.push_back(std::move(*c));
  }
  return out;
}

// The password check guarding passkey changes, limited per user ("reauth:<id>").
bool reauthPassword(Server& s, const Request& r, std::string_view password) {
  auto user = userFromCtx(r);
  if (!user) return false;
  std::string key = "reauth:" + std::to_string(user->ID);
  if (!s.limiter->Take(key)) return false;
  if (!auth::CheckPassword(user->PasswordHash, password)) return false;
  s.limiter->Reset(key);
  return true;
}

void handleWebAuthnRegisterBegin(Server& s, Request& r, Response& w) {
  auto user = userFromCtx(r);
  auto body = SmallJSONBody(r);
  if (!user || !reauthPassword(s, r, BodyText(body, "password"))) {
    jsonErr(w, "Passwort falsch oder zu viele Versuche");
    return;
  }
  auto rp = webauthnFor(s, r);
  if (!rp) {
    jsonErr(w, "WebAuthn-Init: " + rp.error().message);
    return;
  }
  auto wu = loadWebauthnUser(s, *user);
  if (!wu) {
    jsonErr(w, wu.error().message);
    return;
  }
  // The stored passkeys go into the exclusion list, so one authenticator is not registered
  // twice.
  auto begun = webauthn::BeginRegistration(*rp, *wu);
  if (!begun) {
    jsonErr(w, "Registrierung konnte nicht gestartet werden: " + begun.error().message);
    return;
  }
  auto cid = s.waChallenges->Put(std::move(begun->session), user->Username);
  if (!cid) {
    jsonErr(w, "Registrierung konnte nicht gestartet werden: " + cid.error().message);
    return;
  }
  writeJSON(w, {{"cid", *cid}, {"options", begun->options}});
}

void handleWebAuthnRegisterFinish(Server& s, Request& r, Response& w) {
  auto user = userFromCtx(r);
  if (!user) {
    jsonErr(w, "Challenge gehört zu einer anderen Anmeldung");
    return;
  }
  std::string name = r.Query().Get("name");
  auto nameLen = NameLength(name);
  if (!nameLen) {
    jsonErr(w, "Ungültiger Passkey-Name");
    return;
  }
  if (*nameLen > kPasskeyNameMax) {
    jsonErr(w, "Passkey-Name zu lang (höchstens " + std::to_string(kPasskeyNameMax) + " Zeichen)");
    return;
  }
  auto entry = s.waChallenges->Take(r.Query().Get("cid"));
  if (!entry) {
    jsonErr(w, "Challenge abgelaufen — bitte erneut versuchen");
    return;
  }
  auto rp = webauthnFor(s, r);
  if (!rp) {
    jsonErr(w, rp.error().message);
    return;
  }
  if (entry->user != user->Username) {
    jsonErr(w, "Challenge gehört zu einer anderen Anmeldung");
    return;
  }
  auto body = r.body.ReadAll();
  if (!body) {
    jsonErr(w, "Passkey-Registrierung fehlgeschlagen: " + body.error().message);
    return;
  }
  auto cred = webauthn::FinishRegistration(*rp, entry->session, *body);
  if (!cred) {
    jsonErr(w, "Passkey-Registrierung fehlgeschlagen: " + cred.error().message);
    return;
  }
  auto st = store::AddWebAuthnCredential(*s.db, user->ID, webauthn::Base64URLEncode(cred->id), name,
                                         webauthn::CredentialToJSON(*cred).dump());
  if (!st) {
    jsonErr(w, "Speichern fehlgeschlagen: " + st.error().message);
    return;
  }
  auditDetail(r, "Passkey registriert");
  writeJSON(w, {{"ok", true}});
}

void handleWebAuthnDelete(Server& s, Request& r, Response& w) {
  auto user = userFromCtx(r);
  if (!user || !reauthPassword(s, r, r.FormValue("password"))) {
    w.Redirect(303, "/profile?error=wrong_password");
    return;
  }
  std::string raw = r.Param("id");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), id);
  if (ec != std::errc{} || end != raw.data() + raw.size()) id = 0;
  // A passkey that is not there (or not the user's) is gone as asked.
  if (auto st = store::DeleteWebAuthnCredential(*s.db, user->ID, id);
      !st && !st.error().Is(store::kErrNotFound)) {
    w.Redirect(303, "/profile?error=server");
    return;
  }
  auditDetail(r, "Passkey entfernt");
  w.Redirect(303, "/profile?success=passkey_removed");
}

void handleWebAuthnLoginBegin(Server& s, Request& r, Response& w) {
  std::string ip = s.clientIP(r);
  if (!s.limiter->Allow(ip)) {
    jsonErr(w, "Zu viele Versuche — bitte kurz warten");
    return;
  }
  std::string username = BodyText(SmallJSONBody(r), "username");
  std::optional<webauthn::User> wu;
  if (s.db) {
    auto u = store::GetUserByUsername(*s.db, username);
    if (u && *u) {
      auto loaded = loadWebauthnUser(s, **u);
      if (loaded && !loaded->creds.empty()) wu = std::move(*loaded);
    }
  }
  if (!wu) {
    s.limiter->Record(ip);
    jsonErr(w, "Kein Passkey für diesen Nutzer");
    return;
  }
  auto rp = webauthnFor(s, r);
  if (!rp) {
    jsonErr(w, rp.error().message);
    return;
  }
  auto begun = webauthn::BeginLogin(*rp, *wu);
  if (!begun) {
    jsonErr(w, "Anmeldung konnte nicht gestartet werden: " + begun.error().message);
    return;
  }
  auto cid = s.waChallenges->Put(std::move(begun->session), wu->name);
  if (!cid) {
    jsonErr(w, "Anmeldung konnte nicht gestartet werden: " + cid.error().message);
    return;
  }
  writeJSON(w, {{"cid", *cid}, {"options", begun->options}});
}

void handleWebAuthnLoginFinish(Server& s, Request& r, Response& w) {
  std::string ip = s.clientIP(r);
  auto entry = s.waChallenges->Take(r.Query().Get("cid"));
  if (!entry) {
    jsonErr(w, "Challenge abgelaufen — bitte erneut versuchen");
    return;
  }
  auto u = store::GetUserByUsername(*s.db, entry->user);
  if (!u || !*u) {
    jsonErr(w, "Nutzer nicht gefunden");
    return;
  }
  const store::User& user = **u;
  auto wu = loadWebauthnUser(s, user);
  if (!wu) {
    jsonErr(w, wu.error().message);
    return;
  }
  auto rp = webauthnFor(s, r);
  if (!rp) {
    jsonErr(w, rp.error().message);
    return;
  }
  auto body = r.body.ReadAll();
  Result<webauthn::Assertion> got =
      body ? webauthn::FinishLogin(*rp, entry->session, *wu, *body)
           : Result<webauthn::Assertion>(std::unexpected(body.error()));
  if (!got) {
    log::Debug("passkey sign-in of {} refused: {}", user.Username, got.error().message);
    s.limiter->Record(ip);
    auditAuth(s, r, &user, "LOGIN fehlgeschlagen", "Passkey abgelehnt");
    jsonErr(w, "Passkey-Anmeldung fehlgeschlagen");
    return;
  }
  auto st =
      store::UpdateWebAuthnCredentialData(*s.db, webauthn::Base64URLEncode(got->credential.id),
                                          webauthn::CredentialToJSON(got->credential).dump());
  if (!st) log::Warn("store passkey counter of {}: {}", user.Username, st.error().message);
  s.limiter->Reset(ip);
  auto sess = auth::CreateSession(*s.db, user.ID, ip, r.headers.Get("User-Agent"));
  if (!sess) {
    jsonErr(w, "Session-Fehler");
    return;
  }
  // The passkey counts as the second factor only when the authenticator verified the user
  // (PIN, fingerprint); mere presence leaves an account with TOTP at the TOTP step.
  if (got->user_verified && !store::MarkSession2FAVerified(*s.db, sess->Token)) {
    (void)store::DeleteSession(*s.db, sess->Token);
    jsonErr(w, "Session-Fehler");
    return;
  }
  s.SetSessionCookie(w, r, sess->Token);
  if (!got->user_verified && user.TOTPEnabled) {
    auditAuth(s, r, &user, "LOGIN Passkey ok", "Zweiter Faktor steht aus");
    writeJSON(w, {{"ok", true}, {"redirect", "/login/2fa"}});
    return;
  }
  auditAuth(s, r, &user, "LOGIN erfolgreich", "Passkey");
  writeJSON(w, {{"ok", true}, {"redirect", "/"}});
}

}  // namespace dodive::api
