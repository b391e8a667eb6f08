// The persons settings page (/personen/einstellungen) with the directory section, and the
// registration of every route of the persons topic.
#include "store/settings.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/persons/persons.h"
#include "api/render.h"

namespace dodive::api {

void registerLDAPRoutes(Server& s, const RouteGroups& g);

namespace {

void handlePersonsSettingsPage(Server& s, Request& r, Response& w) {
  auto user = userFromCtx(r);
  nlohmann::json data = {{"NavPage", "persons-settings"},
                         {"Title", "Personen – Einstellungen – " + s.appName},
                         {"InfoTitle", "Verzeichnis und Rollout"}};
  auto external = store::GetSetting(*s.db, "device_enroll_external");
  auto ca_names = store::GetSetting(*s.db, "device_cert_ca_names");
  data["External"] = external && *external == "1";
  data["CANames"] = !(ca_names && *ca_names == "0");
  if (user) data["User"] = UserData(*user);
  // This page alone may frame a document of its own origin: the rollout mail preview, shown
  // in a sandboxed frame (the preview answers with its own strict policy).
  w.headers.Set("Content-Security-Policy", contentSecurityPolicy(r.ctx.nonce, "'self'"));
  render(s, r, w, "persons_settings.html", std::move(data));
}

}  // namespace

void registerPersonRoutes(Server& s, const RouteGroups& g) {
  g.signedIn.Get("/personen/einstellungen", bindHandlers(s)(handlePersonsSettingsPage));
  registerLDAPRoutes(s, g);
  registerPersonAPIRoutes(s, g);
  registerPersonPageRoutes(s, g);
  registerUsageRoutes(s, g);
  registerRolloutRoutes(s, g);
}

}  // namespace dodive::api
