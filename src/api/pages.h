// The pages of the web core: the render operations on requests, the sign-in and sign-out
// handlers, the profile with its own sessions, user management with the audit page, and the
// first-run wizard. Every handler is an operation on the web application object.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/debug_ring.h"
#include "api/http.h"
#include "api/render.h"
#include "api/router.h"
#include "api/server.h"

namespace dodive::store {
struct User;
struct Certificate;
class DB;
}  // namespace dodive::store
namespace dodive::webauthn {
struct RelyingParty;
struct User;
}  // namespace dodive::webauthn

namespace dodive::api {

// ---- rendering on requests ----

// A signed-in page inside the layout (onboarding gate, CSRF token, design default, nav).
void render(Server& s, Request& r, Response& w, std::string_view page, PageData data);
// A page inside the layout with the nonce only (sign-in pages).
void renderPage(Request& r, Response& w, std::string_view page, PageData data);
// A complete page without the layout.
void renderStandalone(Request& r, Response& w, std::string_view page, PageData data);
// JSON answers; the status is left as it is (200 unless written before).
void writeJSON(Response& w, const nlohmann::json& v);
void jsonErr(Response& w, std::string_view message);

// The user as the layout and the pages read it.
nlohmann::json UserData(const store::User& u);
// The embedded static tree for the /static/* route.
StaticLookup EmbeddedStaticFiles();
// The process log ring (2 MiB of whole lines), created and attached to the logger on first use.
std::shared_ptr<DebugRing> LogWriter();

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

// ---- proxy-host JSON endpoints and the configuration diff (signed-in group) ----
void handleProxyDetail(Server& s, Request& r, Response& w);
void handleProxyPreviewConfig(Server& s, Request& r, Response& w);
void handleConfigTest(Server& s, Request& r, Response& w);
void handleBackendStatus(Server& s, Request& r, Response& w);
void handleProxyServerState(Server& s, Request& r, Response& w);
void handleBackendHistory(Server& s, Request& r, Response& w);
void handleConfigDiff(Server& s, Request& r, Response& w);
// The certificate records as the pages show them: the store's order, credentials emptied.
std::vector<store::Certificate> certsForView(store::DB& db);

// Route registration of these pages, per group.
void registerSignInRoutes(Server& s, Router& guest);
void registerAccountRoutes(Server& s, Router& signedIn);
void registerUserAdminRoutes(Server& s, Router& admin);
void registerPasskeySignInRoutes(Server& s, Router& guest);
void registerPasskeyAccountRoutes(Server& s, Router& signedIn);
void registerProxyJSONRoutes(Server& s, Router& signedIn);

}  // namespace dodive::api
