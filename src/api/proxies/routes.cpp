/*
 * Ties the proxy-host pages, their write handlers and the JSON endpoints to methods and paths on
 * the signed-in group, so the session, role and token checks that BuildHandler puts on that group
 * run before a handler is called.
 */
#include "api/proxies/proxies.h"

namespace dodive::api {

void registerProxyRoutes(Server& s, const RouteGroups& g) {
  auto h = bindHandlers(s);
  // The pages and their write handlers.
  g.signedIn.Get("/proxies", h(handleProxyList));
  g.signedIn.Get("/proxies/new", h(handleProxyNew));
  g.signedIn.Post("/proxies", h(handleProxyCreate));
  g.signedIn.Get("/proxies/{id}/edit", h(handleProxyEdit));
  g.signedIn.Post("/proxies/{id}", h(handleProxyUpdate));
  g.signedIn.Post("/proxies/{id}/delete", h(handleProxyDelete));
  g.signedIn.Post("/proxies/{id}/toggle", h(handleProxyToggle));
  g.signedIn.Post("/proxies/{id}/duplicate", h(handleProxyDuplicate));

  // The JSON endpoints of the pages and the configuration diff.
  g.signedIn.Get("/api/proxies/{id}/detail", h(handleProxyDetail));
  g.signedIn.Post("/api/proxies/{id}/server-state", h(handleProxyServerState));
  // The fixed last segment cannot be taken for an id: the {id} patterns under /api/proxies need
  // one more segment after it.
  g.signedIn.Post("/api/proxies/preview-config", h(handleProxyPreviewConfig));
  g.signedIn.Get("/api/config/test", h(handleConfigTest));
  g.signedIn.Get("/api/config/diff", h(handleConfigDiff));
  g.signedIn.Get("/api/backends/status", h(handleBackendStatus));
  g.signedIn.Get("/api/backends/history", h(handleBackendHistory));
}

}  // namespace dodive::api
