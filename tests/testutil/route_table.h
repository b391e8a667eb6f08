// The web surface as the product defines it: every method and path the router serves, the
// group whose gates it passes, and what a viewer may do with it. The route-table test compares
// the router with this list in both directions; the role and CSRF sweep walks it against the
// real binary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dodive::testutil {

enum class Group { Public, SignIn, SignedIn, Admin };

// The router's name of a group (Router::Name in the route table).
inline std::string_view GroupName(Group g) {
  switch (g) {
    case Group::Public:
      return "public";
    case Group::SignIn:
      return "sign-in";
    case Group::SignedIn:
      return "signed-in";
    case Group::Admin:
      return "admin";
  }
  return "";
}

enum RouteFlag : uint32_t {
  // The handler refuses viewers itself: 403 "Forbidden: viewers cannot use this tool".
  kDenyViewer = 1,
  // A read that hands out secrets: viewers get the write-block's refusal.
  kViewerRefusedRead = 2,
  // A second router mounted under the path for every method and sub-path.
  kMount = 4,
};

struct RouteRow {
  const char* method;  // "*" for a mount
  const char* path;    // pattern with {parameters}
  Group group;
  uint32_t flags = 0;
  const char* probe = nullptr;  // the request target to use when the path alone is not enough
};

// The certificate-export router's own routes, below its mount.
inline const std::vector<RouteRow>& CertExportRoutes() {
  static const std::vector<RouteRow> rows = {
      {"GET", "/api/certexport/grants", Group::Admin},
      {"POST", "/api/certexport/grants", Group::Admin},
      {"DELETE", "/api/certexport/grants/{id}", Group::Admin},
      {"GET", "/api/certexport/enabled", Group::Admin},
      {"PUT", "/api/certexport/enabled", Group::Admin},
      {"GET", "/api/certexport/audit", Group::Admin},
  };
  return rows;
}

// Every route, group by group. /static/* (any method, public) is served beside these.
// Deviations from the original table, each mended on purpose:
// - GET /api/ldap/setup.ps1 is for administrators only: its token writes the directory
//   configuration.
// - GET /api/ldap/peek with a host to probe is a network tool (viewers refused);
//   GET /api/crowdsec/preflight runs a root tool (viewers refused).
inline const std::vector<RouteRow>& RouteTable() {
  static const std::vector<RouteRow> rows = {
      {"GET", "/healthz", Group::Public, 0},
      {"GET", "/anleitungen", Group::Public, 0},
      {"GET", "/anleitung/{slug}", Group::Public, 0},
      {"GET", "/enroll/{token}", Group::Public, 0},
      {"GET", "/enroll/{token}/download", Group::Public, 0},
      {"POST", "/enroll/{token}/handoff", Group::Public, 0},
      {"POST", "/enroll/{token}/password-mail", Group::Public, 0},
      {"GET", "/enroll/{token}/status", Group::Public, 0},
      {"POST", "/ldap/callback/{token}", Group::Public, 0},
      {"GET", "/metrics", Group::Public, 0},
      {"GET", "/login", Group::SignIn, 0},
      {"POST", "/login", Group::SignIn, 0},
      {"GET", "/login/2fa", Group::SignIn, 0},
      {"POST", "/login/2fa", Group::SignIn, 0},
      {"POST", "/login/webauthn/begin", Group::SignIn, 0},
      {"POST", "/login/webauthn/finish", Group::SignIn, 0},
      {"POST", "/logout", Group::SignedIn, 0},
      {"GET", "/", Group::SignedIn, 0},
      {"GET", "/api/dashboard/hosts", Group::SignedIn, 0},
      {"GET", "/proxies", Group::SignedIn, 0},
      {"GET", "/proxies/new", Group::SignedIn, 0},
      {"POST", "/proxies", Group::SignedIn, 0},
      {"GET", "/proxies/{id}/edit", Group::SignedIn, 0},
      {"POST", "/proxies/{id}", Group::SignedIn, 0},
      {"POST", "/proxies/{id}/delete", Group::SignedIn, 0},
      {"POST", "/proxies/{id}/toggle", Group::SignedIn, 0},
      {"POST", "/proxies/{id}/duplicate", Group::SignedIn, 0},
      {"GET", "/api/proxies/{id}/detail", Group::SignedIn, 0},
      {"POST", "/api/proxies/{id}/server-state", Group::SignedIn, 0},
      {"POST", "/api/proxies/preview-config", Group::SignedIn, 0},
      {"GET", "/api/config/test", Group::SignedIn, 0},
      {"GET", "/api/config/diff", Group::SignedIn, 0},
      {"POST", "/api/backup", Group::SignedIn, 0},
      {"POST", "/api/restore", Group::SignedIn, 0},
      {"POST", "/api/backup/full", Group::SignedIn, 0},
      {"POST", "/api/restore/full", Group::SignedIn, 0},
      {"GET", "/api/backends/status", Group::SignedIn, 0},
      {"GET", "/api/backends/history", Group::SignedIn, 0},
      {"GET", "/certificates", Group::SignedIn, 0},
      {"GET", "/certificates/settings", Group::SignedIn, 0},
      {"POST", "/certificates/settings", Group::SignedIn, 0},
      {"POST", "/certificates/settings/register", Group::SignedIn, 0},
      {"POST", "/certificates/self-signed", Group::SignedIn, 0},
      {"POST", "/certificates/upload", Group::SignedIn, 0},
      {"POST", "/certificates/letsencrypt", Group::SignedIn, 0},
      {"POST", "/certificates/{id}/download", Group::SignedIn, 0},
      {"POST", "/certificates/{id}/renew", Group::SignedIn, 0},
      {"POST", "/certificates/{id}/delete", Group::SignedIn, 0},
      {"POST", "/certificates/{id}/request/delete", Group::SignedIn, 0},
      {"POST", "/certificates/sync", Group::SignedIn, 0},
      {"GET", "/personen", Group::SignedIn, 0},
      {"GET", "/personen/einstellungen", Group::SignedIn, 0},
      {"GET", "/personen/{id}", Group::SignedIn, 0},
      {"GET", "/api/persons", Group::SignedIn, 0},
      {"GET", "/api/ldap/status", Group::SignedIn, 0},
      {"POST", "/api/ldap/setup-token", Group::SignedIn, 0},
      {"GET", "/api/ldap/setup.ps1", Group::Admin, 0},
      {"POST", "/api/ldap/test", Group::SignedIn, 0},
      {"GET", "/api/ldap/candidates", Group::SignedIn, 0},
      {"GET", "/api/ldap/groups", Group::SignedIn, 0},
      {"POST", "/api/ldap/manual", Group::SignedIn, 0},
      {"GET", "/api/ldap/peek", Group::SignedIn, kDenyViewer, "/api/ldap/peek?host=127.0.0.1"},
      {"POST", "/api/ldap/accept-pin", Group::SignedIn, 0},
      {"GET", "/api/ldap/sync", Group::SignedIn, 0},
      {"POST", "/api/ldap/sync", Group::SignedIn, 0},
      {"GET", "/api/persons/{id}/devices", Group::SignedIn, 0},
      {"POST", "/api/persons", Group::SignedIn, 0},
      {"PUT", "/api/persons/{id}", Group::SignedIn, 0},
      {"DELETE", "/api/persons/{id}", Group::SignedIn, 0},
      {"PUT", "/api/persons/{id}/hosts", Group::SignedIn, 0},
      {"POST", "/api/persons/{id}/pause", Group::SignedIn, 0},
      {"POST", "/api/persons/{id}/resume", Group::SignedIn, 0},
      {"GET", "/api/persons/{id}/mail-profiles", Group::SignedIn, 0},
      {"POST", "/api/persons/{id}/mail-profiles", Group::SignedIn, 0},
      {"PUT", "/api/mail-profiles/{id}", Group::SignedIn, 0},
      {"DELETE", "/api/mail-profiles/{id}", Group::SignedIn, 0},
      {"POST", "/api/persons/{id}/rollout", Group::SignedIn, 0},
      {"GET", "/api/rollout", Group::SignedIn, 0},
      {"GET", "/api/rollout/settings", Group::SignedIn, 0},
      {"GET", "/api/rollout/preview", Group::SignedIn, 0},
      {"POST", "/api/rollout/settings", Group::SignedIn, 0},
      {"GET", "/api/devices/unused", Group::SignedIn, 0},
      {"POST", "/api/devices/prune-unused", Group::SignedIn, 0},
      {"GET", "/api/devices/rot", Group::SignedIn, 0},
      {"POST", "/api/devices/rot", Group::SignedIn, 0},
      {"GET", "/api/devices/enroll-ttl", Group::SignedIn, 0},
      {"POST", "/api/devices/enroll-ttl", Group::SignedIn, 0},
      {"GET", "/api/rollout/backlog", Group::SignedIn, 0},
      {"POST", "/api/rollout/backlog", Group::SignedIn, 0},
      {"PUT", "/api/devices/{id}/person", Group::SignedIn, 0},
      {"GET", "/devices", Group::SignedIn, 0},
      {"GET", "/api/devices", Group::SignedIn, 0},
      {"POST", "/api/devices", Group::SignedIn, 0},
      {"POST", "/api/devices/external", Group::SignedIn, 0},
      {"POST", "/api/devices/ca-names", Group::SignedIn, 0},
      {"POST", "/api/devices/{id}/revoke", Group::SignedIn, 0},
      {"POST", "/api/devices/{id}/pause", Group::SignedIn, 0},
      {"POST", "/api/devices/{id}/resume", Group::SignedIn, 0},
      {"POST", "/api/devices/{id}/enrollment", Group::SignedIn, 0},
      {"POST", "/api/devices/{id}/package", Group::SignedIn, 0},
      {"GET", "/api/devices/{id}/download", Group::SignedIn, kViewerRefusedRead},
      {"POST", "/api/devices/{id}/mail", Group::SignedIn, 0},
      {"PUT", "/api/devices/{id}", Group::SignedIn, 0},
      {"PUT", "/api/devices/{id}/hosts", Group::SignedIn, 0},
      {"DELETE", "/api/devices/{id}", Group::SignedIn, 0},
      {"GET", "/api/certificates", Group::SignedIn, 0},
      {"GET", "/api/certificates/dns-check", Group::SignedIn, 0},
      {"GET", "/api/services", Group::SignedIn, 0},
      {"GET", "/api/system/updates", Group::SignedIn, 0},
      {"GET", "/security", Group::SignedIn, 0},
      {"GET", "/api/security/data", Group::SignedIn, 0},
      {"GET", "/security/crowdsec", Group::SignedIn, 0},
      {"POST", "/security/crowdsec", Group::SignedIn, 0},
      {"GET", "/api/crowdsec/preflight", Group::SignedIn, kDenyViewer},
      {"POST", "/security/crowdsec/setup", Group::SignedIn, 0},
      {"GET", "/api/crowdsec/setup/status", Group::SignedIn, kDenyViewer},
      {"GET", "/monitoring", Group::SignedIn, 0},
      {"GET", "/monitoring/personen", Group::SignedIn, 0},
      {"GET", "/monitoring/zustand", Group::SignedIn, 0},
      {"GET", "/api/monitoring/zustand", Group::SignedIn, 0},
      {"GET", "/api/monitoring/persons", Group::SignedIn, 0},
      {"GET", "/ws/live", Group::SignedIn, 0},
      {"GET", "/api/monitoring/persons/{id}/timeline", Group::SignedIn, 0},
      {"GET", "/monitoring/devices", Group::SignedIn, 0},
      {"GET", "/api/monitoring/devices", Group::SignedIn, 0},
      {"GET", "/ws/monitoring", Group::SignedIn, 0},
      {"GET", "/ws/logs", Group::SignedIn, kDenyViewer},
      {"GET", "/api/monitoring/live", Group::SignedIn, 0},
      {"GET", "/api/monitoring/metrics", Group::SignedIn, 0},
      {"GET", "/api/monitoring/sessions", Group::SignedIn, 0},
      {"GET", "/api/monitoring/latency", Group::SignedIn, 0},
      {"GET", "/api/monitoring/bans", Group::SignedIn, 0},
      {"GET", "/update", Group::SignedIn, 0},
      {"GET", "/api/update/check", Group::SignedIn, 0},
      {"GET", "/api/update/status", Group::SignedIn, 0},
      {"GET", "/api/update/preflight", Group::SignedIn, 0},
      {"POST", "/api/update/run", Group::SignedIn, 0},
      {"POST", "/api/update/activate", Group::SignedIn, 0},
      {"GET", "/api/update/log", Group::SignedIn, 0},
      {"GET", "/api/update/autoconfig", Group::SignedIn, 0},
      {"POST", "/api/update/autoconfig", Group::SignedIn, 0},
      {"GET", "/api/porttest", Group::SignedIn, kDenyViewer},
      {"GET", "/tools", Group::SignedIn, 0},
      {"GET", "/api/tools/ping", Group::SignedIn, kDenyViewer},
      {"GET", "/api/tools/traceroute", Group::SignedIn, kDenyViewer},
      {"GET", "/api/tools/dns", Group::SignedIn, kDenyViewer},
      {"GET", "/api/tools/portcheck", Group::SignedIn, kDenyViewer},
      {"GET", "/api/tools/ssl", Group::SignedIn, kDenyViewer},
      {"GET", "/api/tools/http", Group::SignedIn, kDenyViewer},
      {"GET", "/api/tools/whois", Group::SignedIn, kDenyViewer},
      {"GET", "/profile", Group::SignedIn, 0},
      {"POST", "/profile/password", Group::SignedIn, 0},
      {"POST", "/profile/2fa/setup", Group::SignedIn, 0},
      {"POST", "/profile/2fa/enable", Group::SignedIn, 0},
      {"POST", "/profile/2fa/disable", Group::SignedIn, 0},
      {"POST", "/profile/sessions/{sid}/revoke", Group::SignedIn, 0},
      {"POST", "/profile/sessions/revoke-others", Group::SignedIn, 0},
      {"POST", "/profile/webauthn/register/begin", Group::SignedIn, 0},
      {"POST", "/profile/webauthn/register/finish", Group::SignedIn, 0},
      {"POST", "/profile/webauthn/{id}/delete", Group::SignedIn, 0},
      {"GET", "/users", Group::Admin, 0},
      {"POST", "/users", Group::Admin, 0},
      {"POST", "/users/{id}/role", Group::Admin, 0},
      {"POST", "/users/{id}/delete", Group::Admin, 0},
      {"GET", "/audit", Group::Admin, 0},
      {"GET", "/bans", Group::Admin, 0},
      {"POST", "/api/bans/toggle", Group::Admin, 0},
      {"POST", "/bans/settings", Group::Admin, 0},
      {"POST", "/bans/add", Group::Admin, 0},
      {"POST", "/bans/edit", Group::Admin, 0},
      {"POST", "/bans/remove", Group::Admin, 0},
      {"POST", "/bans/unban-whitelist", Group::Admin, 0},
      {"POST", "/bans/allowlist/add", Group::Admin, 0},
      {"POST", "/bans/allowlist/edit", Group::Admin, 0},
      {"POST", "/bans/allowlist/remove", Group::Admin, 0},
      {"GET", "/iplists", Group::Admin, 0},
      {"GET", "/geo", Group::Admin, 0},
      {"GET", "/api/geo/settings", Group::Admin, 0},
      {"GET", "/api/geo/stats", Group::Admin, 0},
      {"POST", "/api/geo/block", Group::Admin, 0},
      {"POST", "/api/geo/unblock", Group::Admin, 0},
      {"POST", "/api/geo/toggle", Group::Admin, 0},
      {"POST", "/api/crowdsec/toggle", Group::Admin, 0},
      {"POST", "/api/geo/refresh", Group::Admin, 0},
      {"GET", "/blocklists", Group::Admin, 0},
      {"GET", "/api/blocklists/settings", Group::Admin, 0},
      {"POST", "/api/blocklists/source", Group::Admin, 0},
      {"POST", "/api/blocklists/enforce", Group::Admin, 0},
      {"POST", "/api/blocklists/refresh", Group::Admin, 0},
      {"GET", "/api/monitoring/blocklist", Group::Admin, 0},
      {"GET", "/settings", Group::Admin, 0},
      {"POST", "/settings/admin-domain", Group::Admin, 0},
      {"POST", "/settings/timezone", Group::Admin, 0},
      {"POST", "/settings/admin-domain/disable", Group::Admin, 0},
      {"GET", "/settings/network", Group::Admin, 0},
      {"POST", "/settings/network/ipv6", Group::Admin, 0},
      {"POST", "/settings/network/dns", Group::Admin, 0},
      {"POST", "/settings/network/flush", Group::Admin, 0},
      {"POST", "/settings/network/iface", Group::Admin, 0},
      {"POST", "/settings/network/iface/confirm", Group::Admin, 0},
      {"GET", "/setup", Group::Admin, 0},
      {"POST", "/setup/complete", Group::Admin, 0},
      {"POST", "/setup/reopen", Group::Admin, 0},
      {"GET", "/settings/debug", Group::Admin, 0},
      {"POST", "/settings/debug", Group::Admin, 0},
      {"GET", "/settings/debug/download", Group::Admin, 0},
      {"GET", "/api/time/status", Group::Admin, 0},
      {"GET", "/settings/performance", Group::Admin, 0},
      {"POST", "/settings/performance", Group::Admin, 0},
      {"GET", "/settings/design", Group::Admin, 0},
      {"POST", "/settings/design/default", Group::Admin, 0},
      {"GET", "/settings/anleitungen", Group::Admin, 0},
      {"GET", "/api/guides", Group::Admin, 0},
      {"POST", "/api/guides", Group::Admin, 0},
      {"PUT", "/api/guides/{id}", Group::Admin, 0},
      {"DELETE", "/api/guides/{id}", Group::Admin, 0},
      {"GET", "/settings/alerts", Group::Admin, 0},
      {"POST", "/settings/alerts/rules", Group::Admin, 0},
      {"POST", "/settings/alerts/test", Group::Admin, 0},
      {"POST", "/settings/alerts/smtp", Group::Admin, 0},
      {"POST", "/settings/alerts/smtp/test", Group::Admin, 0},
      {"POST", "/settings/alerts/smtp/delete", Group::Admin, 0},
      {"GET", "/settings/certexport", Group::Admin, 0},
      {"*", "/api/certexport", Group::Admin, kMount},
  };
  return rows;
}

// A request target for a route: parameters filled with harmless values.
inline std::string ProbeTarget(const RouteRow& r) {
  if (r.probe) return r.probe;
  std::string out;
  std::string_view p = r.path;
  while (!p.empty()) {
    size_t open = p.find('{');
    if (open == std::string_view::npos) {
      out.append(p);
      break;
    }
    out.append(p.substr(0, open));
    size_t close = p.find('}', open);
    std::string_view name = p.substr(open + 1, close - open - 1);
    if (name == "token") {
      out += "0123456789abcdef0123456789abcdef";
    } else if (name == "slug") {
      out += "android-gmail";
    } else {
      out += "1";
    }
    p.remove_prefix(close + 1);
  }
  return out;
}

}  // namespace dodive::testutil
