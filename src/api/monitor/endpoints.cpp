// The monitoring page, its live stream and its JSON endpoints.
#include <charconv>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "api/apply.h"
#include "api/middleware.h"
#include "api/monitor/monitor.h"
#include "api/pages.h"
#include "api/server.h"
#include "geoip/geoip.h"
#include "health/engine.h"
#include "monitor/ban_manager.h"
#include "monitor/collector.h"
#include "monitor/error_trackers.h"
#include "monitor/hub.h"
#include "monitor/trackers.h"
#include "store/bans.h"
#include "store/metrics.h"
#include "store/settings.h"
#include "store/users.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// JSON answers in the order their keys were built, invalid UTF-8 replaced.
void writeOrdered(Response& w, const ojson& v) {
  w.headers.Set("Content-Type", "application/json");
  // With its default handler dump throws on an invalid UTF-8 byte, so a single odd name could cost
  // the whole answer.
  w.Write(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

// A whole decimal number; nullopt for anything else (also beyond the integer range).
std::optional<int64_t> parseInt64(std::string_view s) {
  // Surrounding blanks are allowed, so " 42 " gives 42. A leading minus is read, but from_chars
  // refuses a leading plus.
  s = textfmt::TrimSpace(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer must reach the end of the text; otherwise "12x" would pass as 12.
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The result can be null, so callers test it before use.
monitor::SnapshotPtr latest(const Server& s) {
  return s.collector ? s.collector->Latest() : nullptr;
}

// HAProxy's sessions, asked at most once every 3 s; after a failure the previous list stays
// and the next call asks again.
std::vector<haproxy::Session> cachedLiveSessions(Server& s) {
  // The list is shared by all requests of the process. The lock stays held while HAProxy is asked,
  // so requests arriving together wait for one answer and reuse it instead of each sending a
  // query.
  static std::mutex mu;
  static std::vector<haproxy::Session> list;
  static std::chrono::steady_clock::time_point fetched{};
  static bool have = false;
  std::lock_guard l(mu);
  auto now = std::chrono::steady_clock::now();
  // The flag is needed besides the time: a steady clock may start near zero, and then the zero
  // start value of fetched would look recent and an empty list would pass as fresh.
  if (have && now - fetched < 3s) return list;
  if (!s.haproxy) return list;
  if (auto got = s.haproxy->GetSessions()) {
    list = std::move(*got);
    fetched = now;
    have = true;
  }
  return list;
}

// The dead-backend and backend-error findings of the newest health report.
ojson latencyNotes(Server& s) {
  ojson notes = ojson::array();
  auto rep = health::LatestOf(s.healthEngine);
  for (const auto& f : rep->Findings) {
    if (f.Check != "backend_dead" && f.Check != "backend_errors") continue;
    std::string backend = f.Key;
    // The key may carry the check as a prefix: for "backend_dead:web" the 12 characters of the
    // check and the colon are cut off, leaving "web". A key without that prefix is used whole.
    if (backend.starts_with(f.Check + ":")) backend = backend.substr(f.Check.size() + 1);
    ojson n{{"backend", backend},
            {"check", f.Check},
            {"severity", f.Sev},
            {"summary", f.Summary},
            {"advice", f.Advice}};
    // The field is left out when empty, so readers must expect it to be missing.
    if (!f.SinceText.empty()) n["since_text"] = f.SinceText;
    notes.push_back(std::move(n));
  }
  return notes;
}

}  // namespace

// The last character picks the unit and the rest must be a whole number: "3m" gives 3 * 60 = 180
// and "1d" gives 86400. A lone "m" leaves no number and gives 0.
int64_t ageToSeconds(std::string_view age) {
  age = textfmt::TrimSpace(age);
  if (age.empty()) return 0;
  int64_t mult = 1;
  switch (age.back()) {
    case 'd':
      mult = 86400;
      break;
    case 'h':
      mult = 3600;
      break;
    case 'm':
      mult = 60;
      break;
    case 's':
      mult = 1;
      break;
    default:
      // Zero is only a marker for "no unit letter". The text then keeps its last character and the
      // factor goes back to 1, so "17" is read as 17 seconds and not as 1.
      mult = 0;
  }
  if (mult != 0)
    age.remove_suffix(1);
  else
    mult = 1;
  auto v = parseInt64(age);
  return v ? *v * mult : 0;
}

// Turns cumulative counts into counts per range by subtracting neighbours. With bounds 10, 100,
// 1000 and counts 5, 12, 14 and a final 15, the result is 5, 7, 2 and 1.
std::vector<int64_t> latencyDist(const std::vector<int64_t>& bounds,
                                 const std::vector<int64_t>& cum) {
  if (cum.empty()) return {0, 0, 0, 0};
  // Looks a bound up by value, not by position, so further bounds in between do no harm. A bound
  // that is not in the list yields 0, so 10, 100 and 1000 have to stay among the tracker's bounds
  // for the split to hold.
  auto at = [&](int64_t bound) -> int64_t {
    for (size_t i = 0; i < bounds.size() && i < cum.size(); ++i)
      if (bounds[i] == bound) return cum[i];
    return 0;
  };
  int64_t a = at(10), b = at(100), c = at(1000), t = cum.back();
  // Counts that do not rise from bound to bound would give a negative range; it is shown as 0
  // instead.
  auto pos = [](int64_t v) { return v < 0 ? 0 : v; };
  return {a, pos(b - a), pos(c - b), pos(t - c)};
}

void handleMonitoringPage(Server& s, Request& r, Response& w) {
  auto snap = latest(s);
  // Without a sample the page gets default values, so the template can read Info in every case.
  haproxy::HAProxyInfo info = snap ? snap->Info : haproxy::HAProxyInfo{};
  auto u = userFromCtx(r);
  render(s, r, w, "monitoring.html",
         {{"NavPage", "monitoring"},
          {"Title", "Monitoring – " + s.appName},
          {"User", u ? UserData(*u) : nlohmann::json(nullptr)},
          {"Info", info},
          // A sample without HAProxy's answer; before the first one nothing is known yet.
          {"HAProxyDown", snap && !monitor::HAProxyRunning(*snap)}});
}

std::string sessionToken(const Request& r) {
  auto sess = sessionFromCtx(r);
  return sess ? sess->Token : std::string{};
}

monitor::StreamClient streamClient(const std::shared_ptr<WebSocket>& ws) {
  // The hub keeps these callbacks for as long as the client is registered; a shared pointer in
  // them would keep the socket alive for that time too. Each call locks the pointer, so the socket
  // cannot vanish while the call runs.
  std::weak_ptr<WebSocket> weak = ws;
  return {[weak] {
            auto p = weak.lock();
            // A socket that is gone reports nothing pending; the send callback is the one that
            // tells the caller, by returning false.
            return p ? p->Pending() : size_t{0};
          },
          [weak](std::string m) {
            auto p = weak.lock();
            return p && p->Send(std::move(m));
          },
          [weak] {
            if (auto p = weak.lock()) p->Abort();  // its writes have not moved: drop it
          }};
}

void handleMonitoringWS(Server& s, Request& r, Response& w) {
  monitor::Hub* hub = s.metricsHub;
  monitor::SnapshotSource* col = s.collector;
  Server* sp = &s;
  // The token is copied out now and captured by value, as are the pointers, so the upgrade
  // callback does not depend on the request object.
  std::string token = sessionToken(r);
  w.Upgrade(r, [hub, col, sp, token](std::shared_ptr<WebSocket> ws) {
    ws->OnMessage([](std::string_view) {});  // whatever the client sends is discarded
    sp->TrackStream(token, ws, false);
    if (hub) {
      // Registration comes before OnClose because the close handler needs the id to take the
      // client out of the hub again.
      auto id = hub->Register(streamClient(ws));
      ws->OnClose([hub, id] { hub->Unregister(id); });
    }
    // The newest sample at once, so a new page need not wait for the next one.
    if (col) {
      if (auto snap = col->Latest()) ws->Send(monitor::EncodeSnapshot(*snap));
    }
  });
}

void handleMonitoringLive(Server& s, Request&, Response& w) {
  w.headers.Set("Content-Type", "application/json");
  auto snap = latest(s);
  // Before the first sample, or without a collector, the answer is an empty object with a normal
  // status, so a polling page can still parse it.
  w.Write(snap ? monitor::EncodeSnapshot(*snap) + "\n" : std::string("{}"));
}

void handleMetricsAPI(Server& s, Request& r, Response& w) {
  static const std::pair<std::string_view, std::chrono::seconds> ranges[] = {
      {"5m", 5min}, {"1h", 1h}, {"6h", 6h}, {"24h", 24h}, {"7d", 24h * 7}};
  std::string range = r.Query().Get("range");
  std::optional<std::chrono::seconds> span;
  // An unknown or missing range leaves the span empty and the row limit decides instead. When both
  // are given, a known range wins and the limit is ignored.
  for (const auto& [k, v] : ranges)
    if (range == k) span = v;
  Result<std::vector<store::PerformanceMetric>> rows;
  if (span) {
    rows = store::GetMetrics(*s.db, clock::Now() - *span, 0);
  } else {
    auto lim = parseInt64(r.Query().Get("limit"));
    // A missing, unreadable, zero or negative limit becomes 100. A large one is cut before the
    // cast: 3000000000 becomes 2147483647 instead of wrapping to a negative number.
    int limit = lim && *lim > 0 ? static_cast<int>(std::min<int64_t>(*lim, INT32_MAX)) : 100;
    rows = store::GetMetrics(*s.db, {}, limit);
  }
  if (!rows) {
    w.Error(500, rows.error().message);
    return;
  }
  // Starts as an array, so a query without rows answers [] and not null.
  ojson out = ojson::array();
  for (const auto& m : *rows) {
    out.push_back(ojson{{"t", textfmt::FormatLocal(m.CreatedAt, "%H:%M:%S")},
                        {"t_iso", textfmt::FormatRFC3339(m.CreatedAt)},
                        {"cpu", m.CPUUsage},
                        {"ram", m.RAMUsage},
                        {"disk", m.DiskUsage},
                        {"con", m.Connections},
                        {"req_s", m.RequestsPerSec},
                        {"in", m.BytesIn},
                        {"out", m.BytesOut}});
  }
  writeOrdered(w, out);
}

// Merges two sources into one list: HAProxy's current sessions, marked "live", and the connection
// tracker's entries, marked "recent". The query value live=0 leaves out the first, and active=N
// drops recent entries last seen more than N seconds ago.
void handleMonitoringSessions(Server& s, Request& r, Response& w) {
  bool withLive = r.Query().Get("live") != "0";
  auto activeArg = parseInt64(r.Query().Get("active"));
  int64_t active = activeArg && *activeArg > 0 ? *activeArg : 0;
  ojson list = ojson::array();
  std::set<std::pair<std::string, std::string>> livePairs;
  if (withLive) {
    for (const auto& x : cachedLiveSessions(s)) {
      // The set only serves the lookup below. Several sessions from one address to one backend
      // share an entry here, yet each keeps its own row in the list.
      livePairs.emplace(x.IP, x.Backend);
      list.push_back(ojson{{"ip", x.IP},
                           {"port", x.Port},
                           {"frontend", x.Frontend},
                           {"backend", x.Backend},
                           {"server", x.Server},
                           {"age", ageToSeconds(x.Age)},
                           {"count", 1},
                           {"status", 0},
                           {"source", "live"}});
    }
  }
  if (s.connTracker) {
    auto now = clock::Now();
    for (const auto& c : s.connTracker->Snapshot()) {
      // A client already shown as live is not repeated as recent. Only address and backend are
      // compared, so a different frontend or server does not make it a new entry. With live=0 the
      // set is empty and nothing is skipped here.
      if (livePairs.count({c.IP, c.Backend})) continue;
      int64_t age = std::chrono::duration_cast<std::chrono::seconds>(now - c.LastSeen).count();
      // The limit itself still counts as active: with active=60 an age of 60 seconds stays and 61
      // goes. Zero switches the filter off.
      if (active > 0 && age > active) continue;
      list.push_back(ojson{{"ip", c.IP},
                           {"port", ""},
                           {"frontend", c.Frontend},
                           {"backend", c.Backend},
                           {"server", c.Server},
                           {"age", age},
                           {"count", c.Count},
                           {"status", c.LastStatus},
                           {"source", "recent"}});
    }
  }
  writeOrdered(w, ojson{{"sessions", list}});
}

void handleMonitoringLatency(Server& s, Request&, Response& w) {
  // Backends and errors begin as empty arrays, so both keys are in the answer even when a tracker
  // is not running.
  ojson backends = ojson::array();
  if (s.latencyTracker) {
    std::vector<int64_t> bounds(monitor::LatencyTracker::kBounds.begin(),
                                monitor::LatencyTracker::kBounds.end());
    for (const auto& st : s.latencyTracker->Snapshot()) {
      // These must be cumulative counts in the order of kBounds, since latencyDist pairs the two
      // by index and takes the last count as the total.
      std::vector<int64_t> cum(st.Buckets.begin(), st.Buckets.end());
      backends.push_back(ojson{{"backend", st.Backend},
                               {"count", st.Count},
                               {"rps", st.RPS},
                               {"error_rate", st.ErrorRate},
                               {"p50", st.P50},
                               {"p95", st.P95},
                               {"p99", st.P99},
                               {"avg_recv", st.AvgRecv},
                               {"avg_wait", st.AvgWait},
                               {"avg_connect", st.AvgConnect},
                               {"avg_resp", st.AvgResp},
                               {"avg_total", st.AvgTotal},
                               {"dist", latencyDist(bounds, cum)}});
    }
  }
  ojson errors = ojson::array();
  if (s.errorTracker)
    for (const auto& e : s.errorTracker->Snapshot(clock::Now()))
      errors.push_back(monitor::ToJSON(e));
  writeOrdered(w, ojson{{"backends", backends}, {"errors", errors}, {"notes", latencyNotes(s)}});
}

void handleMonitoringBans(Server& s, Request&, Response& w) {
  // Without a geo database the country is an empty string, so the key is still sent.
  auto country = [&s](std::string_view ip) {
    return s.geo ? s.geo->LookupString(ip) : std::string();
  };
  // These values go out when the settings cannot be read, so that failure shows as a disabled
  // detector. Failing to read the events or the active bans ends the request with 500 instead.
  ojson settings{
      {"enabled", false}, {"threshold", 0}, {"window_seconds", 0}, {"duration_minutes", 0}};
  if (auto b = store::GetBanSettings(*s.db)) {
    settings = ojson{{"enabled", b->Enabled},
                     {"threshold", b->Threshold},
                     {"window_seconds", b->WindowSeconds},
                     {"duration_minutes", b->DurationMinutes}};
  }
  auto events = store::ListBanEvents(*s.db, 200);
  if (!events) {
    w.Error(500, events.error().message);
    return;
  }
  auto active = store::ListActiveBans(*s.db);
  if (!active) {
    w.Error(500, active.error().message);
    return;
  }
  // The list fixes both which fields are sent and their order, because the plain json type sorts
  // its keys. A field newly added to the record does not reach the page until it is named here.
  static const char* eventKeys[] = {"id",          "ip",        "banned_at", "source",
                                    "reason",      "bad_count", "threshold", "window_seconds",
                                    "reaction_ms", "top_host",  "direct_ip", "host_breakdown"};
  ojson ev = ojson::array();
  for (const auto& e : *events) {
    nlohmann::json j = e;
    ojson o;
    // A field the record leaves out is sent as null, so every row has the same keys.
    for (const char* k : eventKeys) o[k] = j.contains(k) ? j[k] : nullptr;
    o["country"] = country(e.IP);
    ev.push_back(std::move(o));
  }
  static const char* banKeys[] = {"ip", "reason", "source", "created_at", "expires_at"};
  ojson act = ojson::array();
  for (const auto& b : *active) {
    nlohmann::json j = b;
    ojson o;
    for (const char* k : banKeys) o[k] = j.contains(k) ? j[k] : nullptr;
    act.push_back(std::move(o));
  }
  static const char* watchKeys[] = {"ip",        "count",      "threshold", "top_host",
                                    "direct_ip", "first_seen", "last_seen"};
  ojson watching = ojson::array();
  // Without a ban manager the watch list stays empty; events and active bans come from the store
  // and are sent all the same.
  if (s.banManager) {
    for (const auto& x : s.banManager->Snapshot()) {
      nlohmann::json j = x;
      ojson o;
      for (const char* k : watchKeys) o[k] = j.contains(k) ? j[k] : nullptr;
      o["country"] = country(x.ip);
      watching.push_back(std::move(o));
    }
  }
  writeOrdered(
      w, ojson{{"settings", settings}, {"watching", watching}, {"events", ev}, {"active", act}});
}

void registerMonitorRoutes(Server& s, const RouteGroups& g) {
  // Public: the Prometheus endpoint (its own token and network rule).
  auto h = bindHandlers(s);
  g.open.Get("/metrics", h(handleMetrics));
  // Signed in: the dashboard, the monitoring page, its stream and endpoints.
  Router& r = g.signedIn;
  // Membership in this group is what demands a session: the page handlers accept a missing user
  // and render with null, so a route moved to the open group would answer anyone.
  r.Get("/", h(handleDashboard));
  r.Get("/api/dashboard/hosts", h(handleDashboardHostsJSON));
  r.Get("/monitoring", h(handleMonitoringPage));
  r.Get("/ws/monitoring", h(handleMonitoringWS));
  r.Get("/api/monitoring/live", h(handleMonitoringLive));
  r.Get("/api/monitoring/metrics", h(handleMetricsAPI));
  r.Get("/api/monitoring/sessions", h(handleMonitoringSessions));
  r.Get("/api/monitoring/latency", h(handleMonitoringLatency));
  r.Get("/api/monitoring/bans", h(handleMonitoringBans));
  r.Get("/ws/live", h(handleLiveWS));
  r.Get("/ws/logs", h(handleLogsWS));  // administrators only: refused before the upgrade
  r.Get("/monitoring/zustand", h(handleHealthPage));
  r.Get("/api/monitoring/zustand", h(handleHealthJSON));
}

}  // namespace dodive::api
