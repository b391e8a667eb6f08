// The route table: the global middleware, the route groups with their gates, and the one list
// of every topic that registers routes into them. A path no topic registers answers 404.
#include "api/account/account.h"
#include "api/certs/certexport.h"
#include "api/certs/certs.h"
#include "api/devices/devices.h"
#include "api/guides/guides.h"
#include "api/middleware.h"
#include "api/monitor/monitor.h"
#include "api/persons/persons.h"
#include "api/proxies/proxies.h"
#include "api/security/security.h"
#include "api/server.h"
#include "api/system/alerts.h"
#include "api/system/system.h"
#include "api/system/update.h"
#include "http/compress.h"

namespace dodive::api {

void Server::registerCoreRoutes(const RouteGroups& g) {
  g.open.Handle("*", "/static/*", [this](Request& q, Response& w) { handleStatic(q, w); });
  g.open.Get("/healthz", [this](Request& q, Response& w) { handleHealthz(q, w); });
  g.signedIn.Get("/devices", [](Request&, Response& w) { w.Redirect(301, "/personen"); });
}

Handler Server::BuildHandler() {
  Router r;
  r.Name("public");
  r.Use(requestLogger());
  r.Use(recoverer());
  r.Use(compress(5));
  r.Use(securityHeaders(*this));
  r.Use(haproxyRelayGuard(*this));
  r.Use(limitRequestBody());
  r.Group([&](Router& guest) {
    guest.Name("sign-in");
    guest.Use(requireGuest());
    guest.Use(smallBodyLimit());
    r.Group([&](Router& signedIn) {
      signedIn.Name("signed-in");
      signedIn.Use(requireAuth());
      signedIn.Use(csrfProtect());
      signedIn.Use(requireAdmin());
      signedIn.Use(restoreBodyLimit());
      signedIn.Use(auditMiddleware());
      signedIn.Group([&](Router& admin) {
        admin.Name("admin");
        admin.Use(adminOnly());
        const RouteGroups g{r, guest, signedIn, admin};
        registerCoreRoutes(g);
        registerAccountRoutes(*this, g);
        registerProxyRoutes(*this, g);
        registerSecurityRoutes(*this, g);
        registerDeviceRoutes(*this, g);
        registerCertRoutes(*this, g);
        registerMonitorRoutes(*this, g);
        registerAlertRoutes(*this, g);
        registerCertExportRoutes(*this, g);
        registerGuideRoutes(*this, g);
        registerSystemRoutes(*this, g);
        registerUpdateRoutes(*this, g);
        registerPersonRoutes(*this, g);
      });
    });
  });
  routes_ = r.Routes();
  return r.Build();
}

}  // namespace dodive::api
