// The route table. Each group's routes are registered here as their handlers exist; a route
// whose handler is not built yet is simply absent (404).
#include "api/devices/devices.h"
#include "api/middleware.h"
#include "api/monitor/monitor.h"
#include "api/pages.h"
#include "api/proxies.h"
#include "api/server.h"
#include "api/system/alerts.h"

namespace dodive::api {

#define H(fn) [this](Request& q, Response& w) { fn(q, w); }

void Server::registerPublicRoutes(Router& r) {
  r.Get("/healthz", H(handleHealthz));
  registerMetricsRoutes(*this, r);
}

void Server::registerGuestRoutes(Router& r) {
  registerSignInRoutes(*this, r);
  registerPasskeySignInRoutes(*this, r);
}

void Server::registerSignedInRoutes(Router& r) {
  r.Get("/devices", [](Request&, Response& w) { w.Redirect(301, "/personen"); });
  registerAccountRoutes(*this, r);
  registerPasskeyAccountRoutes(*this, r);
  registerProxyPageRoutes(*this, r);
  registerProxyJSONRoutes(*this, r);
  registerDeviceRoutes(*this, r);
  registerMonitorRoutes(*this, r);
}

void Server::registerAdminRoutes(Router& r) {
  registerUserAdminRoutes(*this, r);
  registerAlertRoutes(*this, r);
}

#undef H

Handler Server::BuildHandler() {
  Router r;
  r.Use(requestLogger());
  r.Use(recoverer());
  r.Use(compress(5));
  r.Use(securityHeaders(*this));
  // The body limit is applied by the listener while reading (limitRequestBody).
  r.Handle("*", "/static/*", [this](Request& q, Response& w) { handleStatic(q, w); });
  registerPublicRoutes(r);
  r.Group([&](Router& g) {
    g.Use(requireGuest());
    registerGuestRoutes(g);
  });
  r.Group([&](Router& g) {
    g.Use(requireAuth());
    g.Use(csrfProtect());
    g.Use(requireAdmin());
    g.Use(auditMiddleware());
    registerSignedInRoutes(g);
    g.Group([&](Router& a) {
      a.Use(adminOnly());
      registerAdminRoutes(a);
    });
  });
  return r.Build();
}

}  // namespace dodive::api
