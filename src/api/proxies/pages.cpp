// The proxy-host pages and write handlers (see proxies.h).
#include "api/proxies/proxies.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "api/apply.h"
#include "api/certs/certs.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/render.h"
#include "api/server.h"
#include "haproxy/certs.h"
#include "haproxy/names.h"
#include "haproxy/validate.h"
#include "log/log.h"
#include "paths/paths.h"
#include "pki/bundle.h"
#include "store/certificates.h"
#include "store/persons.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

constexpr std::string_view kNotFound = "404 page not found";

FormItems formItems(Request& r) {
  return r.Form().Items();
}

bool formSwitchOn(const FormItems& items, std::string_view key) {
  for (const auto& [k, v] : items)
    if (k == key) return v == "on";
  return false;
}

// A refused change: nothing was stored (or all of it was taken back), so the audit writes no
// row; a change the undo could not take back keeps its row, with the text saying so.
void refusedChange(Request& r, const Error* cause = nullptr) {
  if (cause && cause->Is(kErrUndoFailed)) {
    auditDetail(r, "Änderung abgelehnt und nicht vollständig zurückgenommen: {}",
                operatorText(cause->message));
    return;
  }
  auditRefused(r);
}

void redirectError(Request& r, Response& w, std::string_view text, const Error* cause = nullptr) {
  refusedChange(r, cause);
  w.Redirect(303, proxyErrorLocation(text));
}

std::string joinLines(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& x : v) {
    if (!out.empty()) out += sep;
    out += x;
  }
  return out;
}

// A TLS host without a certificate of its own (none chosen and none found by its host names) is
// served with the first one HAProxy holds: another site's. HAProxy takes such a host, so the save
// and the list say it.
bool hasOwnCert(bool tls, const std::string& name, const std::vector<std::string>& hostnames,
                const std::string& certPath) {
  if (!tls) return true;
  store::ProxyHost h;
  h.Name = name;
  h.Hostnames = hostnames;
  h.CertificatePath = certPath;
  return haproxy::ResolveHostCertWithWarnings(paths::Get().haproxy_certs_dir, h).found;
}

// The answer of a save: the list, with a note when the host has no certificate of its own.
std::string savedLocation(std::string_view code, const store::ProxyHost& h) {
  std::string loc = "/proxies?success=" + std::string(code);
  if (!hasOwnCert(h.TLSTermination, h.Name, h.Hostnames, h.CertificatePath)) loc += "&cert=none";
  return loc;
}

constexpr const char* kNoOwnCertText =
    "Dieser Host hat kein eigenes Zertifikat: für seine Hostnamen liegt keines vor, daher "
    "bekommen seine Besucher das Zertifikat einer anderen Seite, und Browser warnen vor der "
    "Verbindung. Im Formular ein Zertifikat auswählen oder erstellen.";

nlohmann::json userJSON(const Request& r) {
  auto u = userFromCtx(r);
  return u ? UserData(*u) : nlohmann::json(nullptr);
}

std::string successText(std::string_view code) {
  if (code == "created") return "Proxy-Host angelegt.";
  if (code == "updated") return "Proxy-Host gespeichert.";
  if (code == "deleted") return "Proxy-Host gelöscht.";
  return "";
}

// The certificate choice names kind (certTypeLabel) and state in the interface's words.
std::string certStatusLabel(std::string_view status) {
  if (status == "active") return "aktiv";
  if (status == "pending") return "ausstehend";
  if (status == "failed") return "fehlgeschlagen";
  return std::string(status);
}

// The page data of the new and the edit form.
// A refusal about the listen port, shown at the port field; empty for any other.
std::string portRefusal(const store::ProxyHost& h, const std::string& error) {
  if (error.starts_with(fmt::format("Port {} ", h.ListenPort)) ||
      error.starts_with("Ungültiger Listen-Port"))
    return error;
  return {};
}

// The port that "Ohne TLS auf einem anderen Port" moves the host to: the first from 8080 on that
// the form takes for plain HTTP. Not one of the system's own (CheckListenPort and the interface's
// listeners, OwnListenerRefusal), and not one where
// another active host listens in TCP mode (the port check refuses the second mode), with TLS
// (HAProxy would speak TLS to this host too) or without host names (a second such host is
// refused as a second default); plain HTTP hosts with names share a port by name. Hosts on other
// listen addresses count as well. 0 when none is free.
int64_t plainHTTPPort(Server& s, const store::ProxyHost& h) {
  auto hosts = store::ListProxyHosts(*s.db);
  auto taken = [&](int64_t port) {
    if (!haproxy::CheckListenPort(port) || !haproxy::OwnListenerRefusal(port).empty()) return true;
    for (const auto& o : hosts ? *hosts : std::vector<store::ProxyHost>{}) {
      if (o.ID == h.ID || !o.IsActive || o.ListenPort != port) continue;
      if (o.Mode != "http" || o.TLSTermination || o.Hostnames.empty()) return true;
    }
    return false;
  };
  for (int64_t port = 8080; port <= 65535; ++port)
    if (!taken(port)) return port;
  return 0;
}

// A stored active host on a port of the interface's own listeners is kept but left out of
// HAProxy's configuration: its form says so until it is saved with another port.
std::string ownPortNotice(Server& s, const store::ProxyHost& h, bool edit) {
  if (!edit || h.ID <= 0) return {};
  auto stored = store::GetProxyHost(*s.db, h.ID);
  if (!stored || !*stored || !(*stored)->IsActive) return {};
  auto refusal = haproxy::OwnListenerRefusal((*stored)->ListenPort);
  if (refusal.empty()) return {};
  return "Dieser Host wird derzeit nicht ausgeliefert und steht nicht in der Konfiguration von "
         "HAProxy: " +
         refusal;
}

PageData formPage(Server& s, Request& r, const store::ProxyHost& h, bool edit,
                  const std::vector<int64_t>& assigned, const std::string& error) {
  nlohmann::json persons = nlohmann::json::array();
  if (auto ps = store::ListPersons(*s.db)) {
    for (const auto& p : *ps) {
      persons.push_back(
          {{"ID", p.ID},
           {"DisplayName", p.DisplayName},
           {"Mail", p.Mail},
           {"Assigned", std::find(assigned.begin(), assigned.end(), p.ID) != assigned.end()}});
    }
  }
  auto certs = certViewWithSANs(*s.db);
  nlohmann::json certRows = nlohmann::json::array();
  // The host's reference stands for a file of the certificate folder (its last element, as the
  // certificate lists read it): the record of that file is the one selected, and a reference
  // without one is shown as that file, never as the path stored.
  const std::string certDir = paths::Get().haproxy_certs_dir;
  const pki::Manager folder(certDir);
  const std::string refFile =
      h.CertificatePath.empty() ? "" : haproxy::NormalizeCertPath(certDir, h.CertificatePath).first;
  bool certKnown = h.CertificatePath.empty();
  for (const auto& c : certs ? *certs : std::vector<store::Certificate>{}) {
    if (c.Path.empty()) continue;
    auto file = folder.StoredFile(c.Path);
    bool sel = !refFile.empty() && file && *file == refFile;
    certKnown = certKnown || sel;
    certRows.push_back({{"Path", c.Path},
                        {"Domain", c.Domain},
                        {"Type", c.Type},
                        {"TypeLabel", certTypeLabel(c.Type)},
                        {"Status", c.Status},
                        {"StatusLabel", certStatusLabel(c.Status)},
                        {"SANsText", joinLines(c.SANs, ", ")},
                        {"Selected", sel}});
  }
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& b : h.Backends) {
    rows.push_back({{"Name", b.Name},
                    {"Address", b.Address},
                    {"Port", b.Port > 0 ? std::to_string(b.Port) : std::string()},
                    {"IsBackup", b.IsBackup},
                    {"UseSSL", b.UseSSL},
                    {"SSLVerify", b.SSLVerify},
                    {"MaxConn", b.MaxConn > 0 ? std::to_string(b.MaxConn) : std::string()}});
  }
  nlohmann::json balances = nlohmann::json::array();
  for (const char* b : {"roundrobin", "leastconn", "source", "random", "uri"})
    balances.push_back({{"Value", b}, {"Selected", h.BalanceAlgorithm == b}});
  nlohmann::json hsts = nlohmann::json::array();
  for (auto [d, label] :
       {std::pair{1, "1 Tag (Test)"}, {30, "30 Tage"}, {180, "180 Tage"}, {365, "365 Tage"}})
    hsts.push_back({{"Value", d}, {"Label", label}, {"Selected", h.HSTSDays == d}});
  std::string clientIP = clientIPHint(s, r);
  std::string net24;
  if (unsigned a, b, c, d; clientIP.find(':') == std::string::npos &&
                           std::sscanf(clientIP.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4)
    net24 = fmt::format("{}.{}.{}.0/24", a, b, c);
  nlohmann::json host = {
      {"ID", h.ID},
      {"Name", h.Name},
      {"HostnamesText", joinLines(h.Hostnames, "\n")},
      {"CIDRsText", joinLines(h.AllowedCIDRs, "\n")},
      {"ModeHTTP", h.Mode != "tcp"},
      {"ModeTCP", h.Mode == "tcp"},
      {"IsActive", h.IsActive},
      {"ListenAddress", h.ListenAddress},
      {"ListenPort", h.ListenPort},
      {"ForceHTTPS", h.ForceHTTPS},
      {"TLSTermination", h.TLSTermination},
      {"CertificatePath", h.CertificatePath},
      {"CertUnknown", !certKnown},
      {"CertificateFile", refFile},
      {"Description", h.Description},
      {"NTLMPassthrough", h.NTLMPassthrough},
      {"WebSocketEnabled", h.WebSocketEnabled},
      {"ForwardedHeaders", h.ForwardedHeaders},
      {"ForwardedForOverwrite", h.ForwardedForOverwrite},
      {"SecurityHeaders", h.SecurityHeaders},
      {"HSTSEnabled", h.HSTSDays > 0},
      {"CacheEnabled", h.CacheEnabled},
      {"CacheImmutable", h.CacheImmutable},
      {"MailSendProxy", h.MailSendProxy},
      {"CustomConfig", h.CustomConfig},
      {"HealthHTTP", h.HealthCheckType == "http"},
      {"HealthCheckPath", h.HealthCheckPath},
      {"HealthCheckExpect", h.HealthCheckExpect},
      {"ServerTimeout", h.ServerTimeoutSeconds > 0 ? std::to_string(h.ServerTimeoutSeconds) : ""},
      {"QueueTimeout", h.QueueTimeoutSeconds > 0 ? std::to_string(h.QueueTimeoutSeconds) : ""},
      {"MaxUploadMB", h.MaxUploadMB > 0 ? std::to_string(h.MaxUploadMB) : ""},
      {"DeviceCertAccess", h.DeviceCertAccess},
      {"DeviceCertAutoAssign", h.DeviceCertAutoAssign},
  };
  // Stored lines the backend section leaves out (saved before a rule existed, or restored).
  nlohmann::json refused = nlohmann::json::array();
  for (const auto& l : haproxy::RefusedCustomLines(h.CustomConfig))
    refused.push_back({{"Number", l.Number}, {"Text", l.Text}, {"Reason", l.Reason}});
  PageData data = {
      {"NavPage", "proxies"},
      {"CustomRefused", refused},
      {"Title", std::string(edit ? "Edit Proxy Host – " : "New Proxy Host – ") + s.appName},
      // The title bar names the form under the list, and the address is the form's own also
      // when a refused save shows it again (its answer comes from the list's address).
      {"TitleDetail", edit ? "Proxy Host bearbeiten" : "Neuer Proxy Host"},
      {"FormPath", edit ? fmt::format("/proxies/{}/edit", h.ID) : std::string("/proxies/new")},
      {"Port80Refusal", haproxy::kPort80Refusal},
      {"PlainPort", plainHTTPPort(s, h)},
      {"PortError",
       portRefusal(h, error.empty() ? haproxy::OwnListenerRefusal(h.ListenPort) : error)},
      {"OwnPortNotice", ownPortNotice(s, h, edit)},
      {"Backends", rows},
      {"HasBackends", !rows.empty()},
      {"Balances", balances},
      {"HSTSOptions", hsts},
      {"Certs", certRows},
      {"Persons", persons},
      {"AssignedIDs", assigned},
      {"User", userJSON(r)},
      {"ClientIP", clientIP},
      {"ClientNet", net24},
      {"Error", error},
      // A refusal for the missing certificate, which a way out of the form's hint answers.
      {"ErrorNoCert", error.find(haproxy::kNoCertRefusal) != std::string::npos},
      {"Edit", edit},
      {"Action", edit ? "/proxies/" + std::to_string(h.ID) : std::string("/proxies")}};
  // The host's fields sit at the top level for the template, and as the record under "Host".
  for (auto& [k, v] : host.items()) data[k] = v;
  data["Host"] = std::move(host);
  return data;
}

}  // namespace

std::string proxyErrorLocation(std::string_view text) {
  std::string q = QueryEscape(text);
  std::string out;
  out.reserve(q.size());
  for (size_t i = 0; i < q.size(); ++i) {
    if (q.compare(i, 3, "%20") == 0) {
      out += '+';
      i += 2;
    } else {
      out += q[i];
    }
  }
  return "/proxies?error=" + out;
}

std::string clientIPHint(const Server& s, const Request& r) {
  std::string peer = directPeerIP(r);
  if (auto hop = s.adminDomainClient(r)) return *hop;
  if (s.isTrustedProxy(peer) && r.headers.Has("X-Forwarded-For")) {
    std::string last;
    for (const auto& header : r.headers.Values("X-Forwarded-For")) {
      size_t start = 0;
      while (start <= header.size()) {
        size_t comma = header.find(',', start);
        if (comma == std::string::npos) comma = header.size();
        std::string_view part =
            textfmt::Trim(std::string_view(header).substr(start, comma - start), " \t\r\n");
        if (!part.empty()) last = part;
        start = comma + 1;
      }
    }
    if (!last.empty()) return last;
  }
  return peer;
}

void handleProxyList(Server& s, Request& r, Response& w) {
  // Only the columns the list shows, with each host's number of servers and the domain of its
  // certificate, in one read.
  auto hosts = store::ListProxyHostSummaries(*s.db);
  if (!hosts) {
    w.Error(500, hosts.error().message);
    return;
  }
  // Built member by member with the host's texts moved in: an initialiser list would copy every
  // value once more (this runs for every host on every visit of the list).
  nlohmann::json list = nlohmann::json::array();
  for (auto& h : *hosts) {
    std::string hostnames = joinLines(h.Hostnames, ", ");
    nlohmann::json row = nlohmann::json::object();
    row["ID"] = h.ID;
    row["Search"] = h.Name + " " + hostnames + " " + h.Description;
    row["BackendName"] = haproxy::BackendName(h.Mode, h.Name);
    row["HostnamesText"] = std::move(hostnames);
    row["Name"] = std::move(h.Name);
    row["Mode"] = std::move(h.Mode);
    row["IsActive"] = h.IsActive;
    row["ListenAddress"] = std::move(h.ListenAddress);
    row["ListenPort"] = h.ListenPort;
    // Kept, but left out of HAProxy's configuration while the port is the interface's.
    row["OwnPort"] = h.IsActive ? haproxy::OwnListenerRefusal(h.ListenPort) : std::string();
    row["TLS"] = h.TLSTermination;
    row["OwnCert"] = hasOwnCert(h.TLSTermination, row["Name"].get<std::string>(), h.Hostnames,
                                h.CertificatePath);
    row["CertDomain"] = std::move(h.CertificateDomain);
    row["Description"] = std::move(h.Description);
    row["ServerCount"] = h.ServerCount;
    list.push_back(std::move(row));
  }
  std::string success = r.Query().Get("success");
  render(s, r, w, "proxy_list.html",
         {{"NavPage", "proxies"},
          {"Title", "Proxy Hosts – " + s.appName},
          {"Hosts", std::move(list)},
          {"User", userJSON(r)},
          {"Success", success},
          {"SuccessText", successText(success)},
          {"Unconfirmed", LastApplyUnconfirmed() ? kApplyUnconfirmedText : ""},
          {"NoOwnCertText", r.Query().Get("cert") == "none" ? kNoOwnCertText : ""},
          {"Error", r.Query().Get("error")}});
}

void handleProxyNew(Server& s, Request& r, Response& w) {
  render(s, r, w, "proxy_form.html",
         formPage(s, r, newProxyHostDefaults(), false, {}, r.Query().Get("error")));
}

void handleProxyEdit(Server& s, Request& r, Response& w) {
  auto h = store::GetProxyHost(*s.db, pathID(r));
  if (!h || !*h) {
    w.Error(404, kNotFound);
    return;
  }
  std::vector<int64_t> assigned;
  if (auto ids = store::ListHostPersonIDs(*s.db, (*h)->ID)) assigned = std::move(*ids);
  render(s, r, w, "proxy_form.html", formPage(s, r, **h, true, assigned, ""));
}

void renderProxyFormWithError(Server& s, Request& r, Response& w, store::ProxyHost h,
                              std::vector<store::ProxyBackend> rows, bool edit,
                              const std::string& msg) {
  // A refused form stored nothing: it is no change for the audit.
  auditRefused(r);
  h.Backends = std::move(rows);
  auto items = formItems(r);
  auto assigned = parsePersonIDs(items);
  if (assigned.empty() && !formSwitchOn(items, "device_cert_access") && h.ID > 0) {
    if (auto ids = store::ListHostPersonIDs(*s.db, h.ID)) assigned = std::move(*ids);
  }
  render(s, r, w, "proxy_form.html", formPage(s, r, h, edit, assigned, msg));
}

namespace {

// A change HAProxy refused and that was taken back again is a refused form: nothing changed,
// so it is a warning. ERROR is kept for a change left half-applied because the undo failed too.
void logApplyFailure(std::string_view what, int64_t id, const Error& e) {
  if (e.Is(kErrUndoFailed)) {
    log::Error("syncHAProxy after {} host {}: {}", what, id, e.message);
  } else {
    log::Warn("syncHAProxy after {} host {} refused, nothing changed: {}", what, id, e.message);
  }
}

}  // namespace

void handleProxyCreate(Server& s, Request& r, Response& w) {
  auto items = formItems(r);
  auto p = parseProxyForm(items, r.FormError());
  p.host.ID = 0;
  auto refuse = [&](const std::string& msg) {
    renderProxyFormWithError(s, r, w, p.host, p.rows, false, msg);
  };
  if (!p.error.empty()) return refuse(p.error);
  // From the conflict checks to the end of the apply no other change runs.
  HostChange change(*s.db, 0);
  if (auto conflict = proxyConflict(*s.db, p.host); !conflict.empty()) return refuse(conflict);
  store::ProxyHost h = p.host;
  {
    // The host, its servers and its persons are stored together or not at all.
    auto unit = s.db->Unit();
    if (!unit) return refuse("Fehler beim Erstellen: " + unit.error().message);
    if (auto st = store::CreateProxyHost(*s.db, h); !st)
      return refuse("Fehler beim Erstellen: " + st.error().message);
    if (auto st = store::ReplaceBackends(*s.db, h.ID, p.rows); !st) {
      log::Error("ReplaceBackends for host {}: {}", h.ID, st.error().message);
      return refuse("Fehler beim Erstellen: Backends konnten nicht gespeichert werden: " +
                    st.error().message);
    }
    if (auto st = store::SetHostPersons(*s.db, h.ID, parsePersonIDs(items)); !st) {
      log::Error("SetHostPersons for host {}: {}", h.ID, st.error().message);
      return refuse(
          "Fehler beim Erstellen: die Personenzuweisung konnte nicht gespeichert werden: " +
          st.error().message);
    }
    if (auto st = unit->Commit(); !st)
      return refuse("Fehler beim Erstellen: " + st.error().message);
  }
  change.created(h.ID);
  if (auto st = change.apply([&] { return s.syncHAProxy(); }); !st) {
    logApplyFailure("create", h.ID, st.error());
    refusedChange(r, &st.error());
    return refuse(applyRefusalText(st.error()));
  }
  auditDetail(r, "Proxy-Host {} angelegt ({}:{})", textfmt::Quote(h.Name), h.ListenAddress,
              h.ListenPort);
  w.Redirect(303, savedLocation("created", h));
}

void handleProxyUpdate(Server& s, Request& r, Response& w) {
  int64_t id = pathID(r);
  auto items = formItems(r);
  auto p = parseProxyForm(items, r.FormError());
  p.host.ID = id;
  auto refuse = [&](const std::string& msg) {
    renderProxyFormWithError(s, r, w, p.host, p.rows, true, msg);
  };
  HostChange change(*s.db, id);
  // A host that does not exist is not created by saving its form: the update would store
  // nothing, the servers would fail on the foreign key and the page would blame HAProxy.
  auto old = store::GetProxyHost(*s.db, id);
  if (old && !*old) {
    w.Error(404, kNotFound);
    return;
  }
  if (!p.error.empty()) return refuse(p.error);
  if (auto conflict = proxyConflict(*s.db, p.host); !conflict.empty()) return refuse(conflict);
  if (!change.ready()) return refuse("Fehler beim Speichern: " + change.ready().error().message);
  {
    // The host, its servers and its persons change together or not at all.
    auto unit = s.db->Unit();
    if (!unit) return refuse("Fehler beim Speichern: " + unit.error().message);
    if (auto st = store::UpdateProxyHost(*s.db, p.host); !st)
      return refuse("Fehler beim Speichern: " + st.error().message);
    if (auto st = store::ReplaceBackends(*s.db, id, p.rows); !st) {
      log::Error("ReplaceBackends for host {}: {}", id, st.error().message);
      return refuse("Fehler beim Speichern: Backends konnten nicht gespeichert werden: " +
                    st.error().message);
    }
    if (auto st = store::SetHostPersons(*s.db, id, parsePersonIDs(items)); !st) {
      log::Error("SetHostPersons for host {}: {}", id, st.error().message);
      return refuse(
          "Fehler beim Speichern: die Personenzuweisung konnte nicht gespeichert werden: " +
          st.error().message);
    }
    if (auto st = unit->Commit(); !st)
      return refuse("Fehler beim Speichern: " + st.error().message);
  }
  if (auto st = change.apply([&] { return s.syncHAProxy(); }); !st) {
    logApplyFailure("update", id, st.error());
    refusedChange(r, &st.error());
    return refuse(applyRefusalText(st.error()));
  }
  auditDetail(r, "Proxy-Host {} (#{}) geändert", textfmt::Quote(p.host.Name), id);
  if (old && *old) {
    std::vector<FieldChange> changes;
    for (auto& c : diffProxyHost(**old, p.host))
      changes.push_back({std::move(c.Field), std::move(c.Old), std::move(c.New)});
    auditChanges(r, std::move(changes));
  }
  w.Redirect(303, savedLocation("updated", p.host));
}

void handleProxyDelete(Server& s, Request& r, Response& w) {
  int64_t id = pathID(r);
  HostChange change(*s.db, id);
  if (!change.ready()) {
    redirectError(r, w, "Löschen fehlgeschlagen: " + change.ready().error().message);
    return;
  }
  auto h = store::GetProxyHost(*s.db, id);
  // A host that is not there is gone as asked: the apply still runs.
  if (auto st = store::DeleteProxyHost(*s.db, id); !st && !st.error().Is(store::kErrNotFound)) {
    log::Error("DeleteProxyHost {}: {}", id, st.error().message);
    redirectError(r, w, "Löschen fehlgeschlagen: " + st.error().message);
    return;
  }
  if (auto st = change.apply([&] { return s.syncHAProxy(); }); !st) {
    logApplyFailure("delete", id, st.error());
    redirectError(r, w, "Proxy nicht gelöscht: " + applyRefusalText(st.error()), &st.error());
    return;
  }
  if (h && *h) auditDetail(r, "Proxy-Host {} (#{}) gelöscht", textfmt::Quote((*h)->Name), id);
  w.Redirect(303, "/proxies?success=deleted");
}

void handleProxyToggle(Server& s, Request& r, Response& w) {
  int64_t id = pathID(r);
  HostChange change(*s.db, id);
  auto h = store::GetProxyHost(*s.db, id);
  if (!h || !*h) {
    w.Error(404, kNotFound);
    return;
  }
  if (!change.ready()) {
    redirectError(r, w, "Toggle fehlgeschlagen: " + change.ready().error().message);
    return;
  }
  store::ProxyHost host = **h;
  host.IsActive = !host.IsActive;
  // Switching on runs the checks of saving: a host that clashes with an active one would
  // make HAProxy refuse every later change, or share an address and port with it.
  if (host.IsActive) {
    std::string refusal;
    if (auto st = haproxy::ValidateProxyHost(host, host.Backends); !st)
      refusal = st.error().message;
    else
      refusal = proxyConflict(*s.db, host);
    if (!refusal.empty()) {
      redirectError(r, w, "Nicht aktiviert: " + refusal);
      return;
    }
  }
  if (auto st = store::UpdateProxyHost(*s.db, host); !st) {
    log::Error("toggle host {}: {}", id, st.error().message);
    redirectError(r, w, "Toggle fehlgeschlagen: " + st.error().message);
    return;
  }
  if (auto st = change.apply([&] { return s.syncHAProxy(); }); !st) {
    logApplyFailure("toggle", id, st.error());
    redirectError(r, w,
                  std::string(host.IsActive ? "Nicht aktiviert: " : "Nicht deaktiviert: ") +
                      applyRefusalText(st.error()),
                  &st.error());
    return;
  }
  if (host.IsActive)
    auditDetail(r, "Proxy-Host {} aktiviert", textfmt::Quote(host.Name));
  else
    auditDetail(r, "Proxy-Host {} deaktiviert", textfmt::Quote(host.Name));
  w.Redirect(303, "/proxies");
}

void handleProxyDuplicate(Server& s, Request& r, Response& w) {
  auto h = store::GetProxyHost(*s.db, pathID(r));
  if (!h || !*h) {
    w.Error(404, kNotFound);
    return;
  }
  store::ProxyHost copy = **h;
  std::vector<store::ProxyBackend> rows = std::move(copy.Backends);
  copy.Backends.clear();
  copy.ID = 0;
  copy.Name += " (copy)";
  copy.IsActive = false;
  {
    // The copy comes with its servers or not at all.
    auto unit = s.db->Unit();
    Status st = unit ? store::CreateProxyHost(*s.db, copy) : Status(std::unexpected(unit.error()));
    for (auto& b : rows) {
      b.ID = 0;
      b.ProxyHostID = copy.ID;
    }
    if (st) st = store::ReplaceBackends(*s.db, copy.ID, rows);
    if (st) st = unit->Commit();
    if (!st) {
      redirectError(r, w, "Duplizieren fehlgeschlagen: " + st.error().message);
      return;
    }
  }
  auditDetail(r, "Proxy-Host {} dupliziert", textfmt::Quote(copy.Name));
  w.Redirect(303, "/proxies/" + std::to_string(copy.ID) + "/edit?success=duplicated");
}

}  // namespace dodive::api
