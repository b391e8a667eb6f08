// The CrowdSec page, its on/off switch and the manual connection form.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "api/middleware.h"
#include "api/pages.h"
#include "api/render.h"
#include "api/security/security.h"
#include "api/templates.h"
#include "crowdsec/client.h"
#include "haproxy/acl.h"
#include "haproxy/switches.h"
#include "log/log.h"
#include "store/settings.h"
#include "store/users.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

constexpr std::string_view kNeedKey =
    "CrowdSec aktivieren benötigt einen Bouncer-API-Key (cscli bouncers add dodi-ve)";
// Upper limit for the decisions sent to the page; the total count is shown separately.
constexpr size_t kMaxShownDecisions = 500;

// The form is a plain page post, so errors travel back in the query of a redirect. The text is
// escaped because it becomes part of the URL.
void RedirectError(Response& w, std::string_view text) {
  w.Redirect(303, "/security/crowdsec?error=" + errMsgEscape(text));
}

// Scheme, host and port of an address, lower-cased, with the scheme's default port filled in.
std::string Origin(std::string_view url) {
  std::string u = textfmt::AsciiLower(textfmt::Trimmed(url));
  auto scheme_end = u.find("://");
  // Text without a scheme has no default port to add and is compared as a whole.
  if (scheme_end == std::string::npos) return u;
  std::string scheme = u.substr(0, scheme_end);
  std::string rest = u.substr(scheme_end + 3);
  // The authority ends at the first slash, question mark or hash; without one of them it is the
  // whole rest.
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // A bracketed IPv6 host contains colons itself, so there only a colon right after the closing
  // bracket marks a port.
  bool has_port = authority.starts_with("[") ? authority.find("]:") != std::string::npos
                                             : authority.find(':') != std::string::npos;
  if (!has_port) authority += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + authority;
}

// Turns the client's decisions into rows for the page. Without a client the list is empty.
nlohmann::json DecisionLines(Server& s) {
  auto out = nlohmann::json::array();
  if (!s.crowdsecClient) return out;
  auto all = s.crowdsecClient->Snapshot();
  // Local decisions move to the front before the cut, and both groups keep their order. Of 600
  // decisions with 20 local ones, the page gets those 20 and the first 480 others.
  std::stable_partition(all.begin(), all.end(),
                        [](const crowdsec::Decision& d) { return d.origin == "crowdsec"; });
  if (all.size() > kMaxShownDecisions) all.resize(kMaxShownDecisions);
  for (const auto& d : all) {
    out.push_back({{"value", d.value},
                   {"scope", d.scope},
                   {"origin", d.origin == "crowdsec" ? "lokal" : d.origin},
                   {"IsLocal", d.origin == "crowdsec"},
                   {"scenario", d.scenario},
                   {"until", d.until == clock::TimePoint{} ? "" : tmpl::formatDateTime(d.until)}});
  }
  return out;
}

// Brings the client to the stored address and key and, when on, polls and writes the ACL file.
// The switch keeps the file as it is after a failed poll; a save writes what the client holds.
enum class AfterFailedPoll { KeepACL, WriteACL };

void FollowSettings(Server& s, const store::CrowdSecSettings& c, std::string_view what,
                    AfterFailedPoll failed) {
  if (!s.crowdsecClient) return;
  // The client gets the new address and key even while CrowdSec is off, so a later switch-on does
  // not work with old ones.
  s.crowdsecClient->SetConfig(c.LAPIURL, c.APIKey);
  if (!c.Enabled) return;
  if (auto r = s.crowdsecClient->Poll(); !r) {
    log::Warn("crowdsec: poll after {}: {}", what, r.error().err.message);
    // Leaving here keeps the networks written earlier in force while the LAPI can't be reached.
    if (failed == AfterFailedPoll::KeepACL) return;
  }
  (void)haproxy::WriteCrowdSecCIDRs(s.crowdsecClient->CIDRs());
}

}  // namespace

void handleCrowdSecPage(Server& s, Request& r, Response& w) {
  auto me = userFromCtx(r);
  auto stored = store::GetCrowdSecSettings(*s.db);
  store::CrowdSecSettings c = stored ? *stored : store::CrowdSecSettings{};
  // A key made of blanks counts as no key, the same test the toggle uses.
  bool key_set = !textfmt::Trimmed(c.APIKey).empty();
  nlohmann::json status = {{"CrowdSecOn", c.Enabled}, {"CrowdSecN", 0}};
  if (s.crowdsecClient) {
    auto h = s.crowdsecClient->GetHealth();
    status["CrowdSecN"] = s.crowdsecClient->Count();
    status["CrowdSecErr"] = h.lastErr;
    status["CrowdSecLastOK"] =
        h.lastOKAt == clock::TimePoint{} ? "" : tmpl::formatDateTime(h.lastOKAt);
  }
  // The guided setup stores "account" or "local", and a manual save clears the mode. An empty mode
  // together with a key therefore means a connection entered by hand.
  std::string mode = c.Mode == "account" ? "Account"
                     : c.Mode == "local" ? "Lokal"
                     : key_set           ? "manuell"
                                         : "nicht eingerichtet";
  auto decisions = DecisionLines(s);
  size_t shown = decisions.size();
  std::string setup_reason = crowdsecSetupReason();
  bool admin = me && me->IsAdmin();
  render(s, r, w, "crowdsec.html",
         {{"NavPage", "crowdsec"},
          {"Title", "CrowdSec – " + s.appName},
          {"User", me ? UserData(*me) : nlohmann::json(nullptr)},
          {"Status", status},
          {"Decisions", std::move(decisions)},
          {"DecisionsShown", shown},
          {"DecisionsCut", shown < status["CrowdSecN"].get<size_t>()},
          {"CrowdSecURL", c.LAPIURL},
          {"CrowdSecOn", c.Enabled},
          {"CrowdSecKeySet", key_set},
          {"CrowdSecMode", c.Mode},
          {"ModeText", mode},
          {"Admin", admin},
          {"Switch",
           {{"On", c.Enabled},
            {"Endpoint", "/api/crowdsec/toggle"},
            {"Label", "CrowdSec"},
            {"ReadOnly", !admin}}},
          {"InfoTitle", "So funktioniert CrowdSec"},
          {"SetupAvailable", setup_reason.empty()},
          {"SetupReason", setup_reason},
          {"SetupConfigured", key_set},
          {"Success", r.Query().Get("success")},
          {"Error", r.Query().Get("error")}});
}

void handleCrowdSecToggle(Server& s, Request& r, Response& w) {
  std::string v = r.FormValue("enabled");
  // The accepted values are "true" and "1", whereas switchOn takes "true" and "on", so the two
  // tests are not interchangeable.
  bool on = v == "true" || v == "1";
  auto cur = store::GetCrowdSecSettings(*s.db);
  if (!cur) return jsonErr(w, cur.error().message);
  store::CrowdSecSettings c = *cur;
  // Checked before anything is saved, so CrowdSec can't be switched on here without a key.
  // Switching off needs none.
  if (on && textfmt::Trimmed(c.APIKey).empty()) return jsonErr(w, kNeedKey);
  c.Enabled = on;
  if (auto st = store::SaveCrowdSecSettings(*s.db, c); !st) return jsonErr(w, st.error().message);
  // Runs before enforcement is switched on, so the ACL file is as fresh as possible when HAProxy
  // is synced. Switching off leaves the client and the file untouched.
  if (on) FollowSettings(s, c, "toggle", AfterFailedPoll::KeepACL);
  haproxy::SetCrowdSecEnforce(on);
  // The setting is already stored at this point. The message says so, because a failed sync does
  // not undo it.
  if (auto st = s.syncHAProxy(); !st)
    return jsonErr(w, "Gespeichert, aber HAProxy-Sync fehlgeschlagen: " + st.error().message);
  auditDetail(r, "CrowdSec {}", on ? "aktiviert" : "deaktiviert");
  writeJSON(w, {{"enabled", on}});
}

// Saves the address and key typed by hand. It does not change whether CrowdSec is on; the stored
// switch is carried over.
void handleCrowdSecSave(Server& s, Request& r, Response& w) {
  (void)r.Form();
  if (!r.FormError().empty()) return RedirectError(w, r.FormError());
  auto cur = store::GetCrowdSecSettings(*s.db);
  store::CrowdSecSettings stored = cur ? *cur : store::CrowdSecSettings{};
  store::CrowdSecSettings c = stored;
  c.LAPIURL = textfmt::Trimmed(r.FormValue("crowdsec_lapi_url"));
  // An emptied address field means the default address, so the check below never sees an empty
  // one.
  if (c.LAPIURL.empty()) c.LAPIURL = store::kDefaultCrowdSecLAPIURL;
  if (auto bad = crowdsec::CheckLAPIURL(c.LAPIURL)) return RedirectError(w, *bad);
  std::string key = textfmt::Trimmed(r.FormValue("crowdsec_api_key"));
  // An empty key field means "keep the stored key", which lets the form be saved without typing
  // the key again. A changed path on the same origin still keeps it; another scheme, host or port
  // asks for it anew.
  if (key.empty()) {
    // The stored key never leaves for an address the administrator has not confirmed it for.
    if (!textfmt::Trimmed(stored.APIKey).empty() && Origin(c.LAPIURL) != Origin(stored.LAPIURL))
      return RedirectError(w, "Für eine neue LAPI-Adresse bitte den Bouncer-Key erneut eingeben");
    key = textfmt::Trimmed(stored.APIKey);
  }
  // Trimming removed line breaks at both ends, so this catches those inside the key.
  if (key.find_first_of("\r\n") != std::string::npos)
    return RedirectError(w, "Der Bouncer-Key enthält ungültige Zeichen");
  c.APIKey = key;
  // From here on the connection counts as manual, no matter which setup created it.
  c.Mode.clear();
  // Tested after the stored key was filled in, so an empty field is refused only when there is no
  // key to fall back on.
  if (c.Enabled && c.APIKey.empty()) return RedirectError(w, kNeedKey);
  if (auto st = store::SaveCrowdSecSettings(*s.db, c); !st)
    return RedirectError(w, st.error().message);
  FollowSettings(s, c, "save", AfterFailedPoll::WriteACL);
  haproxy::SetCrowdSecEnforce(c.Enabled);
  if (auto st = s.syncHAProxy(); !st)
    return RedirectError(w, "Gespeichert, aber HAProxy-Sync fehlgeschlagen: " + st.error().message);
  auditDetail(r, "CrowdSec-Einstellungen gespeichert (enabled={})", c.Enabled);
  w.Redirect(303, "/security/crowdsec?success=1");
}

}  // namespace dodive::api
