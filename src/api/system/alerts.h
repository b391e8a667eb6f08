// The notifications page and its form and JSON endpoints (/settings/alerts...).
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "api/server.h"
#include "api/web.h"

namespace dodive::alert {
struct EmailConfig;
}

namespace dodive::api {

// The six routes, in the administrators' group.
void registerAlertRoutes(Server& s, const RouteGroups& g);
void handleAlertsPage(Server& s, Request& r, Response& w);
void handleAlertRulesSave(Server& s, Request& r, Response& w);
void handleAlertTest(Server& s, Request& r, Response& w);
void handleSMTPSave(Server& s, Request& r, Response& w);
void handleSMTPTest(Server& s, Request& r, Response& w);
void handleSMTPDelete(Server& s, Request& r, Response& w);

// (subject, HTML, text) of the SMTP test mail.
std::tuple<std::string, std::string, std::string> smtpTestMail(std::string_view app,
                                                               const alert::EmailConfig& c);

}  // namespace dodive::api
