// The routes of the system pages.
#include "api/system/system.h"

namespace dodive::api {

void registerSystemRoutes(Server& s, const RouteGroups& g) {
  auto h = [&s](void (*fn)(Server&, Request&, Response&)) {
    return [&s, fn](Request& r, Response& w) { fn(s, r, w); };
  };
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
}

}  // namespace dodive::api
