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
  // The second middleware of a Use is its form in the chain that judges a request before its
  // body is read (BeforeBodyHandler): the session, the role and a token sent in the header
  // are judged there, so that a request they refuse never has its body read.
  r.Use(requestLogger(), requestLogger(true));
  r.Use(recoverer(), recoverer());
  r.Use(compress(5));
  r.Use(securityHeaders(*this), securityHeaders(*this));
  r.Use(haproxyRelayGuard(*this), haproxyRelayGuard(*this));
  r.Use(limitRequestBody());
  r.Group([&](Router& guest) {
    guest.Name("sign-in");
    guest.Use(requireGuest());
    guest.Use(smallBodyLimit());
    r.Group([&](Router& signedIn) {
      signedIn.Name("signed-in");
      signedIn.Use(requireAuth(), requireAuth());
      // The role before the token: a viewer's write is refused without its body being read
      // for a token field.
      signedIn.Use(requireAdmin(), requireAdmin());
      signedIn.Use(csrfProtect(), csrfHeaderCheck());
      signedIn.Use(restoreBodyLimit());
      signedIn.Use(auditMiddleware());
      signedIn.Group([&](Router& admin) {
        admin.Name("admin");
        admin.Use(adminOnly(), adminOnly());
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
  Handler h = r.Build();
  beforeBody_ = r.BuildBeforeBody();
  return h;
}

}  // namespace dodive::api
