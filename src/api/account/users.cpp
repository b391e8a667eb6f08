// User management and the audit page (administrator subgroup).
#include <charconv>

#include "api/account/account.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "auth/auth.h"
#include "log/log.h"
#include "store/users.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

// The whole text must be a number: "12" gives 12, while "12x", an empty text and a value too large
// for 64 bits give 0. Callers do not test for 0 but go on with it as an ID.
int64_t IDParam(const Request& r) {
  std::string v = r.Param("id");
  int64_t id = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return id;
}

std::string UserSuccessText(std::string_view code) {
  if (code == "created") return "User angelegt.";
  if (code == "role_changed") return "Rolle geändert.";
  if (code == "deleted") return "User gelöscht.";
  return "";
}

// An unlisted code, such as "hash", "server" or "role_update", is shown as it is.
std::string UserErrorText(std::string_view code) {
  if (code == "invalid") return "Bitte alle Felder ausfüllen und gültige Rolle wählen.";
  if (code == "weak_password") return "Passwort muss mindestens 8 Zeichen lang sein.";
  if (code == "create_failed")
    return "Anlegen fehlgeschlagen — Username/E-Mail vermutlich schon vergeben.";
  if (code == "disk_full") return kDiskFullText;
  if (code == "not_found") return "User nicht gefunden — vielleicht schon gelöscht.";
  if (code == "cannot_demote_self") return "Du kannst deine eigene Rolle nicht zu Viewer ändern.";
  if (code == "cannot_delete_self") return "Du kannst dich nicht selbst löschen.";
  if (code == "last_admin")
    return "Das ist der letzte Admin — kann nicht gelöscht / degradiert werden.";
  return std::string(code);
}

// Returns void so that handlers can leave with "return Back(...)". The code goes into the URL
// without escaping, so pass plain words such as "invalid", which gives "/users?error=invalid".
void Back(Response& w, std::string_view kind, std::string_view code) {
  w.Redirect(303, "/users?" + std::string(kind) + "=" + std::string(code));
}

// The administrator count; a read failure counts as 0 so that no last administrator is lost.
int64_t Admins(Server& s) {
  // Callers refuse at <= 1, so 0 blocks the change just as a single administrator does.
  auto n = store::CountAdmins(*s.db);
  return n ? *n : 0;
}

}  // namespace

// Works without a signed-in user in the context: no row is then marked as the own one and the
// template gets null. A failed read of the users gives an empty table.
void handleUsersPage(Server& s, Request& r, Response& w) {
  auto me = userFromCtx(r);
  auto rows = nlohmann::json::array();
  if (auto users = store::ListUsers(*s.db)) {
    for (const auto& u : *users) {
      // A role other than administrator is shown as "viewer", whatever text is stored.
      bool admin = u.IsAdmin();
      // The role the button would set, the opposite of the present one. The question in
      // RoleConfirm below must name this role too.
      std::string next = admin ? "viewer" : "admin";
      rows.push_back(
          {{"ID", u.ID},
           {"Username", u.Username},
           {"Email", u.Email},
           {"Role", admin ? "admin" : "viewer"},
           {"IsAdminRole", admin},
           {"TOTPEnabled", u.TOTPEnabled},
           {"Created", tmpl::formatDateTime(u.CreatedAt)},
           {"CreatedSort", textfmt::FormatRFC3339(u.CreatedAt)},
           {"IsSelf", me && me->ID == u.ID},
           {"NextRole", next},
           {"RoleConfirm", admin ? "Rolle auf VIEWER setzen?" : "Rolle auf ADMIN setzen?"}});
    }
  }
  std::string success = r.Query().Get("success");
  std::string error = r.Query().Get("error");
  render(s, r, w, "users.html",
         {{"NavPage", "users"},
          {"Title", "Users – " + s.appName},
          {"User", me ? UserData(*me) : nlohmann::json(nullptr)},
          {"Users", std::move(rows)},
          {"Success", success},
          {"Error", error},
          {"SuccessText", UserSuccessText(success)},
          {"ErrorText", error.empty() ? "" : UserErrorText(error)}});
}

void handleUserCreate(Server& s, Request& r, Response& w) {
  // Name and address are trimmed, the password is not, since spaces at its ends may belong to it.
  std::string username(textfmt::Trim(r.FormValue("username"), " \t\r\n"));
  std::string email(textfmt::Trim(r.FormValue("email"), " \t\r\n"));
  std::string password = r.FormValue("password");
  std::string role = r.FormValue("role");
  // The role is stored as it was sent, so only the two known values may pass.
  if (username.empty() || password.empty() || (role != "admin" && role != "viewer")) {
    return Back(w, "error", "invalid");
  }
  if (password.size() < 8) return Back(w, "error", "weak_password");
  // "anna" without an address becomes "anna@localhost".
  if (email.empty()) email = username + "@localhost";
  auto hash = auth::HashPassword(password);
  if (!hash) return Back(w, "error", "hash");
  store::User u;
  u.Username = username;
  u.Email = email;
  u.PasswordHash = *hash;
  u.Role = role;
  // A full disk is told apart because the text of "create_failed" blames a name or address already
  // taken.
  if (auto st = store::CreateUser(*s.db, u); !st)
    return Back(w, "error", st.error().Is(kErrDiskFull) ? "disk_full" : "create_failed");
  auditDetail(r, "Nutzer {} (Rolle {}) angelegt", textfmt::Quote(username), role);
  Back(w, "success", "created");
}

// Refusals run from cheap to costly: the role's spelling, the own account, then the last
// administrator, which needs the database.
void handleUserSetRole(Server& s, Request& r, Response& w) {
  auto me = userFromCtx(r);
  int64_t id = IDParam(r);
  std::string role = r.FormValue("role");
  if (role != "admin" && role != "viewer") return Back(w, "error", "invalid");
  // Setting the own role to "admin" is let through, as it takes nothing away.
  if (me && me->ID == id && role == "viewer") return Back(w, "error", "cannot_demote_self");
  // Read before the update, because the check below needs the old role. The audit entry takes its
  // name from here as well.
  auto target = store::GetUserByID(*s.db, id);
  if (role == "viewer") {
    // Counted for a demotion only, as a promotion cannot lower the number. With one administrator
    // 1 <= 1 refuses; with two the demotion goes on.
    int64_t admins = Admins(s);
    if (target && *target && (*target)->IsAdmin() && admins <= 1)
      return Back(w, "error", "last_admin");
  }
  // An account that is not there cannot have taken the role: "Rolle geändert." would say what
  // did not happen (a delete of a missing account, by contrast, leaves it gone as asked).
  if (auto st = store::UpdateUserRole(*s.db, id, role); !st)
    return Back(w, "error",
                st.error().Is(kErrDiskFull)          ? "disk_full"
                : st.error().Is(store::kErrNotFound) ? "not_found"
                                                     : "role_update");
  if (target && *target) {
    auditDetail(r, "Rolle von {} auf {} gesetzt", textfmt::Quote((*target)->Username), role);
  }
  Back(w, "success", "role_changed");
}

// Order matters: the name and role are read first, since the row is gone after the delete, and the
// sessions end last.
void handleUserDelete(Server& s, Request& r, Response& w) {
  auto me = userFromCtx(r);
  int64_t id = IDParam(r);
  if (me && me->ID == id) return Back(w, "error", "cannot_delete_self");
  auto target = store::GetUserByID(*s.db, id);
  bool exists = target && *target;
  // The && chain counts the administrators only when an existing administrator is to go.
  if (exists && (*target)->IsAdmin() && Admins(s) <= 1) return Back(w, "error", "last_admin");
  // An account that is not there is gone as asked.
  if (auto st = store::DeleteUser(*s.db, id); !st && !st.error().Is(store::kErrNotFound))
    return Back(w, "error", st.error().Is(kErrDiskFull) ? "disk_full" : "server");
  if (exists) auditDetail(r, "Nutzer {} gelöscht", textfmt::Quote((*target)->Username));
  // The empty token spares no session. This also runs for an account that was already missing,
  // which clears up sessions left under its ID. A failure is only logged, as the account itself is
  // gone by now.
  auto st = store::DeleteUserSessionsExcept(*s.db, id, "");
  if (!st) log::Warn("revoke sessions of deleted user {}: {}", id, st.error().message);
  Back(w, "success", "deleted");
}

void handleAuditPage(Server& s, Request& r, Response& w) {
  // Used for the query and handed to the page, so the number shown there matches the number asked
  // for.
  constexpr int kLimit = 200;
  auto me = userFromCtx(r);
  auto entries = nlohmann::json::array();
  if (auto rows = store::ListActivity(*s.db, kLimit)) {
    for (const auto& a : *rows) {
      // Changes that are no JSON list count as none.
      std::string changes;
      if (!a.Changes.empty()) {
        // With exceptions turned off, broken text gives a discarded value instead of throwing, so
        // one bad entry does not cost the whole page. What is shown is written from the parsed
        // value, not from the stored text.
        auto j = nlohmann::json::parse(a.Changes, nullptr, false);
        if (!j.is_discarded() && j.is_array()) changes = ScriptJSONLenient(j);
      }
      entries.push_back({{"Time", tmpl::formatDateTime(a.CreatedAt)},
                         {"TimeSort", textfmt::FormatRFC3339(a.CreatedAt)},
                         {"User", a.Username},
                         {"IP", a.IP},
                         {"Action", a.Action},
                         {"Target", a.Target},
                         {"Detail", a.Detail},
                         {"Changes", changes},
                         {"Kind", auditKind(a.Action)}});
    }
  }
  render(s, r, w, "audit.html",
         {{"NavPage", "audit"},
          {"Title", "Audit log – " + s.appName},
          {"User", me ? UserData(*me) : nlohmann::json(nullptr)},
          {"Entries", std::move(entries)},
          {"Limit", kLimit}});
}

}  // namespace dodive::api
