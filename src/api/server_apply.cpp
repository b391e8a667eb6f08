// The web object's road to the apply operation.
#include "api/apply.h"
#include "api/server.h"

namespace dodive::api {

AdminBackend Server::adminBackend() const {
  return {adminBackendHost, adminBackendPort, adminBackendSSL, adminHopSecret};
}

Status Server::syncHAProxy() {
  return Applier(*db, haproxy, adminBackend()).syncHAProxy();
}

}  // namespace dodive::api
