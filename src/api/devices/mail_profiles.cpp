// Person mail profiles: one mailbox's account data kept once per person and copied into a
// device when it is issued or edited with the profile chosen. The server name comes from the
// first host name of the proxy host that serves the mailbox.
#include "store/mail_profiles.h"
#include "api/devices/devices.h"
#include "api/devices/internal.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/server.h"
#include "api/web.h"
#include "store/persons.h"
#include "store/proxy_hosts.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

using devices::decodeObject;
using devices::pathID;
using devices::storeError;
using textfmt::Quote;

// Keeps mail profiles through four JSON handlers and copies a chosen profile into a device. Create
// and update share one decoder, which checks the body and the proxy host and answers refusals
// itself, and then one function that transfers the fields to the record. The server name is not
// stored by these handlers but derived from the proxy host whenever a profile is listed or
// applied. Devices receive copies, so a later change to a profile reaches a device only when the
// profile is applied to it again.
constexpr size_t kProfileBodyLimit = 65536;

// Takes the first host name that is not blank, trimmed: {" ", " mail.example.org "} gives
// "mail.example.org". An absent host and a host without names both give an empty string, which
// saving and applying a profile refuse and the list simply shows.
std::string mailHostFQDN(const std::optional<store::ProxyHost>& h) {
  if (!h) return {};
  for (const auto& n : h->Hostnames) {
    if (auto t = textfmt::Trimmed(n); !t.empty()) return t;
  }
  return {};
}

struct MailProfileRequest {
  std::string name, mail, eas_user, eas_domain, eas_upn, ews_path;
  int64_t proxy_host_id = 0;
};

// Reads and checks the body; on failure it has answered.
std::optional<MailProfileRequest> decodeMailProfile(Server& s, Request& r, Response& w) {
  auto j = decodeObject(r, w, kProfileBodyLimit);
  if (!j) return std::nullopt;
  MailProfileRequest q;
  bool ok = true;
  // A missing or null field stays empty and is not an error; any other type clears `ok`. The check
  // after the last field then answers once, so a body with several wrong fields does not produce
  // several answers.
  auto text = [&](const char* k, std::string& out) {
    if (!j->contains(k) || (*j)[k].is_null()) return;
    if (!(*j)[k].is_string())
      ok = false;
    else
      out = textfmt::Trimmed((*j)[k].get<std::string>());
  };
  text("name", q.name);
  text("mail", q.mail);
  text("eas_user", q.eas_user);
  text("eas_domain", q.eas_domain);
  text("eas_upn", q.eas_upn);
  text("ews_path", q.ews_path);
  if (j->contains("proxy_host_id") && !(*j)["proxy_host_id"].is_null()) {
    // Numbers written as 3.0 and strings such as "3" are refused; only JSON integers pass.
    if (!(*j)["proxy_host_id"].is_number_integer())
      ok = false;
    else
      q.proxy_host_id = (*j)["proxy_host_id"].get<int64_t>();
  }
  if (!ok) {
    w.Error(400, "Ungültige Anfrage");
    return std::nullopt;
  }
  if (q.name.empty()) {
    w.Error(400, "Das Profil braucht einen Namen — er steht später zur Auswahl");
    return std::nullopt;
  }
  if (q.mail.empty()) {
    w.Error(400, "Ohne Mailadresse kann kein Konto eingerichtet werden");
    return std::nullopt;
  }
  // An omitted id is still 0 here and is looked up like any other, so the refusal for an unknown
  // host also covers a host that was not chosen.
  auto host = store::GetProxyHost(*s.db, q.proxy_host_id);
  if (!host) {
    storeError(w, host.error());
    return std::nullopt;
  }
  if (!*host) {
    w.Error(400,
            "Bitte den Proxy-Host wählen, der das Postfach bedient — von ihm kommt der Servername");
    return std::nullopt;
  }
  if (mailHostFQDN(*host).empty()) {
    w.Error(400,
            "Dieser Proxy-Host trägt keinen Hostnamen, aus dem sich ein Servername ableiten ließe");
    return std::nullopt;
  }
  return q;
}

// Overwrites every editable field, so a field omitted from an update is stored empty rather than
// kept. The id, the person and the source are left alone.
void fill(store::MailProfile& m, const MailProfileRequest& q) {
  m.Name = q.name;
  m.ProxyHostID = q.proxy_host_id;
  m.Mail = q.mail;
  m.EASUser = q.eas_user;
  m.EASDomain = q.eas_domain;
  m.EASUPN = q.eas_upn;
  m.EWSPath = q.ews_path;
}

void handleMailProfilesJSON(Server& s, Request& r, Response& w) {
  auto id = pathID(r, w);
  if (!id) return;
  // Users without edit rights still get the list, with the account fields blanked.
  auto out = mailProfileViews(*s.db, *id, canEditDevices(r));
  if (!out) return storeError(w, out.error());
  devices::writeOrdered(w, {{"profiles", *out}});
}

void handleMailProfileCreate(Server& s, Request& r, Response& w) {
  auto id = pathID(r, w);
  if (!id) return;
  // Checks the person before reading the body, so an unknown id is answered 404 whatever the body
  // contains.
  auto person = store::GetPerson(*s.db, *id);
  if (!person) return storeError(w, person.error());
  if (!*person) return w.Error(404, "Person nicht gefunden");
  auto q = decodeMailProfile(s, r, w);
  if (!q) return;
  store::MailProfile m;
  m.PersonID = *id;
  m.Source = "manual";
  fill(m, *q);
  if (auto st = store::CreateMailProfile(*s.db, m); !st) return storeError(w, st.error());
  auditDetail(r, "Mail-Profil {} für {} angelegt", Quote(m.Name), Quote((*person)->DisplayName));
  writeJSON(w, {{"id", m.ID}});
}

void handleMailProfileUpdate(Server& s, Request& r, Response& w) {
  auto id = pathID(r, w);
  if (!id) return;
  auto got = store::GetMailProfile(*s.db, *id);
  if (!got) return storeError(w, got.error());
  if (!*got) return w.Error(404, "Mail-Profil nicht gefunden");
  auto q = decodeMailProfile(s, r, w);
  if (!q) return;
  // Starts from the stored record so that everything fill does not touch, such as the owner,
  // survives the update.
  store::MailProfile m = std::move(**got);
  fill(m, *q);
  if (auto st = store::UpdateMailProfile(*s.db, m); !st) return storeError(w, st.error());
  auditDetail(r, "Mail-Profil {} geändert (gilt für neue Geräte)", Quote(m.Name));
  writeJSON(w, {{"ok", true}});
}

void handleMailProfileDelete(Server& s, Request& r, Response& w) {
  auto id = pathID(r, w);
  if (!id) return;
  auto got = store::GetMailProfile(*s.db, *id);
  if (!got) return storeError(w, got.error());
  // Deleting a profile that is already gone counts as success, so a repeated request gets the same
  // answer but leaves no activity detail.
  if (!*got) return writeJSON(w, {{"ok", true}});
  if (auto st = store::DeleteMailProfile(*s.db, *id); !st) {
    // Deleted meanwhile: gone as asked.
    if (st.error().Is(store::kErrNotFound)) return writeJSON(w, {{"ok", true}});
    return storeError(w, st.error());
  }
  // The name comes from the record read before the deletion, which is why that read has to come
  // first.
  auditDetail(r, "Mail-Profil {} gelöscht — eingerichtete Geräte behalten ihr Konto",
              Quote((*got)->Name));
  writeJSON(w, {{"ok", true}});
}

}  // namespace

Result<nlohmann::ordered_json> mailProfileViews(store::DB& db, int64_t person_id, bool full) {
  auto list = store::ListPersonMailProfiles(db, person_id);
  if (!list) return std::unexpected(list.error());
  // Loads the hosts once for all profiles instead of once per profile. A profile whose host no
  // longer exists is still listed, with empty host_name and fqdn.
  auto hosts = store::ListProxyHosts(db);
  if (!hosts) return std::unexpected(hosts.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : *list) {
    std::string host_name, fqdn;
    for (const auto& h : *hosts) {
      if (h.ID == m.ProxyHostID) {
        host_name = h.Name;
        fqdn = mailHostFQDN(h);
      }
    }
    // Withheld fields become empty strings while their keys stay, so the answer has the same shape
    // for every user.
    auto f = [&](const std::string& v) { return full ? v : std::string(); };
    out.push_back({{"id", m.ID},
                   {"name", m.Name},
                   {"proxy_host_id", m.ProxyHostID},
                   {"host_name", host_name},
                   {"fqdn", fqdn},
                   {"mail", f(m.Mail)},
                   {"eas_user", f(m.EASUser)},
                   {"eas_domain", f(m.EASDomain)},
                   {"eas_upn", f(m.EASUPN)},
                   {"ews_path", f(m.EWSPath)},
                   {"source", m.Source}});
  }
  return out;
}

// All refusals happen before the first assignment, so a failed call leaves the device as it was.
// The caller has to store the device afterwards.
Status applyMailProfile(store::DB& db, store::DeviceCert& d, int64_t profile_id,
                        int64_t person_id) {
  auto m = store::GetMailProfile(db, profile_id);
  if (!m) return std::unexpected(m.error());
  if (!*m) return Err("Das gewählte Mail-Profil gibt es nicht mehr", kBadRequest);
  // The profile id is checked against the person, so a device cannot be given another person's
  // mailbox data.
  if ((*m)->PersonID != person_id) {
    return Err("Dieses Mail-Profil gehört zu einer anderen Person", kBadRequest);
  }
  // The host is resolved again although saving the profile checked it, because it may have been
  // deleted or lost its names since then.
  auto host = store::GetProxyHost(db, (*m)->ProxyHostID);
  if (!host) return std::unexpected(host.error());
  std::string fqdn = mailHostFQDN(*host);
  if (fqdn.empty()) {
    return Err(
        "Der Proxy-Host des Profils fehlt oder trägt keinen Hostnamen — bitte das Profil "
        "bearbeiten",
        kBadRequest);
  }
  d.MailProfileID = (*m)->ID;
  d.EASHost = fqdn;
  d.EASEmail = (*m)->Mail;
  d.EASUser = (*m)->EASUser;
  d.EASDomain = (*m)->EASDomain;
  d.EASUPN = (*m)->EASUPN;
  d.EWSPath = (*m)->EWSPath;
  // A profile without its own UPN falls back to the person's. If that person cannot be read, the
  // field stays empty and the call still succeeds.
  if ((*m)->EASUPN.empty()) {
    auto p = store::GetPerson(db, person_id);
    if (p && *p) d.EASUPN = textfmt::Trimmed((*p)->UPN);
  }
  return Ok();
}

namespace devices {

// The {id} is a person in the first two routes and a mail profile in the last two.
void registerMailProfileRoutes(Server& s, Router& signedIn) {
  auto h = bindHandlers(s);
  signedIn.Get("/api/persons/{id}/mail-profiles", h(handleMailProfilesJSON));
  signedIn.Post("/api/persons/{id}/mail-profiles", h(handleMailProfileCreate));
  signedIn.Put("/api/mail-profiles/{id}", h(handleMailProfileUpdate));
  signedIn.Delete("/api/mail-profiles/{id}", h(handleMailProfileDelete));
}

}  // namespace devices
}  // namespace dodive::api
