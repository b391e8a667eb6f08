// The routes of the system pages.
#include "api/middleware.h"
#include "api/system/system.h"

namespace dodive::api {

// Ties each path and method of the system pages to its handler, with bindHandlers supplying the
// Server that the handlers take as first argument. The group chosen for a route decides who gets
// to it: settings pages and their changes hang on the admin group, status queries and tools on the
// signed-in one. Handlers on the signed-in group that need a narrower circle must refuse by
// themselves. A new route that changes settings therefore belongs with the admin entries.
void registerSystemRoutes(Server& s, const RouteGroups& g) {
  auto h = bindHandlers(s);
  g.admin.Get("/settings", h(handleSettingsPage));
  g.admin.Post("/settings/admin-domain", h(handleAdminDomainSave));
  g.admin.Post("/settings/admin-domain/disable", h(handleAdminDomainDisable));
  g.admin.Get("/api/time/status", h(handleTimeStatusJSON));
  g.admin.Post("/settings/timezone", h(handleTimezoneSave));
  g.admin.Get("/settings/performance", h(handlePerformancePage));
  g.admin.Post("/settings/performance", h(handlePerfSettingsSave));
  g.admin.Get("/settings/design", h(handleDesignPage));
  g.admin.Post("/settings/design/default", h(handleDesignDefaultSave));
  g.admin.Get("/settings/network", h(handleNetworkPage));
  g.admin.Post("/settings/network/ipv6", h(handleNetworkIPv6));
  g.admin.Post("/settings/network/dns", h(handleNetworkDNS));
  g.admin.Post("/settings/network/flush", h(handleNetworkFlush));
  g.admin.Post("/settings/network/iface", h(handleIfaceApply));
  g.admin.Post("/settings/network/iface/confirm", h(handleIfaceConfirm));
  g.admin.Get("/settings/debug", h(handleDebugPage));
  g.admin.Post("/settings/debug", h(handleDebugToggle));
  g.admin.Get("/settings/debug/download", h(handleDebugDownload));
  g.signedIn.Get("/api/system/updates", h(handleSystemUpdates));
  g.signedIn.Get("/api/services", h(handleServicesJSON));
  // handlePortTest calls denyViewer before its first probe, so the refusal of viewers sits in the
  // handler and does not show in this table.
  g.signedIn.Get("/api/porttest", h(handlePortTest));
  g.signedIn.Get("/tools", h(handleToolsPage));
  // The tools refuse viewers themselves and are closed to cross-site requests.
  g.signedIn.Get("/api/tools/ping", sameOriginOnly(h(handleToolsPing)));
  g.signedIn.Get("/api/tools/traceroute", sameOriginOnly(h(handleToolsTraceroute)));
  g.signedIn.Get("/api/tools/whois", sameOriginOnly(h(handleToolsWhois)));
  g.signedIn.Get("/api/tools/dns", sameOriginOnly(h(handleToolsDNS)));
  g.signedIn.Get("/api/tools/portcheck", sameOriginOnly(h(handleToolsPortCheck)));
  g.signedIn.Get("/api/tools/ssl", sameOriginOnly(h(handleToolsSSL)));
  g.signedIn.Get("/api/tools/http", sameOriginOnly(h(handleToolsHTTP)));
}

}  // namespace dodive::api
