// The web object's road to the apply operation.
#include "api/apply.h"
#include "api/server.h"

namespace dodive::api {

Status Server::syncHAProxy() {
  return Applier(*db, haproxy, {adminBackendHost, adminBackendPort, adminBackendSSL}).syncHAProxy();
}

}  // namespace dodive::api
