// The Fail2ban and IP-lists pages and their write handlers.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "api/apply.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/render.h"
#include "api/security/security.h"
#include "api/templates.h"
#include "geoip/geoip.h"
#include "haproxy/acl.h"
#include "haproxy/switches.h"
#include "log/log.h"
#include "monitor/ban_manager.h"
#include "pki/ipnet.h"
#include "store/bans.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

// These locations are already in query form ("+" for a blank) and go to Redirect directly; sent
// through RedirectError they would be encoded a second time.
constexpr std::string_view kBadIP = "/iplists?error=Ungueltige+IP-Adresse";
constexpr std::string_view kBadDuration = "/iplists?error=Ungueltige+Dauer";
constexpr std::string_view kNoDetector = "/iplists?error=Ban-Subsystem+nicht+verfuegbar";
constexpr int64_t kMaxBanMinutes = 5256000;  // ten years

// Takes the plain text; errMsgEscape shortens and encodes it. Status 303 makes the browser fetch
// the page with GET, so a reload does not send the form again.
void RedirectError(Response& w, std::string_view page, std::string_view text) {
  w.Redirect(303, std::string(page) + "?error=" + errMsgEscape(text));
}

// The form could not be read: the page with the reason.
bool FormFailed(Request& r, Response& w, std::string_view page) {
  (void)r.Form();
  // The error is known only once the form has been parsed, hence the Form() call before it.
  // Handlers run this check before they read a field, so a broken body is not taken for empty
  // fields.
  if (r.FormError().empty()) return false;
  RedirectError(w, page, r.FormError());
  return true;
}

// "permanent", or "bis 31.12.2026 18:05" in local time.
std::string DurationText(const std::optional<clock::TimePoint>& until) {
  if (!until) return "permanent";
  return "bis " + textfmt::FormatLocal(*until, "%d.%m.%Y %H:%M");
}

// The ban fields shared by add and edit: address, reason, expiry. On refusal the answer is
// written and nullopt returned.
struct BanForm {
  std::string ip;
  std::string reason;
  // Empty for a permanent ban.
  std::optional<clock::TimePoint> until;
};
// Checks address, reason and expiry in this order and stops at the first refusal. On nullopt the
// redirect is already written, so the caller must return without answering again.
std::optional<BanForm> ParseBanForm(Request& r, Response& w) {
  BanForm f;
  f.ip = textfmt::Trimmed(r.FormValue("ip"));
  if (!pki::IsBanAddress(f.ip)) {
    w.Redirect(303, kBadIP);
    return std::nullopt;
  }
  // A reason that is too long is shortened, not refused; an error here means the text is not valid
  // UTF-8.
  auto reason = cutNote(textfmt::Trimmed(r.FormValue("reason")));
  if (!reason) {
    RedirectError(w, "/iplists", reason.error().message);
    return std::nullopt;
  }
  f.reason = reason->empty() ? "Manuell gesperrt" : *reason;
  std::string permanent = r.FormValue("permanent");
  // "on" is what a browser sends for a ticked checkbox without a value. With "on" or "true" the
  // minutes field is ignored; otherwise it must hold 1 to 5256000 (10 × 365 × 1440).
  if (permanent != "on" && permanent != "true") {
    auto minutes = parseBoundedInt(r.FormValue("minutes"), 1, kMaxBanMinutes);
    if (!minutes) {
      w.Redirect(303, kBadDuration);
      return std::nullopt;
    }
    f.until = clock::Now() + std::chrono::minutes(*minutes);
  }
  return f;
}

// Without a loaded country database the result is empty and the lists still show their rows.
std::string CountryOf(const Server& s, const std::string& ip) {
  return s.geo ? s.geo->LookupString(ip) : "";
}

nlohmann::json BanSettingsJSON(const store::BanSettings& b) {
  return {{"Enabled", b.Enabled},
          {"Threshold", b.Threshold},
          {"WindowSeconds", b.WindowSeconds},
          {"DurationMinutes", b.DurationMinutes},
          {"MinRatioPercent", b.MinRatioPercent}};
}

}  // namespace

// Accepts a whole decimal number with an optional sign, both bounds included: " +60 " gives 60,
// while "", "-", "1.5" and "60m" give nullopt.
std::optional<int64_t> parseBoundedInt(std::string_view text, int64_t min, int64_t max) {
  std::string t = textfmt::Trimmed(text);
  // 20 characters hold the longest int64_t, 19 digits and a sign; longer texts are refused even
  // when they are only zeros.
  if (t.empty() || t.size() > 20) return std::nullopt;
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  // strtoll stops at the first character that is no digit and returns what came before, so "60m"
  // would pass as 60 without this loop.
  for (size_t j = i; j < t.size(); ++j) {
    if (t[j] < '0' || t[j] > '9') return std::nullopt;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old value would refuse
  // a good number. Twenty nines pass the length check and are caught here.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0 || v < min || v > max) return std::nullopt;
  return v;
}

// nullopt means the entry is acceptable; otherwise the text is the reason to show.
std::optional<std::string> validateBanCIDR(std::string_view text) {
  return pki::BanAllowlistRefusal(text);
}

// Refuses text that is not valid UTF-8 and shortens valid text to at most max bytes. The whole
// text is checked, also the part that is cut off afterwards.
Result<std::string> cutNote(std::string_view text, size_t max) {
  // Validate the whole text as UTF-8 (no overlong forms, no surrogates).
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  while (i < text.size()) {
    unsigned char c = s[i];
    // The leading bits give the length of the sequence: 0xC3 shifted by 5 is 6, so two bytes. A
    // continuation byte in this place gives 0 and is refused, as is a sequence that runs past the
    // end.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return Err("Text ist kein gültiges UTF-8");
    // Keeps the payload bits of the lead byte; the loop adds six bits per continuation byte. For
    // "ö" (0xC3 0xB6) that is 3, then 3 × 64 + 0x36 = 0xF6.
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return Err("Text ist kein gültiges UTF-8");
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // A value that a shorter sequence could hold is refused: 0xC0 0x80 decodes to 0, below 0x80.
    // The upper limit is needed because the length test lets lead bytes up to 0xF7 through.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return Err("Text ist kein gültiges UTF-8");
    i += n;
  }
  if (text.size() <= max) return std::string(text);
  // s[max] is the first byte dropped. With max 10 and an "ö" in bytes 9 and 10, s[10] is a
  // continuation byte and the cut moves to 9, leaving out the whole character.
  size_t cut = max;
  while (cut > 0 && (s[cut] & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

// Writes the complete list from the store, not a change to it. A failed read returns before the
// write, so the file is not replaced by an empty list.
Status rebuildWhitelistACL(store::DB& db) {
  auto rows = store::ListBanAllowlist(db);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> cidrs;
  for (const auto& e : *rows) cidrs.push_back(e.CIDR);
  return haproxy::WriteWhitelistCIDRs(cidrs);
}

// Called after the store was changed. Failures go to the log and not to the caller, which
// therefore still reports success. The reload comes after the file is written, so that HAProxy
// reads the new list.
void syncWhitelist(Server& s) {
  if (auto st = rebuildWhitelistACL(*s.db); !st) {
    log::Warn("whitelist ACL rebuild: {}", st.error().message);
    return;
  }
  if (!s.haproxy) {
    log::Warn("whitelist reload: {}", "kein HAProxy-Manager verfügbar");
    return;
  }
  if (auto st = s.haproxy->Reload(); !st) log::Warn("whitelist reload: {}", st.error().message);
}

// ---- pages ----

void handleBansPage(Server& s, Request& r, Response& w) {
  auto me = userFromCtx(r);
  auto settings = store::GetBanSettings(*s.db);
  // When the settings cannot be read, the page shows the defaults; when the events cannot be read,
  // it shows an empty table. Neither turns into an error page.
  store::BanSettings b = settings ? *settings : store::DefaultBanSettings();
  auto events = nlohmann::json::array();
  if (auto list = store::ListBanEvents(*s.db, 100)) {
    for (const auto& e : *list) {
      nlohmann::json j = e;
      j["Country"] = CountryOf(s, e.IP);
      j["BannedAtText"] = tmpl::formatDateTime(e.BannedAt);
      j["IsAuto"] = e.Source == "auto";
      j["Target"] = e.DirectIP ? "direkt auf IP" : (e.TopHost.empty() ? "–" : e.TopHost);
      events.push_back(std::move(j));
    }
  }
  std::string success = r.Query().Get("success");
  std::string error = r.Query().Get("error");
  // Taken before the call below moves events into the page data; the entries there are evaluated
  // in order, so a size() after the move would no longer count the rows.
  size_t n = events.size();
  render(s, r, w, "bans.html",
         {{"NavPage", "bans"},
          {"Title", "Fail2ban – " + s.appName},
          {"Settings", BanSettingsJSON(b)},
          {"Switch", {{"On", b.Enabled}, {"Endpoint", "/api/bans/toggle"}, {"Label", "Fail2ban"}}},
          {"InfoTitle", "So funktioniert Fail2ban"},
          {"Events", std::move(events)},
          {"EventCount", n},
          {"User", me ? UserData(*me) : nlohmann::json(nullptr)},
          {"Success", success},
          {"Error", error}});
}

void handleIPListsPage(Server& s, Request& r, Response& w) {
  auto me = userFromCtx(r);
  auto now = clock::Now();
  // Bans are kept while Fail2ban is off, but HAProxy's deny rule exists only while it is on:
  // the page must not call such an address blocked.
  auto settings = store::GetBanSettings(*s.db);
  // Settings that cannot be read count as not enforced, so the page does not claim a block it
  // cannot confirm.
  bool enforced = settings && settings->Enabled;
  auto bans = nlohmann::json::array();
  if (auto list = store::ListActiveBans(*s.db)) {
    for (const auto& b : *list) {
      nlohmann::json j = b;
      j["Country"] = CountryOf(s, b.IP);
      j["IsAuto"] = b.Source == "auto";
      j["CreatedText"] = tmpl::formatDateTime(b.CreatedAt);
      j["ExpiresText"] = b.ExpiresAt ? tmpl::formatDateTime(*b.ExpiresAt) : "permanent";
      // Value for a permanent ban, which has no expiry to count down to.
      int64_t left = 60;
      if (b.ExpiresAt) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(*b.ExpiresAt - now).count();
        // Rounds to the nearest minute: 89 seconds give 1, 90 give 2. The lower limit of 1 covers
        // a ban about to expire and is the smallest value ParseBanForm accepts.
        left = std::max<int64_t>(1, (secs + 30) / 60);
      }
      j["MinutesLeft"] = left;
      j["Permanent"] = !b.ExpiresAt;
      j["Enforced"] = enforced;
      bans.push_back(std::move(j));
    }
  }
  auto allow = nlohmann::json::array();
  if (auto list = store::ListBanAllowlist(*s.db)) {
    for (const auto& e : *list) {
      nlohmann::json j = e;
      j["CreatedText"] = tmpl::formatDateTime(e.CreatedAt);
      allow.push_back(std::move(j));
    }
  }
  std::string success = r.Query().Get("success");
  std::string warn;
  // These are the decoded success texts from the redirects of handleBanCreate and handleBanEdit.
  // Whoever changes the wording there must change it here too, or the warning no longer appears.
  if (!enforced && (success == "IP gesperrt" || success == "Sperre aktualisiert")) {
    warn =
        "Sperre gespeichert, aber nicht wirksam: Fail2ban ist aus, die Adresse erreicht die "
        "Sites weiterhin. Sie wird gesperrt, sobald Fail2ban eingeschaltet ist (Fail2ban-Seite, "
        "Schalter oben rechts).";
    success.clear();
  }
  size_t stored = bans.size();
  render(s, r, w, "iplists.html",
         {{"NavPage", "iplists"},
          {"Title", "IP-Listen – " + s.appName},
          {"Bans", std::move(bans)},
          {"Allowlist", std::move(allow)},
          {"Enforced", enforced},
          {"StoredBans", stored},
          {"InfoTitle", "Allow- und Blocklisten"},
          {"User", me ? UserData(*me) : nlohmann::json(nullptr)},
          {"Success", success},
          {"Warn", warn},
          {"Error", r.Query().Get("error")}});
}

// ---- the switch and the settings ----

void handleBanToggle(Server& s, Request& r, Response& w) {
  std::string v = r.FormValue("enabled");
  // Other values, and a missing field, switch Fail2ban off.
  bool on = v == "true" || v == "1";
  // The stored row is read first and only Enabled is changed, so the thresholds survive the
  // switch. If it cannot be read, nothing is saved.
  auto cur = store::GetBanSettings(*s.db);
  if (!cur) return jsonErr(w, cur.error().message);
  store::BanSettings b = *cur;
  b.Enabled = on;
  if (auto st = store::SaveBanSettings(*s.db, b); !st) return jsonErr(w, st.error().message);
  if (s.banManager) s.banManager->RefreshConfig();
  // Set after the save and before the sync, so that the sync works with the new state.
  haproxy::SetBanEnforce(on);
  // At this point the setting is already stored and stays so; the answer reports that applying it
  // failed, and no audit detail is added.
  if (auto st = s.syncHAProxy(); !st) {
    log::Warn("bans: resync after toggle: {}", st.error().message);
    return jsonErr(w, "Übernehmen fehlgeschlagen: " + st.error().message);
  }
  auditDetail(r, "Fail2ban {}", on ? "aktiviert" : "deaktiviert");
  writeJSON(w, {{"enabled", on}});
}

void handleBanSettingsSave(Server& s, Request& r, Response& w) {
  if (FormFailed(r, w, "/bans")) return;
  // The numbers within the bounds that a restore holds the stored rows to as well.
  std::vector<std::pair<int store::BanSettings::*, int>> values;
  // All numbers are checked before the first write, so one bad value leaves the stored settings
  // untouched. Each number is kept with a pointer to its member, which the later loop uses to
  // assign it.
  for (const auto& bound : store::BanBounds()) {
    auto v = parseBoundedInt(r.FormValue(bound.key), bound.min, bound.max);
    if (!v) return w.Redirect(303, "/bans?error=Ungueltiger+Wert");
    values.emplace_back(bound.field, static_cast<int>(*v));
  }
  auto cur = store::GetBanSettings(*s.db);
  if (!cur) return RedirectError(w, "/bans", cur.error().message);
  // Starts from the stored row, so Enabled, which this form does not set, keeps its value.
  store::BanSettings b = *cur;
  for (const auto& [field, v] : values) b.*field = v;
  if (auto st = store::SaveBanSettings(*s.db, b); !st)
    return RedirectError(w, "/bans", st.error().message);
  if (s.banManager) s.banManager->RefreshConfig();
  haproxy::SetBanEnforce(b.Enabled);
  // A failed sync is logged and does not change the answer: the redirect reports that the settings
  // were saved, which is true by then.
  if (auto st = s.syncHAProxy(); !st)
    log::Warn("bans: resync after settings change: {}", st.error().message);
  auditDetail(r, "Fail2ban {} (Schwelle {} / {}s, min {}% fehlerhaft, Dauer {}m)",
              b.Enabled ? "aktiviert" : "deaktiviert", b.Threshold, b.WindowSeconds,
              b.MinRatioPercent, b.DurationMinutes);
  w.Redirect(303, "/bans?success=Einstellungen+gespeichert");
}

// ---- bans ----

void handleBanCreate(Server& s, Request& r, Response& w) {
  if (FormFailed(r, w, "/iplists")) return;
  auto f = ParseBanForm(r, w);
  if (!f) return;
  // Bans are placed and lifted through the ban manager, so without one the handler refuses. The
  // allowlist handlers write to the store themselves and can do without it.
  if (!s.banManager) return w.Redirect(303, kNoDetector);
  if (auto st = s.banManager->ManualBan(f->ip, f->reason, f->until); !st)
    return RedirectError(w, "/iplists", "Sperre fehlgeschlagen: " + st.error().message);
  auditDetail(r, "IP {} manuell gesperrt ({}): {}", f->ip, DurationText(f->until), f->reason);
  w.Redirect(303, "/iplists?success=IP+gesperrt");
}

void handleBanEdit(Server& s, Request& r, Response& w) {
  if (FormFailed(r, w, "/iplists")) return;
  std::string old_ip = textfmt::Trimmed(r.FormValue("old_ip"));
  auto f = ParseBanForm(r, w);
  if (!f) return;
  if (!s.banManager) return w.Redirect(303, kNoDetector);
  // The new ban first: when it fails, the old one is still in force.
  if (auto st = s.banManager->ManualBan(f->ip, f->reason, f->until); !st)
    return RedirectError(w, "/iplists", "Sperre fehlgeschlagen: " + st.error().message);
  bool moved = !old_ip.empty() && old_ip != f->ip && pki::IsBanAddress(old_ip);
  if (moved) {
    // If this fails the new ban stays in place, and the message says that the old one was not
    // lifted.
    if (auto st = s.banManager->Unban(old_ip); !st)
      return RedirectError(w, "/iplists",
                           "Neue Sperre gesetzt, alte nicht aufgehoben: " + st.error().message);
    auditDetail(r, "Sperre {} → {} geändert ({}): {}", old_ip, f->ip, DurationText(f->until),
                f->reason);
  } else {
    auditDetail(r, "Sperre {} bearbeitet ({}): {}", f->ip, DurationText(f->until), f->reason);
  }
  w.Redirect(303, "/iplists?success=Sperre+aktualisiert");
}

void handleBanDelete(Server& s, Request& r, Response& w) {
  if (FormFailed(r, w, "/iplists")) return;
  // A stored row is lifted by its exact text, also one that no form would take today (an old
  // or restored database): the list shows it, so it can be removed.
  std::string ip = r.FormValue("ip");
  auto stored = store::HasActiveBan(*s.db, ip);
  if (!stored) return RedirectError(w, "/iplists", stored.error().message);
  // Trimming and the address check apply only when no row matches the text as sent; a match must
  // keep its exact text, or Unban would look for another one.
  if (!*stored) ip = textfmt::Trimmed(ip);
  if (!*stored && !pki::IsBanAddress(ip)) return w.Redirect(303, kBadIP);
  if (!s.banManager) return w.Redirect(303, kNoDetector);
  if (auto st = s.banManager->Unban(ip); !st)
    return RedirectError(w, "/iplists", st.error().message);
  // A stored row may hold text that is no address; that text goes into the audit line through
  // QuoteStart and not raw.
  if (pki::IsBanAddress(ip))
    auditDetail(r, "IP {} entsperrt", ip);
  else
    auditDetail(r, "IP {} entsperrt", textfmt::QuoteStart(ip));
  w.Redirect(303, "/iplists?success=IP+entsperrt");
}

void handleBanUnbanWhitelist(Server& s, Request& r, Response& w) {
  if (FormFailed(r, w, "/iplists")) return;
  std::string ip = textfmt::Trimmed(r.FormValue("ip"));
  if (!pki::IsBanAddress(ip)) return w.Redirect(303, kBadIP);
  if (!s.banManager) return w.Redirect(303, kNoDetector);
  // The steps are not one transaction: if storing the allowlist entry fails, the ban is already
  // lifted and the page shows the error.
  if (auto st = s.banManager->Unban(ip); !st)
    return RedirectError(w, "/iplists", st.error().message);
  if (auto st = store::AddBanAllowlist(*s.db, ip, "Entsperrt + auf Whitelist"); !st)
    return RedirectError(w, "/iplists", st.error().message);
  // Must follow the store write, and so must syncWhitelist, which rebuilds the file from the
  // stored rows.
  s.banManager->RefreshConfig();
  syncWhitelist(s);
  auditDetail(r, "IP {} entsperrt und auf Whitelist gesetzt", ip);
  w.Redirect(303, "/iplists?success=IP+entsperrt+und+auf+Whitelist");
}

// ---- allowlist ----

namespace {

// The allowlist add and edit: old_cidr empty for an add.
void SaveAllowlist(Server& s, Request& r, Response& w, bool edit) {
  if (FormFailed(r, w, "/iplists")) return;
  std::string old_cidr = edit ? textfmt::Trimmed(r.FormValue("old_cidr")) : "";
  std::string cidr = textfmt::Trimmed(r.FormValue("cidr"));
  // The checks on entry and note come before the store call, so a refused form changes nothing.
  if (auto bad = validateBanCIDR(cidr)) return RedirectError(w, "/iplists", *bad);
  auto note = cutNote(textfmt::Trimmed(r.FormValue("note")));
  if (!note) return RedirectError(w, "/iplists", note.error().message);
  // One store call serves both cases; an add passes an empty old_cidr, so there is no entry to
  // replace.
  if (auto st = store::ReplaceBanAllowlist(*s.db, old_cidr, cidr, *note); !st)
    return RedirectError(w, "/iplists", st.error().message);
  if (s.banManager) s.banManager->RefreshConfig();
  syncWhitelist(s);
  // An edit whose old entry is missing or equal to the new one is recorded as edited, not as
  // changed from one to the other.
  if (!edit)
    auditDetail(r, "Allowlist-Eintrag {} hinzugefügt", cidr);
  else if (!old_cidr.empty() && old_cidr != cidr)
    auditDetail(r, "Allowlist-Eintrag {} → {} geändert", old_cidr, cidr);
  else
    auditDetail(r, "Allowlist-Eintrag {} bearbeitet", cidr);
  w.Redirect(303, "/iplists?success=Allowlist+aktualisiert");
}

}  // namespace

void handleBanAllowlistAdd(Server& s, Request& r, Response& w) {
  SaveAllowlist(s, r, w, false);
}
void handleBanAllowlistEdit(Server& s, Request& r, Response& w) {
  SaveAllowlist(s, r, w, true);
}

void handleBanAllowlistDelete(Server& s, Request& r, Response& w) {
  if (FormFailed(r, w, "/iplists")) return;
  std::string cidr = textfmt::Trimmed(r.FormValue("cidr"));
  // Only an empty entry is refused. validateBanCIDR is not asked, so a stored entry that today's
  // rules would refuse can still be removed.
  if (cidr.empty()) return w.Redirect(303, "/iplists?error=Ungueltiger+Eintrag");
  if (auto st = store::RemoveBanAllowlist(*s.db, cidr); !st)
    return RedirectError(w, "/iplists", st.error().message);
  if (s.banManager) s.banManager->RefreshConfig();
  // Without this step HAProxy would go on using the file that still lists the removed entry.
  syncWhitelist(s);
  auditDetail(r, "Allowlist-Eintrag {} entfernt", cidr);
  w.Redirect(303, "/iplists?success=Allowlist+aktualisiert");
}

}  // namespace dodive::api
