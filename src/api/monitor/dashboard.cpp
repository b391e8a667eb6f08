// The dashboard at "/": counts of hosts and certificates, the expiring certificates, the host
// nodes of the traffic topology and HAProxy's state; the page keeps itself live through the
// snapshot stream, the active-client list and the host list endpoint.
#include <nlohmann/json.hpp>

#include "api/middleware.h"
#include "api/monitor/monitor.h"
#include "api/pages.h"
#include "api/server.h"
#include "api/templates.h"
#include "haproxy/names.h"
#include "monitor/collector.h"
#include "store/certificates.h"
#include "store/proxy_hosts.h"

namespace dodive::api {

namespace {

// Builds the node list for both the page and the host list endpoint, so the two show the same
// fields. The ordered type keeps the keys as written here, and an empty host list gives an empty
// array.
nlohmann::ordered_json hostNodes(const std::vector<store::ProxyHost>& hosts) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& h : hosts) {
    a.push_back({{"name", h.Name},
                 {"backend_name", haproxy::BackendName(h.Mode, h.Name)},
                 {"mode", h.Mode},
                 {"is_active", h.IsActive}});
  }
  return a;
}

}  // namespace

void handleDashboard(Server& s, Request& r, Response& w) {
  std::vector<store::ProxyHost> hosts;
  // A failed read is not reported here: the list stays empty and the page still renders with zero
  // counts. handleDashboardHostsJSON answers 500 in the same case.
  if (auto got = store::ListProxyHosts(*s.db)) hosts = std::move(*got);
  std::vector<store::Certificate> certs;
  if (auto got = store::ListCertificates(*s.db)) certs = std::move(*got);

  int64_t active = 0;
  nlohmann::json recent = nlohmann::json::array();
  for (const auto& h : hosts) {
    if (h.IsActive) ++active;
    // The loop runs on past six hosts because the active count needs them all; the table takes
    // only the first six, in the order the store returns them.
    if (recent.size() < 6) {
      std::string names;
      // The separator goes in front of each name but the first, so two names a and b give "a, b"
      // and a host without names gives an empty string.
      for (const auto& n : h.Hostnames) names += (names.empty() ? "" : ", ") + n;
      recent.push_back({{"Name", h.Name},
                        {"Hostnames", names},
                        {"Mode", h.Mode},
                        {"ListenPort", h.ListenPort},
                        {"IsActive", h.IsActive},
                        {"ID", h.ID}});
    }
  }
  int64_t soon = 0, expired = 0;
  nlohmann::json expiring = nlohmann::json::array();
  auto now = clock::Now();
  for (const auto& c : certs) {
    // A certificate without an expiry date still counts in TotalCerts but appears in no other
    // figure.
    if (!c.ExpiresAt) continue;
    // Whole days: hours until expiry divided by 24, truncated toward zero.
    int64_t days = std::chrono::duration_cast<std::chrono::hours>(*c.ExpiresAt - now).count() / 24;
    if (days < 0) {
      ++expired;
    } else if (days < 30) {
      // With 719 hours left, 719 / 24 gives 29 and the certificate is listed; with 720 hours it
      // gives 30 and is left out.
      ++soon;
    } else {
      continue;
    }
    expiring.push_back({{"Domain", c.Domain},
                        {"DaysLeft", days},
                        {"Expired", days < 0},
                        {"ExpiresAt", tmpl::formatDate(c.ExpiresAt)}});
  }
  // One pointer is held for the whole request, so Stats and HAProxyOK come from the same sample.
  // It is null without a collector, and then the figures keep their defaults and HAProxyOK is
  // false.
  auto snap = s.collector ? s.collector->Latest() : nullptr;
  haproxy::Stats st = snap ? snap->Stats : haproxy::Stats{};
  bool ok = snap && monitor::HAProxyRunning(*snap);
  auto u = userFromCtx(r);
  auto nodes = hostNodes(hosts);
  // A commit text shorter than seven characters is taken whole; substr throws only when the start
  // lies beyond the end.
  std::string commit = s.build.Commit.substr(0, 7);
  // HostNodes is dumped and parsed again on purpose: dumping with replacement turns invalid UTF-8
  // into valid text, which the parser accepts, and the result is the plain json type the other
  // values use. HostNodesJSON is the same list as text, with its key order kept.
  render(s, r, w, "dashboard.html",
         {{"NavPage", "dashboard"},
          {"Title", "Dashboard – " + s.appName},
          {"User", u ? UserData(*u) : nlohmann::json(nullptr)},
          {"TotalProxies", static_cast<int64_t>(hosts.size())},
          {"ActiveProxies", active},
          {"RecentProxies", recent},
          {"HostNodes", nlohmann::json::parse(
                            nodes.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))},
          {"HostNodesJSON", nodes.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)},
          {"TotalCerts", static_cast<int64_t>(certs.size())},
          {"ExpiringSoon", soon},
          {"ExpiredCerts", expired},
          {"ExpiringCerts", expiring},
          {"HAProxyOK", ok},
          {"Stats",
           {{"Connections", st.Connections},
            {"BytesIn", st.BytesIn},
            {"BytesOut", st.BytesOut},
            {"RequestsPerSec", st.RequestsPerSec},
            {"ReqTotal", st.ReqTotal}}},
          {"Version", s.build.Version},
          {"CommitShort", commit}});
}

void handleDashboardHostsJSON(Server& s, Request&, Response& w) {
  auto hosts = store::ListProxyHosts(*s.db);
  if (!hosts) {
    w.Error(500, hosts.error().message);
    return;
  }
  w.headers.Set("Content-Type", "application/json");
  w.Write(hostNodes(*hosts).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace dodive::api
