// Response compression as middleware.
#pragma once

#include "http/http.h"

namespace dodive::http {

// gzip (preferred) or deflate at the given level for the textual content types, chosen by the
// request's Accept-Encoding; adds "Vary: Accept-Encoding" to every compressible answer.
Middleware compress(int level = 5);

}  // namespace dodive::http
