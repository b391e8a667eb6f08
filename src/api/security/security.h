// The security pages: the Fail2ban page with the detector's switch, settings and ban history,
// and the IP-lists page with the active bans and the allowlist, with their write handlers. Every
// change is stored first, then handed to the ban detector and, where HAProxy must learn it, to
// HAProxy (runtime ACL entry, configuration apply, or allowlist file and reload).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "api/web.h"
#include "base/error.h"

namespace dodive::store {
class DB;
}

namespace dodive::api {

void registerSecurityRoutes(Server& s, const RouteGroups& g);

void handleBansPage(Server& s, Request& r, Response& w);
void handleIPListsPage(Server& s, Request& r, Response& w);
void handleBanToggle(Server& s, Request& r, Response& w);
void handleBanSettingsSave(Server& s, Request& r, Response& w);
void handleBanCreate(Server& s, Request& r, Response& w);
void handleBanEdit(Server& s, Request& r, Response& w);
void handleBanDelete(Server& s, Request& r, Response& w);
void handleBanUnbanWhitelist(Server& s, Request& r, Response& w);
void handleBanAllowlistAdd(Server& s, Request& r, Response& w);
void handleBanAllowlistEdit(Server& s, Request& r, Response& w);
void handleBanAllowlistDelete(Server& s, Request& r, Response& w);

// Geo-blocking (geo.cpp): page, JSON endpoints and the geo apply.
void handleGeoPage(Server& s, Request& r, Response& w);
void handleGeoSettings(Server& s, Request& r, Response& w);
void handleGeoStats(Server& s, Request& r, Response& w);
void handleGeoBlock(Server& s, Request& r, Response& w);
void handleGeoUnblock(Server& s, Request& r, Response& w);
void handleGeoToggle(Server& s, Request& r, Response& w);
void handleGeoRefresh(Server& s, Request& r, Response& w);
// The countries of a block or unblock: `countries`, else `country`, split at ",", each trimmed
// and upper-cased, two ASCII letters only, each once in the order of first appearance.
std::vector<std::string> parseCountries(std::string_view countries, std::string_view country);
// Writes the geo-block ACL file from the stored blocked countries.
Status rebuildGeoBlockACL(Server& s);
// The geo apply: file rewritten, tracker told, switch set from the stored setting, then a
// configuration sync when the switch changed, a reload when it stayed on. One at a time.
Status applyGeoState(Server& s);

// Blocklists (blocklist.cpp): page, JSON endpoints and the blocklist apply.
void handleBlocklistPage(Server& s, Request& r, Response& w);
void handleBlocklistSettings(Server& s, Request& r, Response& w);
void handleBlocklistToggleSource(Server& s, Request& r, Response& w);
void handleBlocklistEnforce(Server& s, Request& r, Response& w);
void handleBlocklistRefresh(Server& s, Request& r, Response& w);
void handleMonitoringBlocklist(Server& s, Request& r, Response& w);
// Writes the blocklist ACL file from the enabled feeds, then the allowlist file.
Status rebuildBlocklistACL(Server& s);
Status applyBlocklistState(Server& s);

// The data directory: the folder of the database file ("." when the path has none).
std::string dataDir(const Server& s);

// A layer switch's form value: exactly "true" or "on" switches on, anything else off.
bool switchOn(std::string_view value);

// The overview of all block layers and its JSON (every signed-in user).
void handleSecurityPage(Server& s, Request& r, Response& w);
void handleSecurityDataJSON(Server& s, Request& r, Response& w);

// The guided setup: why it is unavailable ("" when available), its endpoints and the apply step.
std::string crowdsecSetupReason();
void handleCrowdSecPreflight(Server& s, Request& r, Response& w);
void handleCrowdSecSetupRun(Server& s, Request& r, Response& w);
void handleCrowdSecSetupStatus(Server& s, Request& r, Response& w);
Status applyCrowdSecFromSetup(Server& s);

void handleCrowdSecPage(Server& s, Request& r, Response& w);
void handleCrowdSecToggle(Server& s, Request& r, Response& w);
void handleCrowdSecSave(Server& s, Request& r, Response& w);

// A whole decimal number (optional sign, blanks trimmed) within [min, max]; nullopt otherwise,
// also for an empty text.
std::optional<int64_t> parseBoundedInt(std::string_view text, int64_t min, int64_t max);

// An allowlist value: a single address or a network in CIDR notation (host bits may be set),
// never one of prefix length 0. The German refusal, or nothing.
std::optional<std::string> validateBanCIDR(std::string_view text);

// A reason or note: refused (German message) when it is not UTF-8, else cut to its first
// `max` bytes at a character boundary.
Result<std::string> cutNote(std::string_view text, size_t max = 200);

// Writes the allowlist ACL file from the stored allowlist, newest first.
Status rebuildWhitelistACL(store::DB& db);
// The allowlist file rewritten, then HAProxy reloaded; failures are only logged.
void syncWhitelist(Server& s);

}  // namespace dodive::api
