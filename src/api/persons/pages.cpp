// The persons pages (/personen, /personen/{id}) and the two usage monitor pages.
#include <charconv>

#include "api/devices/devices.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/persons/persons.h"
#include "store/persons.h"
#include "store/proxy_hosts.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

// The persons lists of both pages come from /api/persons (the page's script loads and reloads
// it), so the page itself carries no person views: with tens of thousands of persons each
// page view would otherwise build the whole list once more, only to leave it unused.
void handlePersonsPage(Server& s, Request& r, Response& w) {
  auto user = userFromCtx(r);
  auto hosts = deviceHostOptions(*s.db);
  if (!hosts) return w.Error(500, hosts.error().message);
  nlohmann::json data = {{"NavPage", "persons"},
                         {"Title", "Personen – " + s.appName},
                         {"Hosts", nlohmann::json::parse(hosts->dump())}};
  if (user) data["User"] = UserData(*user);
  render(s, r, w, "persons.html", std::move(data));
}

void handlePersonDetailPage(Server& s, Request& r, Response& w) {
  std::string raw = r.Param("id");
  int64_t id = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), id);
  if (raw.empty() || ec != std::errc() || p != raw.data() + raw.size())
    return w.Error(400, "Ungültige ID");
  auto person = store::GetPerson(*s.db, id);
  if (!person) return w.Error(500, person.error().message);
  if (!*person) return w.Error(404, "Person nicht gefunden");
  bool edit = canEditDevices(r);
  auto devices = personDeviceViews(*s.db, id, edit);
  if (!devices) return w.Error(500, devices.error().message);
  auto hosts = deviceHostOptions(*s.db);
  if (!hosts) return w.Error(500, hosts.error().message);
  auto profiles = mailProfileViews(*s.db, id, edit);
  if (!profiles) return w.Error(500, profiles.error().message);
  // Any proxy host may serve a mailbox, not only those that ask for device certificates.
  auto proxies = store::ListProxyHosts(*s.db);
  if (!proxies) return w.Error(500, proxies.error().message);
  nlohmann::json mailHosts = nlohmann::json::array();
  for (const auto& h : *proxies) {
    std::string_view fqdn;
    for (const auto& n : h.Hostnames) {
      fqdn = textfmt::TrimSpace(n);
      if (!fqdn.empty()) break;
    }
    mailHosts.push_back({{"ID", h.ID}, {"Name", h.Name}, {"FQDN", std::string(fqdn)}});
  }
  auto user = userFromCtx(r);
  nlohmann::json data = {
      {"NavPage", "persons"},
      {"Title", (*person)->DisplayName + " – " + s.appName},
      {"Person", {{"ID", (*person)->ID}, {"DisplayName", (*person)->DisplayName}}},
      {"Renamable", (*person)->Source != "ldap"},
      {"Devices", nlohmann::json::parse(devices->dump())},
      {"Hosts", nlohmann::json::parse(hosts->dump())},
      {"Profiles", nlohmann::json::parse(profiles->dump())},
      {"MailHosts", std::move(mailHosts)}};
  if (user) data["User"] = UserData(*user);
  render(s, r, w, "person_detail.html", std::move(data));
}

void handleDeviceMonitorPage(Server& s, Request& r, Response& w) {
  auto user = userFromCtx(r);
  nlohmann::json data = {{"NavPage", "monitoring-devices"}, {"Title", "Geräte – " + s.appName}};
  if (user) data["User"] = UserData(*user);
  render(s, r, w, "device_monitor.html", std::move(data));
}

void handlePersonMonitorPage(Server& s, Request& r, Response& w) {
  auto user = userFromCtx(r);
  nlohmann::json data = {{"NavPage", "monitoring-persons"},
                         {"Title", "Personen – " + s.appName},
                         {"TimelineDays", 30},
                         {"AuditDays", 90}};
  if (user) data["User"] = UserData(*user);
  render(s, r, w, "person_monitor.html", std::move(data));
}

}  // namespace

void registerPersonPageRoutes(Server& s, const RouteGroups& g) {
  auto h = bindHandlers(s);
  g.signedIn.Get("/personen", h(handlePersonsPage));
  g.signedIn.Get("/personen/{id}", h(handlePersonDetailPage));
  g.signedIn.Get("/monitoring/devices", h(handleDeviceMonitorPage));
  g.signedIn.Get("/monitoring/personen", h(handlePersonMonitorPage));
}

}  // namespace dodive::api
