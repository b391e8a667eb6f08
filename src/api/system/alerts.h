// The notifications page and its form and JSON endpoints (/settings/alerts...).
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "api/router.h"

namespace dodive::alert {
struct EmailConfig;
}

namespace dodive::api {

class Server;

// The six routes, in the administrators' group.
void registerAlertRoutes(Server& s, Router& admin);
// (subject, HTML, text) of the SMTP test mail.
std::tuple<std::string, std::string, std::string> smtpTestMail(std::string_view app,
                                                               const alert::EmailConfig& c);

}  // namespace dodive::api
