// The security overview: a status card per block layer and one merged table of the latest
// blocks (bans, CrowdSec decisions, blocklist hits), as a page and as JSON the page polls.
#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "api/middleware.h"
#include "api/pages.h"
#include "api/security/security.h"
#include "crowdsec/client.h"
#include "store/bans.h"
#include "store/blocklist.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"
#include "store/users.h"
#include "textfmt/textfmt.h"

namespace dodive::api {
namespace {

// Applied after folding and sorting, so the cut takes undated rows first and then the oldest dated
// ones: of 450 dated and 100 undated rows, all 450 and the first 50 undated stay.
constexpr size_t kMaxBlocks = 500;

// One row in the shape shared by all layers; what a layer does not know stays an empty string.
// `time` and `until` are finished display text, so any ordering has to go by `at`.
struct Block {
  std::string ip, layer, reason, source, time, until, host;
  clock::TimePoint at{};  // for ordering; zero when the layer gives no time
};

// "31.01.2026 14:05", in UTC or in the host's zone.
std::string Show(clock::TimePoint t, bool local) {
  // A zero time means "not known" and becomes an empty text; formatted, it would read as a date in
  // 1970.
  if (t == clock::TimePoint{}) return "";
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (local)
    ::localtime_r(&tt, &tm);
  else
    ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%d.%m.%Y %H:%M", &tm);
  return buf;
}

// `at` is left out on purpose of the shape: rows leave here already sorted, and the reader gets
// `time` as text.
nlohmann::json ToJSON(const Block& b) {
  return {{"ip", b.ip},     {"layer", b.layer}, {"reason", b.reason}, {"source", b.source},
          {"time", b.time}, {"until", b.until}, {"host", b.host}};
}

// Address → target host, from the newest 500 rows of the ban history.
std::unordered_map<std::string, std::string> BanHosts(store::DB& db) {
  std::unordered_map<std::string, std::string> out;
  auto ev = store::ListBanEvents(db, 500);
  // A history that cannot be read costs the bans only their host column, not their rows.
  if (!ev) return out;
  for (const auto& e : *ev) {
    // Rows come newest first and the first host found stays. With the hosts "", "a.example",
    // "b.example" for one address, the result is "a.example".
    if (e.TopHost.empty() || out.contains(e.IP)) continue;
    out[e.IP] = e.TopHost;
  }
  return out;
}

// Gathers the layers in a fixed order (bans, decisions, hits), then folds, sorts and cuts. A layer
// whose read fails, or a CrowdSec client that is not attached, adds no rows and the others still
// show.
std::vector<Block> CollectBlocks(Server& s) {
  std::vector<Block> all;
  if (auto bans = store::ListActiveBans(*s.db)) {
    auto hosts = BanHosts(*s.db);
    for (const auto& b : *bans) {
      Block x;
      x.ip = b.IP;
      x.layer = "Fail2ban";
      x.reason = b.Reason;
      x.source = b.Source;
      x.at = b.CreatedAt;
      x.time = Show(b.CreatedAt, false);
      // A ban without an expiry has an empty `until`.
      x.until = b.ExpiresAt ? Show(*b.ExpiresAt, false) : "";
      if (auto it = hosts.find(b.IP); it != hosts.end()) x.host = it->second;
      all.push_back(std::move(x));
    }
  }
  if (s.crowdsecClient) {
    for (const auto& d : s.crowdsecClient->Snapshot()) {
      Block x;
      x.ip = d.value;
      x.layer = "CrowdSec";
      x.reason = d.scenario;
      x.source = d.origin == "crowdsec" ? "lokal" : d.origin;
      // Neither `at` nor `time` is set for a decision, so these rows sort behind every dated one,
      // and among equal keys the first is kept.
      x.until = Show(d.until, true);
      all.push_back(std::move(x));
    }
  }
  if (auto hits = store::RecentBlocklistHits(*s.db, 100)) {
    for (const auto& h : *hits) {
      Block x;
      x.ip = h.IP;
      x.layer = "Blocklist";
      x.reason = "Feed-Treffer";
      // The feed is part of the folding key, so one address hit through two feeds keeps two rows.
      x.source = h.FeedID;
      x.host = h.Host;
      x.at = h.RecordedAt;
      x.time = Show(h.RecordedAt, false);
      all.push_back(std::move(x));
    }
  }
  // One line per layer, address, source and host: the first keeps its place, the latest wins.
  std::vector<Block> folded;
  // Holds positions in `folded`, not pointers, because the vector moves its elements as it grows.
  std::unordered_map<std::string, size_t> seen;
  for (auto& b : all) {
    // Built before `b` is moved from. With the layer in front, an address that is both banned and
    // on a blocklist keeps a row for each.
    std::string key = b.layer + "|" + b.ip + "|" + b.source + "|" + b.host;
    auto it = seen.find(key);
    if (it == seen.end()) {
      seen.emplace(key, folded.size());
      folded.push_back(std::move(b));
    } else if (b.at > folded[it->second].at) {
      // Only a strictly later time replaces the row: hits at 10:00 and 10:05 leave the 10:05 one,
      // equal or missing times leave the first.
      folded[it->second] = std::move(b);
    }
  }
  // Dated rows come first, newest on top. Two undated rows compare as equal, and the stable sort
  // then keeps them in the order they were collected.
  std::stable_sort(folded.begin(), folded.end(), [](const Block& a, const Block& b) {
    bool ta = a.at != clock::TimePoint{}, tb = b.at != clock::TimePoint{};
    if (ta != tb) return ta;
    return a.at > b.at;
  });
  if (folded.size() > kMaxBlocks) folded.resize(kMaxBlocks);
  return folded;
}

// Every key gets a default first and each successful read overwrites its own, so page and script
// find the full set of keys even when a setting cannot be read.
nlohmann::json SecurityStatus(Server& s) {
  nlohmann::json st = {{"fail2ban_on", false},   {"geo_on", false},
                       {"geo_countries", 0},     {"blocklist_on", false},
                       {"crowdsec_on", false},   {"crowdsec_configured", false},
                       {"crowdsec_count", 0},    {"crowdsec_error", ""},
                       {"crowdsec_last_ok", ""}, {"active_bans", 0}};
  if (auto b = store::GetBanSettings(*s.db)) st["fail2ban_on"] = b->Enabled;
  if (auto g = store::GetGeoSettings(*s.db)) st["geo_on"] = g->Enabled;
  if (auto c = store::ListBlockedCountries(*s.db)) st["geo_countries"] = c->size();
  if (auto bl = store::GetBlocklistSettings(*s.db)) st["blocklist_on"] = bl->Enforce;
  if (auto cs = store::GetCrowdSecSettings(*s.db)) {
    st["crowdsec_on"] = cs->Enabled;
    // A key of blanks alone counts as not configured. Only this yes or no goes out, not the key.
    st["crowdsec_configured"] = !textfmt::TrimSpace(cs->APIKey).empty();
  }
  if (s.crowdsecClient) {
    auto h = s.crowdsecClient->GetHealth();
    st["crowdsec_count"] = s.crowdsecClient->Count();
    st["crowdsec_error"] = h.lastErr;
    st["crowdsec_last_ok"] = Show(h.lastOKAt, true);
  }
  // Counted from the ban list itself, before any folding or cut, so the card can show more bans
  // than the table has rows.
  if (auto a = store::ListActiveBans(*s.db)) st["active_bans"] = a->size();
  return st;
}

nlohmann::json GeoCountries(Server& s) {
  auto out = nlohmann::json::array();
  auto c = store::ListBlockedCountries(*s.db);
  if (!c) return out;
  // Copied so that it can be sorted here, newest block first.
  auto list = *c;
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.CreatedAt > b.CreatedAt; });
  for (const auto& x : list)
    out.push_back({{"code", x.CountryCode}, {"note", x.Note}, {"since", Show(x.CreatedAt, false)}});
  return out;
}

// The set sorts the names and drops duplicates. Trimming comes first, so " a.example" and
// "a.example" become one entry, while names that differ in case stay apart.
nlohmann::json SecurityHosts(Server& s) {
  std::set<std::string> names;
  if (auto hosts = store::ListProxyHosts(*s.db)) {
    for (const auto& h : *hosts) {
      for (const auto& n : h.Hostnames) {
        std::string t(textfmt::TrimSpace(n));
        if (!t.empty()) names.insert(t);
      }
    }
  }
  return nlohmann::json(std::vector<std::string>(names.begin(), names.end()));
}

// Starts as an array so that no blocks give [] and not null.
nlohmann::json BlocksJSON(Server& s) {
  auto out = nlohmann::json::array();
  for (const auto& b : CollectBlocks(s)) out.push_back(ToJSON(b));
  return out;
}

}  // namespace

void handleSecurityPage(Server& s, Request& r, Response& w) {
  auto me = userFromCtx(r);
  nlohmann::json data = {{"status", SecurityStatus(s)},
                         {"blocks", BlocksJSON(s)},
                         {"geo", GeoCountries(s)},
                         {"hosts", SecurityHosts(s)}};
  // A copy: the flags added below reach the template only and are absent from the polled JSON.
  auto st = data["status"];
  // The layer pages are the administrators'; viewers see the cards without links.
  st["admin"] = me && me->IsAdmin();
  // The card words in the singular for one ("1 aktiver Ban"); the script keeps them so.
  auto one = [&](const char* key) { return st.value(key, 0) == 1; };
  // True for exactly 1; both 0 and 2 take the plural.
  st["OneBan"] = one("active_bans");
  st["OneCountry"] = one("geo_countries");
  st["OneDecision"] = one("crowdsec_count");
  render(s, r, w, "security.html",
         {{"NavPage", "security"},
          {"Title", "Sicherheit – " + s.appName},
          {"User", me ? UserData(*me) : nlohmann::json(nullptr)},
          {"Status", st},
          {"Blocks", data["blocks"]},
          {"Geo", data["geo"]},
          {"Hosts", data["hosts"]},
          {"InfoTitle", "So schützt DODI-VE"},
          {"Success", r.Query().Get("success")},
          {"Error", r.Query().Get("error")}});
}

// Reads everything anew on each call and uses the same four keys as the page's data, so a key
// renamed here must be renamed for the page's script as well.
void handleSecurityDataJSON(Server& s, Request&, Response& w) {
  writeJSON(w, {{"status", SecurityStatus(s)},
                {"blocks", BlocksJSON(s)},
                {"geo", GeoCountries(s)},
                {"hosts", SecurityHosts(s)}});
}

}  // namespace dodive::api
