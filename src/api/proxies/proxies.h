// The proxy-host pages (list, new and edit form) and their write handlers (create, update,
// delete, toggle, duplicate). Every handler that changes what HAProxy serves ends with the
// apply operation; a failure after the store was written is reported on the list page, not
// rolled back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/proxyform.h"
#include "api/router.h"
#include "store/proxy_hosts.h"

namespace dodive::api {

class Server;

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

// The page routes and write handlers in the signed-in group.
void registerProxyPageRoutes(Server& s, Router& signedIn);

}  // namespace dodive::api
