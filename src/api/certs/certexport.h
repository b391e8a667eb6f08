// Certificate export in the web interface: the settings page and the JSON API under
// /api/certexport that its script calls (administrator subgroup).
#pragma once

#include "api/server.h"
#include "api/web.h"

namespace dodive::certexport {
class Service;
}

namespace dodive::api {

// The API's own router on the grants service (paths relative to its mount point):
// GET/POST /grants, DELETE /grants/{id}, GET/PUT /enabled, GET /audit?limit=N.
Handler NewHTTPHandler(certexport::Service& svc);

void handleCertExportPage(Server& s, Request& r, Response& w);

// The page, and the API only when the service exists; both in the administrators' group.
void registerCertExportRoutes(Server& s, const RouteGroups& g);

}  // namespace dodive::api
