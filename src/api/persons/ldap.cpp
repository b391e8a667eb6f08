// The directory endpoints: setup token, script and its public callback, manual setup, pin
// check and re-pin, status, group and candidate lookups, connection test and the sync.
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "api/devices/internal.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/persons/persons.h"
#include "api/proxies/proxies.h"
#include "deviceca/package.h"
#include "directory/client.h"
#include "directory/config.h"
#include "directory/script.h"
#include "directory/sync.h"
#include "haproxy/validate.h"
#include "log/log.h"
#include "paths/paths.h"
#include "pki/bundle.h"
#include "store/proxy_hosts.h"
#include "store/rollout.h"
#include "store/settings.h"
#include "store/users.h"
#include "textfmt/rfc3339.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

using namespace std::chrono_literals;
using devices::decodeObject;
using devices::writeOrdered;
using directory::Config;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Upper limits for request bodies in bytes: a token request holds just a host and a port, while
// the callback and the manual setup carry names, filters and lists.
constexpr size_t kTokenBodyLimit = 8192;
constexpr size_t kSetupBodyLimit = 65536;
// Used both for storing the token and for the expiry time shown to the user, so the two stay in
// step.
constexpr auto kTokenLifetime = std::chrono::hours(1);
constexpr const char* kNoDirectory = "Kein Verzeichnis eingerichtet";
constexpr const char* kNeedHost = "Bitte Adresse des Domain Controllers angeben";

// The bytes are read as unsigned because a signed char would make every byte of an umlaut
// negative, hence below 0x20, and such names would be refused.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string First16(std::string_view s) {
  return std::string(s.substr(0, 16));
}

// A string member of a JSON object ("" when absent or null); other types are refusals.
bool Str(const json& j, const char* k, std::string& out) {
  // An absent or null member leaves out untouched, so a default the caller has set beforehand
  // survives; handleLDAPCallback relies on this.
  if (!j.contains(k) || j[k].is_null()) return true;
  if (!j[k].is_string()) return false;
  out = j[k].get<std::string>();
  return true;
}
// Works like Str for whole numbers. A number written as 636.0 or as the text "636" is not an
// integer in JSON terms and gives false.
bool Int(const json& j, const char* k, int64_t& out) {
  if (!j.contains(k) || j[k].is_null()) return true;
  if (!j[k].is_number_integer()) return false;
  out = j[k].get<int64_t>();
  return true;
}

// Runs a search with settings that are already saved. A failed search is therefore reported as a
// warning beside ok: true, not as an error status, which would suggest that nothing was stored.
void AnswerTest(Response& w, const Config& c, std::chrono::seconds limit) {
  auto users = directory::Search(c, directory::In(limit));
  ojson out = {{"ok", true}};
  if (!users)
    out["warning"] = users.error().message;
  else
    out["users"] = users->size();
  writeOrdered(w, out);
}

// Hashes the DER form of the first certificate in a PEM file, which is the usual form of a
// certificate fingerprint. Any failure, from a missing file to unreadable content, gives an empty
// string.
std::string FirstCertFingerprint(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return {};
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!x) return {};
  unsigned char* der = nullptr;
  // With der set to null, OpenSSL allocates the buffer itself. It is separate from x, which can be
  // freed at once, and needs OPENSSL_free later.
  int n = i2d_X509(x, &der);
  X509_free(x);
  if (n <= 0) return {};
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(n), d);
  OPENSSL_free(der);
  return textfmt::HexEncode(d, sizeof d);
}

// A plain host[:port]: a host name, an IPv4 address or a bracketed IPv6 address.
bool PlainHostPort(std::string_view h) {
  // Accepts "name", "name:8443" and "[::1]:8443". An IPv6 address without brackets fails, since
  // everything after its first colon would have to be a port. The length limit comes first and
  // bounds the work below.
  if (h.empty() || h.size() > 300) return false;
  std::string_view host = h;
  std::string_view port;
  if (h.front() == '[') {
    auto end = h.find(']');
    if (end == std::string_view::npos) return false;
    host = h.substr(1, end - 1);
    std::string_view rest = h.substr(end + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (char c : host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
  } else {
    auto colon = h.find(':');
    if (colon != std::string_view::npos) {
      host = h.substr(0, colon);
      port = h.substr(colon + 1);
      // An empty port stands for "none given" further down, so a trailing colon with nothing after
      // it has to be refused here.
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (char c : host) {
      // Slashes, at signs, quotes and spaces are not in the permitted set, so checkedBaseURL can
      // put an accepted text into a URL unchanged.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    }
  }
  if (port.size() > 5) return false;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  // At most five digits have got this far, so stoi can neither throw nor overflow; 99999 is read
  // properly and then fails the range check.
  return port.empty() || std::stoi(std::string(port)) <= 65535;
}

// ---- setup token and script ----

void handleLDAPSetupToken(Server& s, Request& r, Response& w) {
  auto body = decodeObject(r, w, kTokenBodyLimit);
  if (!body) return;
  std::string host;
  int64_t port = 0;
  if (!Str(*body, "host", host)) return w.Error(400, "Ungültige Anfrage");
  // A port of the wrong type is treated like a missing one and ends up as 636 below, whereas a
  // host of the wrong type is refused.
  if (!Int(*body, "port", port)) port = 0;
  host = textfmt::Trimmed(host);
  if (host.empty() || HasControl(host)) return w.Error(400, kNeedHost);
  // Covers a missing port as well as values out of range: 0 and 70000 both become 636, the
  // standard port for LDAPS.
  if (port < 1 || port > 65535) port = 636;
  auto token = deviceca::RandToken();
  if (!token) return w.Error(500, token.error().message);
  auto me = userFromCtx(r);
  // Host and port are stored with the token. The callback later takes them from there and not from
  // its own request body.
  if (auto st = store::CreateLDAPSetupToken(*s.db, *token, host, static_cast<int>(port),
                                            me ? me->Username : "", kTokenLifetime);
      !st)
    return w.Error(500, st.error().message);
  auditDetail(r, "Einrichtungsskript für das Verzeichnis {}:{} erzeugt", host, port);
  // The address is relative and leads to handleLDAPScript, which expects the token in the query.
  // The expiry is cut to whole seconds.
  writeOrdered(w, {{"token", *token},
                   {"url", "/api/ldap/setup.ps1?token=" + *token},
                   {"expires", textfmt::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(
                                   clock::Now() + kTokenLifetime))}});
}

// Builds the setup script for a pending token. The token must still be claimable afterwards,
// because the script presents it to the callback, so it is only looked up here.
void handleLDAPScript(Server& s, Request& r, Response& w) {
  std::string token = textfmt::Trimmed(r.Query().Get("token"));
  if (token.empty()) return w.Error(400, "Kein Token");
  auto pending = store::PendingLDAPSetupToken(*s.db, token);
  if (!pending) return w.Error(500, pending.error().message);
  // The outer result says whether the lookup worked, the inner one whether a usable token was
  // found; hence 500 above and 404 here.
  if (!*pending)
    return w.Error(404,
                   "Dieses Einrichtungsskript ist abgelaufen oder wurde schon benutzt. Bitte ein "
                   "neues erzeugen.");
  // The script has to call back to the address under which the administrator reached this server,
  // so the base comes from the request's Host header, once that has passed the check.
  std::string base = checkedBaseURL(s, r);
  if (base.empty()) return w.Error(400, "Ungültiger Host-Header");
  auto now = clock::Now();
  directory::ScriptParams p;
  p.CallbackURL = base + "/ldap/callback";
  p.Token = token;
  p.ServerFingerprint = ownTLSFingerprint(s, r);
  p.Host = (*pending)->Host;
  p.Port = (*pending)->Port;
  p.Generated = directory::FormatTime(now);
  p.Expires = directory::FormatTime(now + kTokenLifetime);
  auto script = directory::RenderScript(p);
  if (!script) return w.Error(500, script.error().message);
  // The fixed file name meets the rule of serveAttachment, which inserts the name as it is.
  serveAttachment(w, "zerv-ldap-setup.ps1", "text/plain; charset=utf-8", *script);
}

// ---- callback (public) ----

void handleLDAPCallback(Server& s, Request& r, Response& w) {
  std::string ip = clientIPHint(s, r);
  // The one-time token is used up before the body is read: a call that fails later (a broken
  // or incomplete body, values Save refuses) has spent it too, and the administrator makes a
  // new one.
  auto claimed = store::ClaimLDAPSetupToken(*s.db, r.Param("token"), ip);
  if (!claimed) return w.Error(500, "Fehler");
  if (!*claimed) return w.Error(404, "Token unbekannt, verbraucht oder abgelaufen");
  auto body = decodeObject(r, w, kSetupBodyLimit);
  if (!body) return;
  Config c = directory::SetupDefaults();
  // The server to connect to is the one chosen when the token was made. Nothing in the body can
  // change it.
  c.Host = (*claimed)->Host;
  c.Port = (*claimed)->Port;
  // The chain stops at the first member of the wrong type. Missing members pass and keep their
  // defaults, which is why the required ones are checked separately below.
  bool ok = Str(*body, "tls_mode", c.TLSMode) && Str(*body, "base_dn", c.BaseDN) &&
            Str(*body, "bind_dn", c.BindDN) && Str(*body, "bind_password", c.BindPassword) &&
            Str(*body, "pin_sha256", c.PinSHA256) && Str(*body, "pin_subject", c.PinSubject) &&
            Str(*body, "pin_issuer", c.PinIssuer) && Str(*body, "pin_not_after", c.PinNotAfter) &&
            Str(*body, "group_dn", c.GroupDN) && Str(*body, "mail_host", c.MailHost) &&
            Str(*body, "domain_netbios", c.DomainNetBIOS);
  if (!ok) return w.Error(400, "Ungültige Anfrage");
  // Without the bind account, its password, the pin and the base DN no directory search can be
  // made, so nothing is saved.
  if (c.BindDN.empty() || c.BindPassword.empty() || c.PinSHA256.empty() || c.BaseDN.empty())
    return w.Error(400, "Unvollständige Rückmeldung");
  // Str also accepts an explicit empty text, which would have replaced a default.
  if (c.TLSMode.empty()) c.TLSMode = "ldaps";
  if (auto saved = directory::Save(*s.db, c); !saved) return w.Error(400, saved.error().message);
  // The entry is filled in by hand on this route, which works without a signed-in user. It names
  // the bind account and the start of the fingerprint but not the password.
  store::ActivityLog a;
  a.IP = s.clientIP(r);
  a.Action = "POST /ldap/callback";
  a.Target = "/ldap/callback";
  a.Detail = fmt::format("Verzeichnis eingerichtet: {}:{}, Bind-DN {}, Fingerabdruck {}…", c.Host,
                         c.Port, c.BindDN, First16(c.PinSHA256));
  // The configuration is already saved at this point, so a failed audit entry is logged and does
  // not fail the call.
  if (auto st = store::InsertActivity(*s.db, a); !st)
    log::Warn("LDAP-Rückruf nicht ins Audit-Log geschrieben: {}", st.error().message);
  log::Printf("Verzeichnis eingerichtet über Rückruf von {} ({}:{})", ip, c.Host, c.Port);
  AnswerTest(w, c, 20s);
}

// ---- peek and accept-pin ----

void handleLDAPPeek(Server& s, Request& r, Response& w) {
  // A failed load gives an empty configuration, so that another server can be probed before any
  // directory has been set up.
  Config c = directory::Load(*s.db).value_or(Config{});
  std::string stored = c.PinSHA256;
  std::string host = c.Host;
  int64_t port = c.Port;
  bool starttls = c.TLSMode == "starttls";
  std::string q = textfmt::Trimmed(r.Query().Get("host"));
  // With a host in the query, neither the stored port nor the stored TLS mode applies: the port
  // falls back to 636 and STARTTLS is used only if asked for.
  if (!q.empty()) {
    // Probing another server is a network tool: administrators only.
    if (denyViewer(w, r)) return;
    if (HasControl(q)) return w.Error(400, kNeedHost);
    host = q;
    port = 636;
    std::string ps = r.Query().Get("port");
    char* end = nullptr;
    long v = ps.empty() ? 0 : std::strtol(ps.c_str(), &end, 10);
    // The whole text must be a number. For "389x" strtol stops at the x, the end check fails and
    // the port stays 636.
    if (!ps.empty() && end && *end == '\0' && v >= 1 && v <= 65535) port = v;
    starttls = r.Query().Get("starttls") == "1";
  }
  if (host.empty())
    return w.Error(412, "Kein Verzeichnis eingerichtet — bitte Host und Port angeben");
  auto p = directory::Peek(host, port, starttls, directory::In(15s));
  if (!p) return w.Error(502, p.error().message);
  // Upper and lower case do not matter in the comparison. An empty stored pin gives false, so a
  // directory that was never pinned is not reported as matching.
  writeOrdered(w, {{"stored", stored},
                   {"presented", p->Fingerprint},
                   {"subject", p->Subject},
                   {"issuer", p->Issuer},
                   {"not_after", textfmt::FormatRFC3339(p->NotAfter)},
                   {"matches", !stored.empty() && textfmt::AsciiLower(stored) ==
                                                      textfmt::AsciiLower(p->Fingerprint)}});
}

// Connects to the stored server again and takes all four pin fields from that one answer, so
// fingerprint, subject, issuer and expiry describe the same certificate.
void handleLDAPAcceptPin(Server& s, Request& r, Response& w) {
  auto c = directory::Load(*s.db);
  if (!c) return w.Error(412, kNoDirectory);
  auto p = directory::Peek(c->Host, c->Port, c->TLSMode == "starttls", directory::In(15s));
  if (!p) return w.Error(502, p.error().message);
  // Kept for the audit line, as the next statement overwrites the old pin.
  std::string old = c->PinSHA256;
  c->PinSHA256 = p->Fingerprint;
  c->PinSubject = p->Subject;
  c->PinIssuer = p->Issuer;
  c->PinNotAfter = textfmt::FormatRFC3339(p->NotAfter);
  if (auto st = directory::Save(*s.db, *c); !st) return w.Error(500, st.error().message);
  auditDetail(r, "LDAPS-Fingerabdruck übernommen: {}… ersetzt {}… (Aussteller {})",
              First16(p->Fingerprint), First16(old), p->Issuer);
  writeOrdered(w, {{"ok", true}, {"pin_sha256", p->Fingerprint}});
}

// ---- manual setup ----

void handleLDAPManual(Server& s, Request& r, Response& w) {
  // Serves both first setup and later changes. It starts from the stored configuration, lays the
  // sent values over it, checks the merged result and saves last, so a refused request leaves the
  // stored settings as they were.
  auto body = decodeObject(r, w, kSetupBodyLimit);
  if (!body) return;
  const json& j = *body;
  auto loaded = directory::Load(*s.db);
  bool existed = loaded.has_value();
  Config c = existed ? *loaded : directory::SetupDefaults();
  if (!existed) c.TLSMode = "ldaps";

  std::string host, base_dn, bind_dn, group_dn, mail_host, netbios, tls_mode, scope, password, pin,
      sync_mode, sync_at, exclude_group;
  int64_t port = 0, minutes = 0;
  // The values go into local variables first and not straight into the configuration, because an
  // empty form field must not erase a stored value.
  bool ok = Str(j, "host", host) && Str(j, "base_dn", base_dn) && Str(j, "bind_dn", bind_dn) &&
            Str(j, "group_dn", group_dn) && Str(j, "mail_host", mail_host) &&
            Str(j, "domain_netbios", netbios) && Str(j, "tls_mode", tls_mode) &&
            Str(j, "scope", scope) && Str(j, "bind_password", password) &&
            Str(j, "pin_sha256", pin) && Str(j, "sync_mode", sync_mode) &&
            Str(j, "sync_at", sync_at) && Str(j, "exclude_group_dn", exclude_group) &&
            Int(j, "port", port) && Int(j, "sync_minutes", minutes);
  // Three cases have to be told apart: no value leaves the stored list alone, an empty list clears
  // it, and a filled list replaces it.
  std::optional<std::vector<std::string>> mails;
  if (ok && j.contains("exclude_mails") && !j["exclude_mails"].is_null()) {
    if (!j["exclude_mails"].is_array())
      ok = false;
    else {
      mails.emplace();
      for (const auto& m : j["exclude_mails"]) {
        if (!m.is_string()) {
          ok = false;
          break;
        }
        mails->push_back(m.get<std::string>());
      }
    }
  } else if (ok && j.contains("exclude_mails")) {
    mails.emplace();  // null clears
  }
  // Reports a wrong type through ok, so both calls must come before ok is tested. Unlike Str, it
  // refuses null as well.
  auto boolKey = [&](const char* k) -> std::optional<bool> {
    if (!j.contains(k)) return std::nullopt;
    if (!j[k].is_boolean()) {
      ok = false;
      return std::nullopt;
    }
    return j[k].get<bool>();
  };
  auto exclude_enabled = boolKey("exclude_enabled");
  auto sync_blocked = boolKey("sync_blocked");
  if (!ok) return w.Error(400, "Ungültige Anfrage");
  // Host names and DNs are single lines.
  for (const auto* v : {&host, &base_dn, &bind_dn, &group_dn, &mail_host, &netbios, &exclude_group})
    if (HasControl(textfmt::Trimmed(*v))) return w.Error(400, "Ungültige Anfrage");

  // An empty or blank value means "keep". The fields set this way can be changed through this
  // endpoint but not emptied.
  auto set = [](std::string& field, const std::string& v) {
    std::string t = textfmt::Trimmed(v);
    if (!t.empty()) field = t;
  };
  set(c.Host, host);
  set(c.BaseDN, base_dn);
  set(c.BindDN, bind_dn);
  set(c.GroupDN, group_dn);
  set(c.MailHost, mail_host);
  set(c.DomainNetBIOS, netbios);
  // A port out of range is ignored and the stored one stays; 636 steps in only when there is none.
  if (port >= 1 && port <= 65535) c.Port = port;
  if (c.Port == 0) c.Port = 636;
  // Unknown values for the TLS mode and the scope are skipped silently, unlike an unknown schedule
  // mode further down, which is refused.
  if (tls_mode == "ldaps" || tls_mode == "starttls") c.TLSMode = tls_mode;
  if (scope == "group" || scope == "mail") c.Scope = scope;
  // Here the presence of the key decides, not its content, so an empty text or null removes the
  // excluded group.
  if (j.contains("exclude_group_dn")) c.ExcludeGroupDN = textfmt::Trimmed(exclude_group);
  if (mails) {
    std::vector<std::string> clean;
    std::set<std::string> seen;
    for (const auto& m : *mails) {
      std::string t = textfmt::AsciiLower(textfmt::Trimmed(m));
      // Drops blanks and repeats but keeps the order of first appearance: " B", "a", "b" becomes
      // "b", "a".
      if (t.empty() || !seen.insert(t).second) continue;
      clean.push_back(t);
    }
    c.ExcludeMails = std::move(clean);
  }
  // The stored flags have the opposite sense of the request's: exclude_enabled true is saved as
  // ExcludeDisabled false. handleLDAPStatus turns both back, so the two places must change
  // together.
  if (exclude_enabled) c.ExcludeDisabled = !*exclude_enabled;
  if (sync_blocked) c.SkipBlocked = !*sync_blocked;
  // An empty password keeps the stored one, so the other settings can be edited without typing it
  // again.
  if (!password.empty()) c.BindPassword = password;

  // Without a mode the schedule stays as it is, even if a time or a number of minutes was sent.
  if (!sync_mode.empty()) {
    if (sync_mode == "daily") {
      std::string at = textfmt::Trimmed(sync_at);
      if (at.empty()) at = "11:00";
      if (!directory::ParseSyncAt(at))
        return w.Error(400, "Uhrzeit bitte als HH:MM angeben, z. B. 11:00");
      c.SyncAt = at;
    } else if (sync_mode == "interval") {
      // Both limits are allowed. A missing number arrives as 0 and is refused here too.
      if (minutes < 15 || minutes > 1440) return w.Error(400, "Bitte 15 bis 1440 Minuten angeben");
      c.SyncMinutes = minutes;
      // Interval mode leaves SyncAt empty and daily mode always fills it, so a time from an
      // earlier daily schedule must not remain.
      c.SyncAt.clear();
    } else {
      return w.Error(400, "Unbekannter Zeitplan-Modus");
    }
  }
  // The pin may come with or without colons. If nothing is left after normalising, the stored pin
  // stays.
  std::string hex = directory::normaliseFingerprint(pin);
  if (!hex.empty()) {
    // A SHA-256 value has 32 bytes, which is 64 hex digits.
    if (hex.size() != 64)
      return w.Error(400,
                     "Der Fingerabdruck muss ein SHA-256 sein — 64 Hexzeichen, mit oder ohne "
                     "Doppelpunkte");
    c.PinSHA256 = hex;
  }
  // Looks at the merged configuration, not at the request, so a change may send a single field.
  // All gaps are collected and named in one answer, such as "Es fehlt: Host, Kennwort".
  std::vector<std::string> missing;
  if (c.Host.empty()) missing.push_back("Host");
  if (c.BaseDN.empty()) missing.push_back("Basis-DN");
  if (c.BindDN.empty()) missing.push_back("Bind-DN");
  if (c.BindPassword.empty()) missing.push_back("Kennwort");
  if (c.PinSHA256.empty()) missing.push_back("Fingerabdruck");
  if (!missing.empty()) {
    std::string text = "Es fehlt: ";
    for (size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
    return w.Error(400, text);
  }
  // Also checked after merging: switching to "group" is fine if the group's DN was stored earlier.
  if (c.Scope == "group" && c.GroupDN.empty())
    return w.Error(400,
                   "„Nur Mitglieder einer Gruppe“ braucht den DN der Gruppe — oder auf „alle mit "
                   "Mailadresse“ umstellen");
  if (auto st = directory::Save(*s.db, c); !st) return w.Error(400, st.error().message);
  if (existed)
    auditDetail(r, "Verzeichnis von Hand geändert ({}:{}, Bind-DN {})", c.Host, c.Port, c.BindDN);
  else
    auditDetail(r, "Verzeichnis von Hand eingerichtet ({}:{}, Bind-DN {}, Fingerabdruck {}…)",
                c.Host, c.Port, c.BindDN, First16(c.PinSHA256));
  AnswerTest(w, c, 20s);
}

// ---- status, lookups, test, sync ----

void handleLDAPStatus(Server& s, Request&, Response& w) {
  // Any failed load is answered as "not configured" with status 200. The answer below has no bind
  // password, which fits handleLDAPManual taking an empty one as unchanged.
  auto c = directory::Load(*s.db);
  if (!c) return writeOrdered(w, {{"configured", false}});
  ojson out = {{"configured", true},
               {"host", c->Host},
               {"port", c->Port},
               {"tls_mode", c->TLSMode},
               {"base_dn", c->BaseDN},
               {"bind_dn", c->BindDN},
               {"scope", c->Scope},
               {"group_dn", c->GroupDN},
               {"filter", c->SearchFilter()},
               {"exclude_group_dn", c->ExcludeGroupDN},
               {"exclude_mails", c->ExcludeMails.empty() ? ojson(nullptr) : ojson(c->ExcludeMails)},
               {"exclude_enabled", !c->ExcludeDisabled},
               {"sync_blocked", !c->SkipBlocked},
               {"pin_sha256", c->PinSHA256},
               {"pin_subject", c->PinSubject},
               {"pin_issuer", c->PinIssuer},
               {"pin_not_after", c->PinNotAfter},
               {"mail_host", c->MailHost},
               {"sync_enabled", c->SyncEnabled},
               {"sync_minutes", c->Interval()},
               {"sync_at", c->SyncAt},
               {"auto_devices", c->AutoDevices},
               {"auto_rollout", c->AutoRollout}};
  // Looks for the proxy host that serves the mail host, ignoring case and outer blanks. If several
  // match, the last one stays. Without a match, or if the list cannot be read, the two keys are
  // simply absent.
  if (!c->MailHost.empty()) {
    if (auto hosts = store::ListProxyHosts(*s.db)) {
      std::string want = textfmt::AsciiLower(textfmt::Trimmed(c->MailHost));
      for (const auto& h : *hosts) {
        for (const auto& n : h.Hostnames) {
          if (textfmt::AsciiLower(textfmt::Trimmed(n)) == want) {
            out["mail_proxy_host"] = h.Name;
            out["mail_proxy_host_id"] = h.ID;
          }
        }
      }
    }
  }
  writeOrdered(w, out);
}

void handleLDAPCandidates(Server& s, Request&, Response& w) {
  auto c = directory::Load(*s.db);
  if (!c) return w.Error(412, kNoDirectory);
  // Searches with a copy from which the filter and the exclusions are removed, so that people who
  // are excluded at present still appear in the selection. Nothing is saved.
  Config q = *c;
  q.Filter.clear();
  q.ExcludeGroupDN.clear();
  q.ExcludeMails.clear();
  auto users = directory::Search(q, directory::In(30s));
  if (!users) return w.Error(502, users.error().message);
  ojson list = ojson::array();
  for (const auto& u : *users) {
    if (!textfmt::Trimmed(u.Mail).empty())
      list.push_back({{"name", u.DisplayName}, {"mail", u.Mail}});
  }
  writeOrdered(w, {{"candidates", std::move(list)}});
}

void handleLDAPGroups(Server& s, Request&, Response& w) {
  auto c = directory::Load(*s.db);
  if (!c) return w.Error(412, kNoDirectory);
  auto groups = directory::SearchGroups(*c, directory::In(30s));
  if (groups) {
    ojson list = ojson::array();
    for (const auto& g : *groups) list.push_back({{"dn", g.DN}, {"name", g.Name}});
    return writeOrdered(w, {{"groups", std::move(list)}});
  }
  // Reached only when the directory search has failed. A group list kept in the settings may then
  // stand in for it, and the answer is marked with demo.
  auto demo = store::GetSetting(*s.db, "ldap_demo_groups");
  if (demo) {
    // Parsing with exceptions switched off gives a "discarded" value for broken text, which the
    // next test catches.
    auto j = json::parse(textfmt::Trimmed(*demo), nullptr, false);
    if (!j.is_discarded() && j.is_array() && !j.empty()) {
      ojson list = ojson::array();
      bool good = true;
      for (const auto& g : j) {
        if (!g.is_object() || !g.contains("dn") || !g["dn"].is_string()) {
          // One entry without a text dn rejects the whole stored list, and the request ends with
          // the error of the directory search.
          good = false;
          break;
        }
        list.push_back({{"dn", g["dn"]}, {"name", g.value("name", g["dn"].get<std::string>())}});
      }
      if (good) return writeOrdered(w, {{"groups", std::move(list)}, {"demo", true}});
    }
  }
  w.Error(502, groups.error().message);
}

void handleLDAPTest(Server& s, Request& r, Response& w) {
  auto c = directory::Load(*s.db);
  if (!c) return w.Error(412, kNoDirectory);
  // Uses the stored configuration in full, exclusions included, so the number shows what these
  // settings find. Nothing was saved beforehand, so a failed search can be answered as a plain
  // error, unlike in AnswerTest.
  auto users = directory::Search(*c, directory::In(20s));
  if (!users) return w.Error(502, users.error().message);
  auditDetail(r, "Verzeichnis geprüft: {} Treffer", users->size());
  writeOrdered(w, {{"users", users->size()}});
}

void handleLDAPSyncStatus(Server& s, Request&, Response& w) {
  // Reading the status without a sync service is a normal answer; starting a run without one,
  // below, is refused with 412.
  if (!s.dirSync) return writeOrdered(w, {{"available", false}});
  writeOrdered(w, syncView(s.dirSync->Last()));
}

void handleLDAPSyncNow(Server& s, Request& r, Response& w) {
  if (!s.dirSync) return w.Error(412, "Kein Verzeichnis-Abgleich verfügbar");
  bool force = r.Query().Get("force") == "1";
  auto res = s.dirSync->RunNow(force);
  // The order matters: the counts are reported only when the run neither failed nor was held back.
  // Gone and Disabled are added up, so 2 and 1 are logged as 3 departures.
  if (!res.Err.empty())
    auditDetail(r, "Verzeichnis-Abgleich fehlgeschlagen: {}", res.Err);
  else if (!res.Suspect.empty())
    auditDetail(r, "Verzeichnis-Abgleich zurückgehalten: {}", res.Suspect);
  else
    auditDetail(
        r, "Verzeichnis-Abgleich{}: {} gefunden, {} neu, {} übernommen, {} geändert, {} Abgänge",
        force ? " (ausdrücklich bestätigt)" : "", res.Seen, res.Created, res.Adopted, res.Updated,
        res.Gone + res.Disabled);
  // A run that failed or was held back still answers with status 200; the page reads the reason
  // from error or suspect.
  writeOrdered(w, syncView(res));
}

}  // namespace

// Gives the last result and a fresh run the same shape, so both sync endpoints can be read alike.
ojson syncView(const directory::SyncResult& r) {
  ojson out = {{"available", true},      {"seen", r.Seen},       {"created", r.Created},
               {"adopted", r.Adopted},   {"updated", r.Updated}, {"gone", r.Gone},
               {"disabled", r.Disabled}, {"suspect", r.Suspect}, {"error", r.Err},
               {"applied", r.Applied()}};
  if (r.Changes.empty()) {
    out["changes"] = nullptr;
  } else {
    ojson list = ojson::array();
    // Limits the answer to 300 changes. With 301 the last is dropped and changes_truncated becomes
    // true; with exactly 300 it is false. The counts above still cover the whole run.
    for (size_t i = 0; i < r.Changes.size() && i < 300; ++i)
      list.push_back({{"kind", r.Changes[i].Kind},
                      {"name", r.Changes[i].Name},
                      {"detail", r.Changes[i].Detail}});
    out["changes"] = std::move(list);
  }
  out["changes_truncated"] = r.Changes.size() > 300;
  // A default start time means that there has been no run yet, so start and duration are left out
  // rather than shown as the epoch.
  if (r.StartedAt != clock::TimePoint{}) {
    out["started_at"] =
        textfmt::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(r.StartedAt));
    out["seconds"] = std::chrono::duration<double>(r.Duration).count();
  }
  return out;
}

// Builds the address under which the client reached this server, or an empty string if the Host
// header is not a plain host and port. Callers must check for that.
std::string checkedBaseURL(const Server& s, const Request& r) {
  if (!PlainHostPort(r.host)) return {};
  std::string scheme = r.tls ? "https" : "http";
  // The forwarded scheme counts only if the direct peer is a trusted proxy, since anyone else can
  // send the header too.
  if (s.isTrustedProxy(directPeerIP(r)) && r.headers.Has("X-Forwarded-Proto")) {
    // Kept in a variable because the view below points into it. With "https, http" the first value
    // counts; without a comma the whole text is taken, and anything but the two known schemes
    // changes nothing.
    std::string v = r.headers.Get("X-Forwarded-Proto");
    std::string first =
        textfmt::AsciiLower(textfmt::Trimmed(std::string_view(v).substr(0, v.find(','))));
    if (first == "https" || first == "http") scheme = first;
  }
  return scheme + "://" + r.host;
}

// Returns the fingerprint of the certificate the script will meet when it calls back. If the
// request came in under the admin host name, that is the one in HAProxy's bundle, otherwise this
// server's own.
std::string ownTLSFingerprint(const Server& s, const Request& r) {
  std::string host = r.host;
  // Cuts off the port, so "name:8443" becomes "name". A bracketed IPv6 address is left whole, as
  // its first colon does not start a port.
  if (!host.empty() && host.front() != '[') host = host.substr(0, host.find(':'));
  host = textfmt::AsciiLower(host);
  if (auto a = store::GetAdminAccess(*s.db); a && a->Enabled && !a->Hostname.empty() &&
                                             textfmt::AsciiLower(a->Hostname) == host &&
                                             haproxy::ValidateHostname(a->Hostname)) {
    // Only reached once the host name has passed validation, because it now selects a file in the
    // certificate directory.
    auto bundle = pki::Manager(paths::Get().haproxy_certs_dir).BundlePath(a->Hostname);
    // If the bundle is missing or unreadable, the search goes on with the server's own
    // certificate.
    if (auto fp = bundle ? FirstCertFingerprint(*bundle) : std::string(); !fp.empty()) return fp;
  }
  if (s.tlsCertPath.empty()) return {};
  return FirstCertFingerprint(s.tlsCertPath);
}

void registerLDAPRoutes(Server& s, const RouteGroups& g) {
  auto h = bindHandlers(s);
  // Open to callers without a session, because the script runs on another machine; the one-time
  // token in the path takes the place of a sign-in.
  g.open.Post("/ldap/callback/{token}", h(handleLDAPCallback));
  Router& in = g.signedIn;
  in.Get("/api/ldap/status", h(handleLDAPStatus));
  in.Post("/api/ldap/setup-token", h(handleLDAPSetupToken));
  // The script carries a token that writes the directory configuration.
  g.admin.Get("/api/ldap/setup.ps1", h(handleLDAPScript));
  in.Post("/api/ldap/test", h(handleLDAPTest));
  in.Get("/api/ldap/candidates", h(handleLDAPCandidates));
  in.Get("/api/ldap/groups", h(handleLDAPGroups));
  in.Post("/api/ldap/manual", h(handleLDAPManual));
  // A GET normally has no side effects, but this one makes the server open a connection, so
  // requests started by other sites are kept out.
  in.Get("/api/ldap/peek", sameOriginOnly(h(handleLDAPPeek)));
  in.Post("/api/ldap/accept-pin", h(handleLDAPAcceptPin));
  in.Get("/api/ldap/sync", h(handleLDAPSyncStatus));
  in.Post("/api/ldap/sync", h(handleLDAPSyncNow));
}

}  // namespace dodive::api
