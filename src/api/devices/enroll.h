// The public enrollment link: decisions about a request, made without state.
#pragma once

#include <string>
#include <string_view>

#include "api/web.h"

namespace dodive::api {

class Server;

// Link previews and prefetches (Sec-Purpose, Purpose, X-Purpose, X-Moz).
bool isSpeculative(const Request& r);
// A real top-level navigation that is not speculative (Sec-Fetch-Dest "document").
bool bindsOnView(const Request& r);
// An iOS browser that cannot install a configuration profile (only Safari can).
bool iosWithoutProfileInstall(std::string_view user_agent);
// "de", "en" or "zh" from the first Accept-Language entry.
std::string enrollPageLang(const Request& r);
// The address shown and compared for a device: the web core's client address (forwarded
// headers only from trusted proxies).
std::string enrollClientIP(const Server& s, const Request& r);

// GET /enroll/{token}, /download and /status, POST /handoff and /password-mail (no sign-in).
void registerEnrollRoutes(Server& s, Router& pub);

}  // namespace dodive::api
