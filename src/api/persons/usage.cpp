// The usage monitor: per device and per person, from the per-day usage rows, the devices'
// last sightings and the event trail, with a person's timeline of sightings and audit steps.
#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <optional>

#include "api/devices/devices.h"
#include "api/devices/internal.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/persons/persons.h"
#include "deviceca/status.h"
#include "http/compress.h"
#include "monitor/device_trackers.h"
#include "store/device_certs.h"
#include "store/device_usage.h"
#include "store/persons.h"
#include "store/users.h"
#include "textfmt/rfc3339.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

using devices::pathID;
using devices::writeOrdered;
using ojson = nlohmann::ordered_json;

constexpr int kTimelineDays = 30;
constexpr int kAuditDays = 90;

ojson When(const std::optional<clock::TimePoint>& t) {
  return t ? ojson(textfmt::FormatRFC3339(*t)) : ojson(nullptr);
}

ojson deviceUsageView(const store::DeviceUsage& u) {
  return {{"id", u.ID},
          {"label", u.Label},
          {"platform", u.Platform},
          {"status", u.Status},
          {"last_seen", When(u.LastSeen)},
          {"last_src_ip", u.LastSrcIP},
          {"last_host", u.LastHost},
          {"requests_today", u.RequestsToday},
          {"bytes_today", u.BytesToday},
          {"requests_week", u.RequestsWeek},
          {"bytes_week", u.BytesWeek},
          {"requests_total", u.RequestsTotal},
          {"bytes_total", u.BytesTotal}};
}

}  // namespace

Result<std::vector<store::DeviceUsage>> deviceUsage(Server& s) {
  // Sightings the tracker still holds (throttled to one write a minute) count too.
  if (s.deviceSeen) s.deviceSeen->Flush();
  auto rows = store::ListDeviceUsage(*s.db, clock::Now());
  if (!rows) return std::unexpected(rows.error());
  for (auto& r : *rows) r.Status = deviceca::DeviceStatus(r).first;
  return rows;
}

// Only the usage rows are held for the whole list, with their order by person; the persons are
// read one at a time and each view is made when it is handed on.
Status forEachPersonUsage(Server& s, const std::function<void(const ojson&)>& fn) {
  auto rows = deviceUsage(s);
  if (!rows) return std::unexpected(rows.error());
  // The rows of each person together, each person's in the order of the usage list. The usage
  // rows carry every device field the status needs: no further read per person.
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < rows->size(); ++i)
    if ((*rows)[i].PersonID > 0) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return (*rows)[a].PersonID < (*rows)[b].PersonID;
  });
  static const char* kSums[6] = {"requests_today", "bytes_today",    "requests_week",
                                 "bytes_week",     "requests_total", "bytes_total"};
  return store::ForEachPerson(*s.db, [&](const store::Person& p) {
    auto first = std::lower_bound(order.begin(), order.end(), p.ID,
                                  [&](uint32_t i, int64_t id) { return (*rows)[i].PersonID < id; });
    DeviceTally tally;
    ojson devices = ojson::array();
    int64_t sums[6] = {};
    std::optional<clock::TimePoint> last;
    std::string lastHost;
    for (auto it = first; it != order.end() && (*rows)[*it].PersonID == p.ID; ++it) {
      const auto& u = (*rows)[*it];
      tally.Add(u);
      devices.push_back(deviceUsageView(u));
      int64_t add[6] = {u.RequestsToday, u.BytesToday,    u.RequestsWeek,
                        u.BytesWeek,     u.RequestsTotal, u.BytesTotal};
      for (int i = 0; i < 6; ++i) sums[i] += add[i];
      if (u.LastSeen && (!last || *u.LastSeen > *last)) {
        last = u.LastSeen;
        lastHost = u.LastHost;
      }
    }
    ojson view = {{"id", p.ID},
                  {"display_name", p.DisplayName},
                  {"mail", p.Mail},
                  {"source", p.Source},
                  {"dir_status", p.DirStatus},
                  {"status", personStatus(p, tally).status}};
    view["devices"] = std::move(devices);
    for (int k = 0; k < 6; ++k) view[kSums[k]] = sums[k];
    view["last_seen"] = When(last);
    view["last_host"] = std::move(lastHost);
    fn(view);
    return true;
  });
}

Result<ojson> personUsage(Server& s) {
  ojson out = ojson::array();
  auto st = forEachPersonUsage(s, [&](const ojson& v) { out.push_back(v); });
  if (!st) return std::unexpected(st.error());
  return out;
}

namespace {

void handleDeviceMonitorJSON(Server& s, Request&, Response& w) {
  auto rows = deviceUsage(s);
  if (!rows) return w.Error(500, rows.error().message);
  ojson out = ojson::array();
  for (const auto& u : *rows) out.push_back(deviceUsageView(u));
  writeOrdered(w, out);
}

// Written one person at a time into the (compressed) body, as the persons list; the bytes are
// those of writeOrdered over the whole array.
void handlePersonMonitorJSON(Server& s, Request& r, Response& w) {
  JSONArrayStream out(r, w, "[");
  auto st = forEachPersonUsage(s, [&](const ojson& v) { out.Add(v); });
  if (!st) {
    out.Discard();  // a read failed midway: an error, not half a list
    return w.Error(500, st.error().message);
  }
  out.Close("]\n");
}

// 1 to 365; anything else gives 30.
int timelineDays(const Request& r) {
  std::string v = r.Query().Get("days");
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 1 || n > 365)
    return kTimelineDays;
  return n;
}

void handlePersonTimeline(Server& s, Request& r, Response& w) {
  auto id = pathID(r, w);
  if (!id) return;
  auto p = store::GetPerson(*s.db, *id);
  if (!p || !*p) return w.Error(404, "Person nicht gefunden");
  int days = timelineDays(r);
  // Calendar days before now in local time.
  auto now = clock::Now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm lt{};
  localtime_r(&t, &lt);
  lt.tm_mday -= days;
  lt.tm_isdst = -1;
  auto since =
      std::chrono::system_clock::from_time_t(std::mktime(&lt)) +
      std::chrono::duration_cast<clock::Duration>(now.time_since_epoch() % std::chrono::seconds(1));
  if (s.deviceSeen) s.deviceSeen->Flush();
  auto events = store::ListDeviceEventsForPerson(*s.db, *id, since, 2000);
  if (!events) return w.Error(500, events.error().message);
  auto devs = store::ListPersonDevices(*s.db, *id);
  if (!devs) return w.Error(500, devs.error().message);
  ojson labels = ojson::object();
  for (const auto& d : *devs) labels[std::to_string(d.ID)] = d.Label;
  ojson ev = ojson::array();
  for (const auto& e : *events)
    ev.push_back({{"device_id", e.DeviceCertID},
                  {"seen_at", textfmt::FormatRFC3339(e.SeenAt)},
                  {"host", e.Host},
                  {"src_ip", e.SrcIP}});
  ojson audit = ojson::array();
  // An empty name would match every audit row: a person without a name has no steps here.
  if (!(*p)->DisplayName.empty()) {
    auto rows = store::ListActivityRange(*s.db, since, now, (*p)->DisplayName, 200);
    if (!rows) return w.Error(500, rows.error().message);
    for (const auto& a : *rows)
      audit.push_back({{"at", textfmt::FormatRFC3339(a.CreatedAt)},
                       {"user", a.Username},
                       {"detail", a.Detail}});
  }
  writeOrdered(
      w, {{"person", (*p)->DisplayName},
          {"days", days},
          {"since", textfmt::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(since))},
          {"devices", labels},
          {"events", ev},
          {"audit", audit},
          {"audit_days", kAuditDays},
          {"granularity", "eine Zeile je Gerät und Minute"}});
}

}  // namespace

void registerUsageRoutes(Server& s, const RouteGroups& g) {
  auto h = bindHandlers(s);
  g.signedIn.Get("/api/monitoring/devices", h(handleDeviceMonitorJSON));
  g.signedIn.Get("/api/monitoring/persons", h(handlePersonMonitorJSON));
  g.signedIn.Get("/api/monitoring/persons/{id}/timeline", h(handlePersonTimeline));
}

}  // namespace dodive::api
