// The account pages: sign-in with password, second factor and passkeys, sign-out, the profile
// with its own sessions and passkeys, user management with the audit page (administrators),
// and the first-run wizard. Every handler is an operation on the web application object.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "api/web.h"
#include "base/error.h"

namespace dodive::store {
struct User;
}  // namespace dodive::store
namespace dodive::webauthn {
struct RelyingParty;
struct User;
}  // namespace dodive::webauthn

namespace dodive::api {

// ---- sign-in (guest group) and sign-out ----
void handleLoginPage(Server& s, Request& r, Response& w);
void handleLoginSubmit(Server& s, Request& r, Response& w);
void handle2FAPage(Server& s, Request& r, Response& w);
void handle2FASubmit(Server& s, Request& r, Response& w);
void handleLogout(Server& s, Request& r, Response& w);
// One audit row of a sign-in event; user may be null.
void auditAuth(Server& s, const Request& r, const store::User* user, std::string_view action,
               std::string_view detail);

// ---- profile (signed-in group) ----
void handleProfilePage(Server& s, Request& r, Response& w);
void handleProfilePassword(Server& s, Request& r, Response& w);
void handleTOTPSetup(Server& s, Request& r, Response& w);
void handleTOTPEnable(Server& s, Request& r, Response& w);
void handleTOTPDisable(Server& s, Request& r, Response& w);
void handleSessionRevoke(Server& s, Request& r, Response& w);
void handleSessionRevokeOthers(Server& s, Request& r, Response& w);

// ---- passkeys ----
// Registration and removal (signed-in group, under /profile/).
void handleWebAuthnRegisterBegin(Server& s, Request& r, Response& w);
void handleWebAuthnRegisterFinish(Server& s, Request& r, Response& w);
void handleWebAuthnDelete(Server& s, Request& r, Response& w);
// Sign-in (guest group).
void handleWebAuthnLoginBegin(Server& s, Request& r, Response& w);
void handleWebAuthnLoginFinish(Server& s, Request& r, Response& w);
// The longest passkey name accepted, in characters.
constexpr size_t kPasskeyNameMax = 64;
// The relying-party settings of a request: id = Host without port, the application name,
// origin = scheme of the secure-request rule, "://" and the Host header as received.
Result<webauthn::RelyingParty> webauthnFor(Server& s, const Request& r);
// The account with its decodable passkeys.
Result<webauthn::User> loadWebauthnUser(Server& s, const store::User& u);
// The signed-in user's password, limited per user under "reauth:<id>".
bool reauthPassword(Server& s, const Request& r, std::string_view password);

// ---- users and audit (administrator subgroup) ----
void handleUsersPage(Server& s, Request& r, Response& w);
void handleUserCreate(Server& s, Request& r, Response& w);
void handleUserSetRole(Server& s, Request& r, Response& w);
void handleUserDelete(Server& s, Request& r, Response& w);
void handleAuditPage(Server& s, Request& r, Response& w);

// ---- first-run wizard ----
// Decides once at start whether the wizard is open and stores the decision.
void InitOnboarding(Server& s);
void handleSetupPage(Server& s, Request& r, Response& w);
void handleSetupComplete(Server& s, Request& r, Response& w);
void handleSetupReopen(Server& s, Request& r, Response& w);
// The host's local IPv4 networks ("192.168.1.0/24"), each once, without loopback.
std::vector<std::string> localSubnets();

// The account routes: sign-in pages and passkey sign-in in the guest group; sign-out, profile
// and passkey registration signed in; users, audit and the wizard for administrators.
void registerAccountRoutes(Server& s, const RouteGroups& g);

}  // namespace dodive::api
