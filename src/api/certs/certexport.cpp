// Certificate export: grants, the global switch and the export log for administrators.
//
// The API answers JSON on success and plain text with a fitting status on failure. A change
// that was stored while the authorized_keys file could not be written (the SSH side is not set
// up yet) answers 200 with {"warning": …}.
#include "api/certs/certexport.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "api/middleware.h"
#include "api/pages.h"
#include "api/server.h"
#include "certexport/authkeys.h"
#include "certexport/exporter.h"
#include "certexport/grants.h"

namespace dodive::api {

namespace {

using certexport::Service;

// Compact JSON on one line with a closing newline. The replace handler turns invalid UTF-8 inside
// a string into U+FFFD; with the default handler dump would throw in the middle of a request.
// ordered_json keeps the keys in the order they were inserted.
void SendJSON(Response& w, int code, const nlohmann::ordered_json& v) {
  w.headers.Set("Content-Type", "application/json");
  w.WriteHeader(code);
  w.Write(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

// 500 with the error's text, or 200 with the warning when only the sync failed.
void StoredOrFailed(Response& w, const Error& e) {
  if (e.Is(certexport::kSyncUnavailable)) {
    SendJSON(w, 200, {{"warning", e.message}});
    return;
  }
  w.Error(500, e.message);
}

// Empty when the body can't be read, isn't JSON or isn't an object: "{}" passes, "[1]" doesn't.
// With exceptions switched off, parse reports bad input as a discarded value, so callers need only
// one check for their 400.
std::optional<nlohmann::json> ParseBody(Request& r) {
  auto body = r.body.ReadAll();
  if (!body) return std::nullopt;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

void ListGrants(Service& svc, Response& w) {
  auto list = svc.GetStore().List();
  if (!list) return w.Error(500, list.error().message);
  // Made an array from the start, so that no grants give "[]" and not "null".
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& g : *list) out.push_back(certexport::GrantToJSON(g));
  SendJSON(w, 200, out);
}

// Nothing is stored until the body has parsed, converted and passed Validate, whose message goes
// to the client. A plain success is 201 without a body; a stored grant whose sync failed leaves
// through StoredOrFailed with 200 and the warning.
void SaveGrant(Service& svc, Request& r, Response& w) {
  auto body = ParseBody(r);
  if (!body) return w.Error(400, "invalid json");
  auto g = certexport::GrantFromJSON(*body);
  if (!g) return w.Error(400, "invalid json");
  if (auto v = g->Validate(); !v) return w.Error(400, v.error().message);
  if (auto st = svc.SaveGrant(*g); !st) return StoredOrFailed(w, st.error());
  w.WriteHeader(201);
}

void DeleteGrant(Service& svc, Request& r, Response& w) {
  std::string id = r.Param("id");
  if (id.empty()) return w.Error(400, "missing grant id");
  if (auto st = svc.DeleteGrant(id); !st) {
    // Must come before StoredOrFailed, which would answer an unknown id with 500.
    if (st.error().Is(certexport::kNotFound)) return w.Error(404, st.error().message);
    return StoredOrFailed(w, st.error());
  }
  w.WriteHeader(204);
}

void GetEnabled(Service& svc, Response& w) {
  auto on = svc.GetStore().GloballyEnabled();
  if (!on) return w.Error(500, on.error().message);
  SendJSON(w, 200, {{"enabled", *on}});
}

void SetEnabled(Service& svc, Request& r, Response& w) {
  auto body = ParseBody(r);
  if (!body) return w.Error(400, "invalid json");
  // A missing or null "enabled" counts as false, so "{}" switches the export off. Other types are
  // refused: "true" in quotes or 1 gives 400.
  bool on = false;
  if (auto it = body->find("enabled"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) return w.Error(400, "invalid json");
    on = it->get<bool>();
  }
  if (auto st = svc.SetEnabled(on); !st) return StoredOrFailed(w, st.error());
  w.WriteHeader(200);
}

void ReadAudit(Service& svc, Request& r, Response& w) {
  std::string v = r.Query().Get("limit");
  int limit = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), limit);
  // The whole text must be a positive number, otherwise 100 applies: an empty or absent limit,
  // "0", "-5", a value too large for int, and also "20x", where parsing stops at the x before the
  // end.
  if (ec != std::errc() || p != v.data() + v.size() || limit <= 0) limit = 100;
  auto events = certexport::ReadAuditLog(svc.AuditPath(), limit);
  if (!events) return w.Error(500, events.error().message);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : *events) out.push_back(certexport::AuditEventToJSON(e));
  SendJSON(w, 200, out);
}

}  // namespace

Handler NewHTTPHandler(Service& svc) {
  Router r;
  // The routes capture this pointer, so the service must outlive the handler.
  Service* s = &svc;
  r.Get("/grants", [s](Request&, Response& w) { ListGrants(*s, w); });
  r.Post("/grants", [s](Request& q, Response& w) { SaveGrant(*s, q, w); });
  r.Delete("/grants/{id}", [s](Request& q, Response& w) { DeleteGrant(*s, q, w); });
  // A delete without an id reaches DeleteGrant as well, where the empty id is answered with 400.
  r.Delete("/grants/", [s](Request& q, Response& w) { DeleteGrant(*s, q, w); });
  r.Get("/enabled", [s](Request&, Response& w) { GetEnabled(*s, w); });
  r.Put("/enabled", [s](Request& q, Response& w) { SetEnabled(*s, q, w); });
  r.Get("/audit", [s](Request& q, Response& w) { ReadAudit(*s, q, w); });
  return r.Build();
}

void handleCertExportPage(Server& s, Request& r, Response& w) {
  auto user = userFromCtx(r);
  nlohmann::json data = {{"NavPage", "certexport"},
                         {"Title", "API – " + s.appName},
                         {"InfoTitle", "Zertifikat-Export (API)"},
                         {"Available", s.certexportSvc != nullptr}};
  if (user) data["User"] = UserData(*user);
  // Without the service the page still renders, with Available false and the three paths left out.
  if (s.certexportSvc) {
    data["AuthKeysPath"] = s.certexportSvc->AuthKeysPath();
    data["StorePath"] = s.certexportSvc->GetStore().Path();
    data["AuditPath"] = s.certexportSvc->AuditPath();
  }
  render(s, r, w, "certexport.html", std::move(data));
}

void registerCertExportRoutes(Server& s, const RouteGroups& g) {
  Router& admin = g.admin;
  admin.Get("/settings/certexport", bindHandlers(s)(handleCertExportPage));
  // Decided once, at registration, while the page looks at the service on each request. The
  // mounted handler keeps pointing at this very object.
  if (s.certexportSvc) admin.Mount("/api/certexport", NewHTTPHandler(*s.certexportSvc));
}

}  // namespace dodive::api
