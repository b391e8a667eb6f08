// The proxy-host pages (list, new and edit form) and their write handlers (create, update,
// delete, toggle, duplicate). Every handler that changes what HAProxy serves ends with the
// apply operation; a failure after the store was written is reported on the list page, not
// rolled back. Beside them the JSON endpoints the pages call (detail drawer, form preview,
// live-file check, backend rows and states, health time line) and the configuration diff.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/proxies/form.h"
#include "api/server.h"
#include "api/web.h"
#include "store/proxy_hosts.h"

namespace dodive::store {
struct Certificate;
class DB;
}  // namespace dodive::store

namespace dodive::api {

void handleProxyList(Server& s, Request& r, Response& w);
void handleProxyNew(Server& s, Request& r, Response& w);
void handleProxyEdit(Server& s, Request& r, Response& w);
void handleProxyCreate(Server& s, Request& r, Response& w);
void handleProxyUpdate(Server& s, Request& r, Response& w);
void handleProxyDelete(Server& s, Request& r, Response& w);
void handleProxyToggle(Server& s, Request& r, Response& w);
void handleProxyDuplicate(Server& s, Request& r, Response& w);

// The refused form shown again (status 200) with the parsed host and rows and the message.
void renderProxyFormWithError(Server& s, Request& r, Response& w, store::ProxyHost h,
                              std::vector<store::ProxyBackend> rows, bool edit,
                              const std::string& msg);

// The client address shown on the proxy-host form: behind a trusted proxy the last non-empty
// X-Forwarded-For entry, otherwise the direct peer.
std::string clientIPHint(const Server& s, const Request& r);

// "/proxies?error=" with the text in standard query escaping (blanks as "+"), no cut.
std::string proxyErrorLocation(std::string_view text);

// The JSON endpoints of the proxy-host pages and the configuration diff.
void handleProxyDetail(Server& s, Request& r, Response& w);
void handleProxyPreviewConfig(Server& s, Request& r, Response& w);
void handleConfigTest(Server& s, Request& r, Response& w);
void handleBackendStatus(Server& s, Request& r, Response& w);
void handleProxyServerState(Server& s, Request& r, Response& w);
void handleBackendHistory(Server& s, Request& r, Response& w);
void handleConfigDiff(Server& s, Request& r, Response& w);

// The proxy-host pages, their write handlers and JSON endpoints, all in the signed-in group.
void registerProxyRoutes(Server& s, const RouteGroups& g);

}  // namespace dodive::api
