// The monitoring surface of the web interface: the live stream /ws/monitoring, the monitoring
// page with its JSON endpoints, the dashboard at "/", and the public Prometheus endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "api/web.h"
#include "clock/clock.h"
#include "monitor/snapshot.h"
#include "monitor/stall.h"

namespace dodive::store {
class DB;
}

namespace dodive::api {

// Public: GET /metrics. Signed-in group: "/", the dashboard hosts, the monitoring page, its
// stream and endpoints.
void registerMonitorRoutes(Server& s, const RouteGroups& g);

void handleDashboard(Server& s, Request& r, Response& w);
void handleDashboardHostsJSON(Server& s, Request& r, Response& w);
void handleMonitoringPage(Server& s, Request& r, Response& w);
void handleMonitoringWS(Server& s, Request& r, Response& w);
void handleMonitoringLive(Server& s, Request& r, Response& w);
void handleMetricsAPI(Server& s, Request& r, Response& w);
void handleMonitoringSessions(Server& s, Request& r, Response& w);
void handleMonitoringLatency(Server& s, Request& r, Response& w);
void handleMonitoringBans(Server& s, Request& r, Response& w);
void handleMetrics(Server& s, Request& r, Response& w);
// GET /ws/live and one of its frames at time t.
void handleLiveWS(Server& s, Request& r, Response& w);
std::string liveSnapshot(Server& s, clock::TimePoint t);
// GET /ws/logs (administrators), the health page and its JSON.
void handleLogsWS(Server& s, Request& r, Response& w);
void handleHealthPage(Server& s, Request& r, Response& w);
void handleHealthJSON(Server& s, Request& r, Response& w);
// The stream connection `ws` as the hubs see it, holding it only weakly.
monitor::StreamClient streamClient(const std::shared_ptr<WebSocket>& ws);
// The token of the session that opens a stream (empty without one), for Server::TrackStream.
std::string sessionToken(const Request& r);

// HAProxy's session age text ("42s", "3m", "2h", "1d", "17") in seconds; 0 when unreadable.
int64_t ageToSeconds(std::string_view age);
// [<=10 ms, 10-100 ms, 100-1000 ms, slower] from cumulative counts at the given bounds (ms).
std::vector<int64_t> latencyDist(const std::vector<int64_t>& boundsMs,
                                 const std::vector<int64_t>& cumulative);
// A label value of the exposition format: backslash, double quote and line feed escaped,
// invalid UTF-8 replaced by U+FFFD. The format knows no other escape: a "\t" or "\x01" would
// make Prometheus (and promtool) refuse the whole scrape, so other control characters stay as
// they are, which the format allows.
std::string promLabelValue(std::string_view v);

// The exposition text (families in their fixed order) from what a scrape reads.
struct MetricsInput {
  std::string version, commit;
  double uptimeSeconds = 0;
  int64_t heapBytes = 0;
  int64_t threads = 1;
  std::optional<int64_t> users;
  struct Hosts {
    int64_t active = 0, inactive = 0;
  };
  std::optional<Hosts> hosts;
  struct Cert {
    std::string domain, type, status;
    std::optional<int64_t> expiresInSeconds;
  };
  std::optional<std::vector<Cert>> certs;
  std::optional<int64_t> bansActive;
  std::optional<bool> banDetector;
  std::optional<bool> geoBlocking;
  std::optional<int64_t> blockedCountries;
  std::optional<int64_t> geoAllocations;
  monitor::SnapshotPtr snapshot;
  struct Latency {
    std::string backend;
    int64_t count = 0;
    std::vector<int64_t> cumulative;  // one per bound
    double sumMs = 0;
  };
  std::optional<std::vector<Latency>> latency;  // absent: no latency tracker
};
std::string renderMetrics(const MetricsInput& in);

}  // namespace dodive::api
