// Geo-blocking: the page with its map, the JSON endpoints, and the two operations that bring
// HAProxy in line with the stored blocked countries (geo-block ACL file and switch).
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "api/apply.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/security/security.h"
#include "download/download.h"
#include "geoip/geoip.h"
#include "geoip/import.h"
#include "haproxy/acl.h"
#include "haproxy/switches.h"
#include "log/log.h"
#include "netaddr/netaddr.h"
#include "safe/safe.h"
#include "store/blocklist.h"
#include "store/db.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

// Geo applies run one at a time, so the file always matches the last store read.
std::mutex g_geoApplyMu;

nlohmann::json GeoPayload(Server& s) {
  auto st = store::GetGeoSettings(*s.db);
  store::GeoSettings g = st ? *st : store::GeoSettings{};
  auto blocked = nlohmann::json::array();
  if (auto list = store::ListBlockedCountries(*s.db)) {
    for (const auto& c : *list) blocked.push_back(c.CountryCode);
  }
  // A dataset loaded without a recorded refresh (shipped with the installation, restored
  // from a backup) still has a date: its own.
  clock::TimePoint updated = g.DataUpdatedAt;
  if (updated == clock::TimePoint{} && s.geo && s.geo->Count() > 0) updated = s.geo->UpdatedAt();
  auto rs = s.geoRefresh.Get();
  nlohmann::json refresh = {
      {"run", rs.run}, {"running", rs.running}, {"failed", !rs.error.empty()}, {"error", rs.error}};
  // Where the networks in use come from: the dataset built into the program (until the first
  // registry import) or the registries' delegation lists; "" without any.
  std::string source;
  if (s.geo && s.geo->Count() > 0) source = s.geo->BuiltinLoaded() ? "builtin" : "registries";
  return {{"enabled", g.Enabled},
          {"blocked", std::move(blocked)},
          {"data_updated_at", updated == clock::TimePoint{} ? "" : textfmt::FormatRFC3339(updated)},
          {"data_count", s.geo ? s.geo->Count() : 0},
          {"data_source", source},
          {"refresh", std::move(refresh)}};
}

std::string JoinCodes(const std::vector<std::string>& codes, std::string_view sep) {
  std::string out;
  for (const auto& c : codes) {
    if (!out.empty()) out += sep;
    out += c;
  }
  return out;
}

// Apply failures after a change are only logged; the stored change stands.
void ApplyLogged(Server& s, std::string_view what, const std::vector<std::string>* codes) {
  if (auto st = applyGeoState(s); !st) {
    if (codes)
      log::Warn("geo: apply after {} [{}]: {}", what, JoinCodes(*codes, " "), st.error().message);
    else
      log::Warn("geo: apply after {}: {}", what, st.error().message);
  }
}

void BlockOrUnblock(Server& s, Request& r, Response& w, bool block) {
  auto codes = parseCountries(r.FormValue("countries"), r.FormValue("country"));
  if (codes.empty()) return w.Error(400, "ungültiger Ländercode");
  for (const auto& c : codes) {
    auto st =
        block ? store::AddBlockedCountry(*s.db, c, "") : store::RemoveBlockedCountry(*s.db, c);
    if (!st) return w.Error(500, st.error().message);
  }
  ApplyLogged(s, block ? "block" : "unblock", &codes);
  auditDetail(r, "{}: {}", block ? "Länder gesperrt" : "Länder entsperrt", JoinCodes(codes, ", "));
  writeJSON(w, GeoPayload(s));
}

// The registry import in the background, independent of the request; shutdown cancels it and
// waits for it. The number the page waits for in the polled state: the new import's, or that of
// the import already under way (the maintenance task's, another click's), whose end it then
// waits for instead of a second import that would be refused.
uint64_t StartGeoRefresh(Server& s) {
  auto run = s.geoRefresh.Begin();
  if (!run) return s.geoRefresh.Get().run;
  auto started = s.SpawnTask("geo-refresh", [&s, run] {
    auto ctx = download::Context::WithTimeout(std::chrono::minutes(10), &s.stopCh);
    auto n = geoip::RefreshFromRIRs(*s.geo, ctx, dataDir(s));
    if (!n) {
      log::Warn("geo: RIR refresh: {}", n.error().message);
      run->Failed(n.error().message);
      return;
    }
    (void)store::SetGeoDataUpdatedAt(*s.db, clock::Now());
    run->Succeeded();
    if (s.stopCh.Fired()) return;  // the next start applies it
    if (auto st = applyGeoState(s); !st)
      log::Warn("geo: apply after refresh: {}", st.error().message);
    log::Printf("geo: RIR refresh done — {} allocations", *n);
  });
  if (!started) run->Failed(started.error().message);
  return run->Number();
}

}  // namespace

bool switchOn(std::string_view v) {
  return v == "true" || v == "on";
}

std::string dataDir(const Server& s) {
  if (!s.db) return ".";
  auto slash = s.db->Path.rfind('/');
  if (slash == std::string::npos) return ".";
  return s.db->Path.substr(0, slash);
}

std::vector<std::string> parseCountries(std::string_view countries, std::string_view country) {
  std::string_view src = countries.empty() ? country : countries;
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= src.size()) {
    auto comma = src.find(',', start);
    std::string_view piece =
        src.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto cc = netaddr::CountryCode(textfmt::TrimSpace(piece))) {
      if (std::find(out.begin(), out.end(), *cc) == out.end()) out.push_back(*cc);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Status rebuildGeoBlockACL(Server& s) {
  if (!s.geo) return haproxy::WriteGeoBlockCIDRs({});
  auto list = store::ListBlockedCountries(*s.db);
  if (!list) return std::unexpected(list.error());
  std::vector<std::string> codes;
  for (const auto& c : *list) codes.push_back(c.CountryCode);
  return haproxy::WriteGeoBlockCIDRs(s.geo->CIDRsForCountries(codes));
}

Status applyGeoState(Server& s) {
  std::lock_guard l(g_geoApplyMu);
  DODIVE_TRY(rebuildGeoBlockACL(s));
  if (s.geoRefreshBlocked) s.geoRefreshBlocked();
  auto g = store::GetGeoSettings(*s.db);
  bool want = g && g->Enabled;
  bool was = haproxy::GeoBlockEnforced();
  haproxy::SetGeoBlockEnforce(want);
  if (was != want) return s.syncHAProxy();
  if (want) {
    if (!s.haproxy) return Err("kein HAProxy-Manager verfügbar");
    return s.haproxy->Reload();
  }
  return Ok();
}

void handleGeoPage(Server& s, Request& r, Response& w) {
  auto me = userFromCtx(r);
  auto st = store::GetGeoSettings(*s.db);
  store::GeoSettings g = st ? *st : store::GeoSettings{};
  auto blocked = nlohmann::json::array();
  if (auto list = store::ListBlockedCountries(*s.db)) {
    for (const auto& c : *list) blocked.push_back(c);
  }
  render(
      s, r, w, "geo.html",
      {{"NavPage", "geo"},
       {"Title", "Geo-Blocking – " + s.appName},
       {"User", me ? UserData(*me) : nlohmann::json(nullptr)},
       {"Settings",
        {{"Enabled", g.Enabled},
         {"RefreshDays", g.RefreshDays},
         {"DataUpdatedAt",
          g.DataUpdatedAt == clock::TimePoint{} ? "" : textfmt::FormatRFC3339(g.DataUpdatedAt)}}},
       {"Blocked", std::move(blocked)},
       {"Initial", GeoPayload(s).dump()},  // x-json takes the text
       {"DataCount", s.geo ? s.geo->Count() : 0},
       {"Switch", {{"On", g.Enabled}, {"Endpoint", "/api/geo/toggle"}, {"Label", "Geo-Blocking"}}},
       {"InfoTitle", "So funktioniert Geo-Blocking"}});
}

void handleGeoSettings(Server& s, Request&, Response& w) {
  writeJSON(w, GeoPayload(s));
}

void handleGeoStats(Server& s, Request& r, Response& w) {
  std::string range = r.Query().Get("range");
  if (range.empty()) range = "7d";
  clock::Duration period = std::chrono::hours(24 * 7);
  if (range == "24h")
    period = std::chrono::hours(24);
  else if (range == "30d")
    period = std::chrono::hours(24 * 30);
  else if (range == "90d")
    period = std::chrono::hours(24 * 90);
  auto rows = store::GeoStatsSince(*s.db, clock::Now() - period);
  if (!rows) return w.Error(500, rows.error().message);
  std::set<std::string> blocked;
  if (auto list = store::ListBlockedCountries(*s.db)) {
    for (const auto& c : *list) blocked.insert(c.CountryCode);
  }
  int64_t total = 0;
  for (const auto& row : *rows) total += row.Requests;
  auto out = nlohmann::json::array();
  for (const auto& row : *rows) {
    // Only two-letter codes reach the answer: one odd stored code must not break the JSON.
    auto cc = netaddr::CountryCode(row.CountryCode);
    if (!cc) continue;
    out.push_back({{"cc", *cc},
                   {"requests", row.Requests},
                   {"blocked", row.Blocked},
                   {"pct", total > 0 ? static_cast<double>(row.Requests) / total * 100.0 : 0.0},
                   {"is_blocked", blocked.count(*cc) > 0}});
  }
  writeJSON(w, {{"range", range}, {"total", total}, {"countries", std::move(out)}});
}

void handleGeoBlock(Server& s, Request& r, Response& w) {
  BlockOrUnblock(s, r, w, true);
}
void handleGeoUnblock(Server& s, Request& r, Response& w) {
  BlockOrUnblock(s, r, w, false);
}

void handleGeoToggle(Server& s, Request& r, Response& w) {
  bool on = switchOn(r.FormValue("enabled"));
  if (auto st = store::SetGeoEnabled(*s.db, on); !st) return w.Error(500, st.error().message);
  ApplyLogged(s, "toggle", nullptr);
  auditDetail(r, "Geo-Blocking {}", on ? "aktiviert" : "deaktiviert");
  writeJSON(w, GeoPayload(s));
}

void handleGeoRefresh(Server& s, Request& r, Response& w) {
  if (!s.geo) return w.Error(503, "geo nicht verfügbar");
  uint64_t run = StartGeoRefresh(s);
  auditDetail(r, "GeoIP-Daten aktualisieren angestoßen");
  writeJSON(w, {{"ok", true}, {"started", true}, {"run", run}});
}

}  // namespace dodive::api
