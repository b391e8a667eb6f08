#include "api/security/security.h"

namespace dodive::api {

void registerSecurityRoutes(Server& s, const RouteGroups& g) {
  auto h = bindHandlers(s);
  // Fail2ban and the IP lists: administrators only.
  g.admin.Get("/bans", h(handleBansPage));
  g.admin.Post("/api/bans/toggle", h(handleBanToggle));
  g.admin.Post("/bans/settings", h(handleBanSettingsSave));
  g.admin.Post("/bans/add", h(handleBanCreate));
  g.admin.Post("/bans/edit", h(handleBanEdit));
  g.admin.Post("/bans/remove", h(handleBanDelete));
  g.admin.Post("/bans/unban-whitelist", h(handleBanUnbanWhitelist));
  g.admin.Post("/bans/allowlist/add", h(handleBanAllowlistAdd));
  g.admin.Post("/bans/allowlist/edit", h(handleBanAllowlistEdit));
  g.admin.Post("/bans/allowlist/remove", h(handleBanAllowlistDelete));
  g.admin.Get("/iplists", h(handleIPListsPage));
  // Geo-blocking and blocklists: administrators only.
  g.admin.Get("/geo", h(handleGeoPage));
  g.admin.Get("/api/geo/settings", h(handleGeoSettings));
  g.admin.Get("/api/geo/stats", h(handleGeoStats));
  g.admin.Post("/api/geo/block", h(handleGeoBlock));
  g.admin.Post("/api/geo/unblock", h(handleGeoUnblock));
  g.admin.Post("/api/geo/toggle", h(handleGeoToggle));
  g.admin.Post("/api/geo/refresh", h(handleGeoRefresh));
  g.admin.Get("/blocklists", h(handleBlocklistPage));
  g.admin.Get("/api/blocklists/settings", h(handleBlocklistSettings));
  g.admin.Post("/api/blocklists/source", h(handleBlocklistToggleSource));
  g.admin.Post("/api/blocklists/enforce", h(handleBlocklistEnforce));
  g.admin.Post("/api/blocklists/refresh", h(handleBlocklistRefresh));
  g.admin.Get("/api/monitoring/blocklist", h(handleMonitoringBlocklist));
  // CrowdSec: the page for every signed-in user, the save for administrators (the signed-in
  // group refuses a viewer's write), the switch in the administrator group.
  g.signedIn.Get("/security", h(handleSecurityPage));
  g.signedIn.Get("/api/security/data", h(handleSecurityDataJSON));
  g.signedIn.Get("/security/crowdsec", h(handleCrowdSecPage));
  g.signedIn.Post("/security/crowdsec", h(handleCrowdSecSave));
  g.admin.Post("/api/crowdsec/toggle", h(handleCrowdSecToggle));
  // The guided setup: the start for administrators (viewers refused by the group), progress
  // and preflight for every signed-in user but viewers.
  g.signedIn.Get("/api/crowdsec/preflight", h(handleCrowdSecPreflight));
  g.signedIn.Post("/security/crowdsec/setup", h(handleCrowdSecSetupRun));
  g.signedIn.Get("/api/crowdsec/setup/status", h(handleCrowdSecSetupStatus));
}

}  // namespace dodive::api
