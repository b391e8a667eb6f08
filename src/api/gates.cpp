// The session gates, the CSRF check and the audit wrapper of the signed-in group.
#include "api/middleware.h"
#include "api/server.h"
#include "auth/auth.h"
#include "log/log.h"
#include "store/users.h"

namespace dodive::api {

namespace {

bool ReadMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS";
}

std::string SessionToken(const Request& r) {
  auto c = r.Cookie(auth::kSessionCookie);
  return c ? *c : std::string{};
}

}  // namespace

Middleware Server::requireGuest() {
  return [this](Handler next) -> Handler {
    return [this, next = std::move(next)](Request& r, Response& w) {
      std::string tok = SessionToken(r);
      if (!tok.empty() && db) {
        auto v = sessions.Validate(*db, tok);
        if (v && v->session && v->user && auth::FullySignedIn(*v->session, *v->user)) {
          w.Redirect(303, "/proxies");
          return;
        }
      }
      next(r, w);
    };
  };
}

Middleware Server::requireAuth() {
  return [this](Handler next) -> Handler {
    return [this, next = std::move(next)](Request& r, Response& w) {
      std::string tok = SessionToken(r);
      if (tok.empty() || !db) {
        w.Redirect(303, "/login");
        return;
      }
      auto v = sessions.Validate(*db, tok);
      if (!v || !v->session || !v->user) {
        w.Redirect(303, "/login");
        return;
      }
      if (v->user->TOTPEnabled && !v->session->TwoFAVerified) {
        w.Redirect(303, "/login/2fa");
        return;
      }
      r.ctx.user = v->user;
      r.ctx.session = v->session;
      next(r, w);
    };
  };
}

namespace {

bool WriteMethod(std::string_view m) {
  return m == "POST" || m == "PUT" || m == "DELETE" || m == "PATCH";
}

// A token in the X-CSRF-Token header that is not the session's: refused before anything more
// of the body is read, and the connection closes after the answer.
bool RefuseWrongHeaderToken(const csrfStore& csrf, const Request& r, Response& w) {
  std::string header = r.headers.Get("X-CSRF-Token");
  if (header.empty() || csrf.valid(r.ctx.session->Token, header)) return false;
  w.closeConnection = true;
  w.Error(403, "Forbidden – CSRF token invalid");
  return true;
}

}  // namespace

Middleware Server::csrfHeaderCheck() {
  return [this](Handler next) -> Handler {
    return [this, next = std::move(next)](Request& r, Response& w) {
      if (!WriteMethod(r.method) || !r.ctx.session) return next(r, w);
      if (RefuseWrongHeaderToken(*csrf, r, w)) return;
      next(r, w);
    };
  };
}

Middleware Server::csrfProtect() {
  return [this](Handler next) -> Handler {
    return [this, next = std::move(next)](Request& r, Response& w) {
      if (!WriteMethod(r.method)) return next(r, w);
      if (!r.ctx.session) {
        w.Error(403, "Forbidden");
        return;
      }
      // The header's token is judged before the body is read for the field.
      if (RefuseWrongHeaderToken(*csrf, r, w)) return;
      // A body still to come is read within its user's share of the workers and the room of
      // its user's role, while the workers kept free for everything else stay free; both are
      // given back once the request has been handled.
      struct Share {
        Server* s = nullptr;
        int64_t user = 0;
        int* room = nullptr;
        ~Share() {
          if (!s) return;
          std::lock_guard l(s->bodyReadsMu_);
          --*room;
          auto it = s->bodyReads_.find(user);
          if (it != s->bodyReads_.end() && --it->second <= 0) s->bodyReads_.erase(it);
        }
      } share;
      if (r.body.Pending()) {
        const int64_t user = r.ctx.user ? r.ctx.user->ID : 0;
        const bool admin = store::IsAdmin(r.ctx.user.get());
        std::lock_guard l(bodyReadsMu_);
        int& room = admin ? bodyReadsAdmins_ : bodyReadsOthers_;
        const int roomSize = admin ? kBodyReadsAdmins : kBodyReadsOthers;
        int& n = bodyReads_[user];
        const char* refusal = n >= kBodyReadsPerUser ? kBodyReadsText
                              : room >= roomSize     ? kBodyReadsBusyText
                                                     : nullptr;
        if (refusal) {
          if (n == 0) bodyReads_.erase(user);
          w.closeConnection = true;
          w.Error(429, refusal);
          return;
        }
        ++n;
        ++room;
        share.s = this;
        share.user = user;
        share.room = &room;
      }
      // The token comes from the body's form field, else the header; never from the query,
      // where it would end up in logs and Referer headers.
      std::string presented = r.PostFormValue("csrf_token");
      if (presented.empty()) presented = r.headers.Get("X-CSRF-Token");
      // A body over the limit never got as far as its token field: say what happened.
      if (presented.empty() && bodyTooLarge(r)) {
        w.closeConnection = true;
        w.Error(413, kBodyTooLargeText);
        return;
      }
      if (!csrf->valid(r.ctx.session->Token, presented)) {
        w.Error(403, "Forbidden – CSRF token invalid");
        return;
      }
      next(r, w);
    };
  };
}

Middleware Server::auditMiddleware() {
  return [this](Handler next) -> Handler {
    return [this, next = std::move(next)](Request& r, Response& w) {
      if (ReadMethod(r.method)) return next(r, w);
      if (r.path == "/login" || r.path == "/login/2fa" || r.path == "/logout") return next(r, w);
      auto info = std::make_shared<AuditInfo>();
      r.ctx.audit = info;
      // The recorder: the status the handler wrote, 200 when it wrote none.
      next(r, w);
      int status = w.status == 0 ? 200 : w.status;
      if ((status >= 400 || info->refused) && info->detail.empty()) return;
      std::string detail = info->detail;
      if (status >= 400) {
        detail += fmt::format(
            " — die Anfrage endete mit HTTP {}, der Vorgang ist möglicherweise unvollständig",
            status);
      }
      store::ActivityLog row;
      if (r.ctx.user) {
        row.UserID = r.ctx.user->ID;
        row.Username = r.ctx.user->Username;
      }
      row.IP = clientIP(r);
      std::string path = r.mountPrefix + r.path;
      row.Action = r.method + " " + path;
      row.Target = path;
      row.Detail = std::move(detail);
      row.Changes = encodeChanges(info->changes);
      if (!db) return;
      auto st = store::InsertActivity(*db, row);
      if (!st) log::Warn("write audit log entry: {}", st.error().message);
    };
  };
}

}  // namespace dodive::api
