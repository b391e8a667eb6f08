// The proxy-host form's checks of a host against the other active hosts.
#include <fmt/format.h>

#include "haproxy/names.h"
#include "haproxy/validate.h"
#include "textfmt/textfmt.h"

namespace dodive::haproxy {

HostConflicts::HostConflicts(const std::vector<store::ProxyHost>& active) {
  for (const auto& h : active) Add(h);
  for (auto& [slug, entries] : slugs_) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.name < b.name; });
  }
}

void HostConflicts::Add(const store::ProxyHost& h) {
  if (!h.IsActive) return;
  ports_[{h.ListenAddress, h.ListenPort}][h.Mode].push_back(h.ID);
  if (!textfmt::TrimSpace(h.Name).empty()) slugs_[Slug(h.Name)].push_back({h.ID, h.Name});
  if (h.Hostnames.empty()) defaults_[{h.ListenAddress, h.ListenPort, h.Mode}].push_back(h.ID);
}

std::string HostConflicts::Of(const store::ProxyHost& h) const {
  // Another host than `h` among `ids`.
  auto other = [&](const std::vector<int64_t>& ids) {
    for (int64_t id : ids)
      if (id != h.ID) return true;
    return false;
  };
  if (auto it = ports_.find({h.ListenAddress, h.ListenPort}); it != ports_.end()) {
    for (const auto& [mode, ids] : it->second) {
      if (mode == h.Mode || !other(ids)) continue;
      return fmt::format(
          "Port-Konflikt: Es gibt bereits einen aktiven {}-Proxy auf {}:{}. HTTP und TCP können "
          "nicht denselben Port teilen.",
          h.Mode == "tcp" ? "HTTP" : "TCP", h.ListenAddress, h.ListenPort);
    }
  }
  if (!textfmt::TrimSpace(h.Name).empty()) {
    std::string mine = Slug(h.Name);
    if (mine == Slug(kAdminHostName))
      return "Dieser Name kollidiert mit dem reservierten Namen der Weboberfläche — bitte einen "
             "anderen wählen.";
    if (auto it = slugs_.find(mine); it != slugs_.end()) {
      for (const auto& e : it->second) {
        if (e.id == h.ID) continue;
        return "„" + e.name + "“ trägt bereits denselben internen Namen (" + mine +
               "). Zwei Hosts mit gleichem internen Namen erzeugen eine Konfiguration, die "
               "HAProxy ablehnt — bitte einen deutlicher abweichenden Namen wählen.";
      }
    }
  }
  if (h.IsActive && h.Hostnames.empty()) {
    if (auto it = defaults_.find({h.ListenAddress, h.ListenPort, h.Mode});
        it != defaults_.end() && other(it->second)) {
      return fmt::format(
          "Auf {}:{} gibt es bereits einen aktiven Proxy ohne Hostnamen. HAProxy erlaubt pro "
          "Frontend nur ein Standard-Backend — bitte einen Hostnamen angeben oder den anderen "
          "Proxy deaktivieren.",
          h.ListenAddress, h.ListenPort);
    }
  }
  return {};
}

}  // namespace dodive::haproxy
