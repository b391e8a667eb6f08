/*
 * Keeps the fixed table of pages and derives from it what a page needs to show its place in the
 * navigation. navFor finds the row of a page key and gathers the tabs of its group, NavAdminOnly
 * filters them by role, and ToJSON turns the result into the template value. navJSONFor does this
 * once for every row and both roles and afterwards only looks up the finished values. The order of
 * the rows is the order of the tabs.
 */
#include "api/nav.h"

#include <map>

namespace dodive::api {

// The size 28 also stands in the header, so a new row means changing both. With too few rows the
// rest would be silently filled with empty entries. The views point to string literals, so rows
// can be copied freely and stay valid.
const std::array<NavEntry, 28>& NavTable() {
  static const std::array<NavEntry, 28> table = {{
      {"dashboard", "/", "Dashboard", "dashboard", "Dashboard", false},
      {"proxies", "/proxies", "Proxy Hosts", "proxies", "Proxy Hosts", false},
      {"certificates", "/certificates", "Server-Zertifikate", "certificates", "Zertifikate", false},
      {"persons", "/personen", "Personen", "persons", "Personen", true},
      {"persons-settings", "/personen/einstellungen", "Einstellungen", "persons", "Personen", true},
      {"monitoring", "/monitoring", "Übersicht", "monitoring", "Monitoring", true},
      {"monitoring-persons", "/monitoring/personen", "Personen", "monitoring", "Monitoring", true},
      {"monitoring-devices", "/monitoring/devices", "Geräte", "monitoring", "Monitoring", true},
      {"monitoring-health", "/monitoring/zustand", "Zustand", "monitoring", "Monitoring", true},
      {"tools", "/tools", "Network Tools", "tools", "Network Tools", false},
      {"profile", "/profile", "Profile", "profile", "Profile", false},
      {"users", "/users", "Benutzer", "users", "Benutzer & Audit", true},
      {"audit", "/audit", "Audit-Log", "users", "Benutzer & Audit", true},
      {"security", "/security", "Übersicht", "security", "Sicherheit", true},
      {"iplists", "/iplists", "IP-Listen", "security", "Sicherheit", true},
      {"bans", "/bans", "Fail2ban", "security", "Sicherheit", true},
      {"geo", "/geo", "Geo-Blocking", "security", "Sicherheit", true},
      {"blocklists", "/blocklists", "Blocklists", "security", "Sicherheit", true},
      {"crowdsec", "/security/crowdsec", "CrowdSec", "security", "Sicherheit", true},
      {"settings", "/settings", "Allgemein", "settings", "Einstellungen", true},
      {"performance", "/settings/performance", "Performance", "settings", "Einstellungen", true},
      {"alerts", "/settings/alerts", "Benachrichtigungen", "settings", "Einstellungen", true},
      {"design", "/settings/design", "Design", "settings", "Einstellungen", true},
      {"update", "/update", "Update", "settings", "Einstellungen", true},
      {"certexport", "/settings/certexport", "API", "settings", "Einstellungen", true},
      {"network", "/settings/network", "Netzwerk", "settings", "Einstellungen", true},
      {"guides", "/settings/anleitungen", "Anleitungen", "settings", "Einstellungen", true},
      {"debug", "/settings/debug", "Debug", "settings", "Einstellungen", true},
  }};
  return table;
}

// Rows are matched by page key alone. A page missing from this list counts as open to everyone
// when tabs are chosen, so a new administrators' page has to be added here too.
bool NavAdminOnly(const NavEntry& e) {
  // The administrator subgroup's pages: users and audit, the block layers but the overview
  // and CrowdSec, and every settings page but the update page.
  static constexpr std::string_view kAdminPages[] = {
      "users",       "audit",  "iplists", "bans",       "geo",     "blocklists", "settings",
      "performance", "alerts", "design",  "certexport", "network", "guides",     "debug"};
  for (auto p : kAdminPages) {
    if (e.Page == p) return true;
  }
  return false;
}

// For "bans" an administrator gets all six tabs of the security group, another user only
// "security" and "crowdsec".
NavContext navFor(const nlohmann::json& navPage, bool admin) {
  NavContext ctx;
  if (!navPage.is_string()) return ctx;
  const auto& key = navPage.get_ref<const std::string&>();
  for (const auto& row : NavTable()) {
    if (row.Page != key) continue;
    // The row is taken whatever the role; only the tabs are filtered. The current page may
    // therefore be missing from its own Siblings.
    ctx.Entry = row;
    ctx.Known = true;
    for (const auto& other : NavTable()) {
      // The row itself is not skipped, since ToJSON marks it as the active tab. Pages with InTabs
      // false, such as the dashboard, end up without tabs.
      if (other.Group != row.Group || !other.InTabs) continue;
      if (!admin && NavAdminOnly(other)) continue;
      ctx.Siblings.push_back(other);
    }
    break;
  }
  return ctx;
}

// The returned reference points into static data and stays valid until the program ends. Unknown
// keys and values that are not text share one prebuilt empty context.
const nlohmann::json& navJSONFor(const nlohmann::json& navPage, bool admin) {
  struct Built {
    std::map<std::string, nlohmann::json, std::less<>> byPage[2];  // [admin]
    nlohmann::json none = navFor(nullptr).ToJSON();
  };
  // The language guarantees that a local static is initialised once, even when several requests
  // arrive together; after that it is only read, so no lock is needed.
  static const Built built = [] {
    Built b;
    for (const auto& row : NavTable()) {
      nlohmann::json key = std::string(row.Page);
      // Both roles are built whoever calls first, as the result outlives that call. This loop
      // variable hides the parameter of the same name.
      for (bool admin : {false, true}) {
        b.byPage[admin].emplace(std::string(row.Page), navFor(key, admin).ToJSON());
      }
    }
    return b;
  }();
  if (!navPage.is_string()) return built.none;
  const auto& pages = built.byPage[admin];
  auto it = pages.find(navPage.get_ref<const std::string&>());
  return it == pages.end() ? built.none : it->second;
}

nlohmann::json NavContext::ToJSON() const {
  nlohmann::json j = {
      {"Page", std::string(Entry.Page)},
      {"Path", std::string(Entry.Path)},
      {"Label", std::string(Entry.Label)},
      {"Group", std::string(Entry.Group)},
      {"GroupLabel", std::string(Entry.GroupLabel)},
      {"InTabs", Entry.InTabs},
      {"Known", Known},
      {"HasTabs", HasTabs()},
      // The title bar names the group before the page, unless both are called the same
      // ("Personen › Personen").
      {"ShowGroup", HasTabs() && Entry.Label != Entry.GroupLabel},
  };
  auto sib = nlohmann::json::array();
  for (const auto& s : Siblings) {
    sib.push_back({{"Page", std::string(s.Page)},
                   {"Path", std::string(s.Path)},
                   {"Label", std::string(s.Label)},
                   {"Active", s.Page == Entry.Page}});
  }
  j["Siblings"] = sib;
  // Only the page's own group gets a key, for example InGroup_security. For other groups the key
  // is absent rather than false, and templates must read it that way.
  if (Known) j["InGroup_" + std::string(Entry.Group)] = true;
  return j;
}

}  // namespace dodive::api
