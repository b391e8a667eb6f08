// The web application is built on the HTTP toolkit (src/http): its request, response, handler,
// middleware and router names are used unqualified throughout api.
#pragma once

#include "http/http.h"
#include "http/router.h"

namespace dodive::api {
using namespace dodive::http;
}  // namespace dodive::api
