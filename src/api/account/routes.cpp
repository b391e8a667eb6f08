/*
 * Connects the URLs of the account pages to their handlers in three groups: guest, signedIn and
 * admin. The group carries the access rule: handleUserCreate and handleSetupComplete, for example,
 * check no role themselves, so their routes must stay in the admin group.
 */
#include "api/account/account.h"

namespace dodive::api {

void registerAccountRoutes(Server& s, const RouteGroups& g) {
  auto h = bindHandlers(s);
  // Sign-in: password, second factor, passkeys.
  g.guest.Get("/login", h(handleLoginPage));
  g.guest.Post("/login", h(handleLoginSubmit));
  g.guest.Get("/login/2fa", h(handle2FAPage));
  g.guest.Post("/login/2fa", h(handle2FASubmit));
  g.guest.Post("/login/webauthn/begin", h(handleWebAuthnLoginBegin));
  g.guest.Post("/login/webauthn/finish", h(handleWebAuthnLoginFinish));

  // Sign-out and the profile with its sessions, second factor and passkeys.
  g.signedIn.Post("/logout", h(handleLogout));
  g.signedIn.Get("/profile", h(handleProfilePage));
  g.signedIn.Post("/profile/password", h(handleProfilePassword));
  // POST although it answers with a page, because each setup stores a new secret.
  g.signedIn.Post("/profile/2fa/setup", h(handleTOTPSetup));
  g.signedIn.Post("/profile/2fa/enable", h(handleTOTPEnable));
  g.signedIn.Post("/profile/2fa/disable", h(handleTOTPDisable));
  g.signedIn.Post("/profile/sessions/revoke-others", h(handleSessionRevokeOthers));
  // The name in braces must match what the handler reads: "sid" in handleSessionRevoke, "id" in
  // IDParam. The extra "/revoke" keeps this path distinct from "revoke-others" above.
  g.signedIn.Post("/profile/sessions/{sid}/revoke", h(handleSessionRevoke));
  g.signedIn.Post("/profile/webauthn/register/begin", h(handleWebAuthnRegisterBegin));
  g.signedIn.Post("/profile/webauthn/register/finish", h(handleWebAuthnRegisterFinish));
  g.signedIn.Post("/profile/webauthn/{id}/delete", h(handleWebAuthnDelete));

  // Users, audit and the first-run wizard.
  g.admin.Get("/users", h(handleUsersPage));
  g.admin.Post("/users", h(handleUserCreate));
  g.admin.Post("/users/{id}/role", h(handleUserSetRole));
  g.admin.Post("/users/{id}/delete", h(handleUserDelete));
  g.admin.Get("/audit", h(handleAuditPage));
  g.admin.Get("/setup", h(handleSetupPage));
  g.admin.Post("/setup/complete", h(handleSetupComplete));
  g.admin.Post("/setup/reopen", h(handleSetupReopen));
}

}  // namespace dodive::api
