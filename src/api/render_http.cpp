/*
 * Connects the render operations to a live request: it collects the nonce, the masked token, the
 * role and the design default, lets the render build the answer and sends it. Beside that it holds
 * the writers for JSON and downloads, and two objects built once per process, the table of
 * embedded static files and the log ring.
 */
#include <unordered_map>

#include "api/middleware.h"
#include "api/nav.h"
#include "api/pages.h"
#include "store/settings.h"
#include "store/users.h"
#include "webassets/assets.h"

namespace dodive::api {

namespace {

// A set location decides that the answer is a redirect; body and content type are then ignored.
void Send(Response& w, const Answer& a) {
  if (!a.location.empty()) {
    w.Redirect(a.status, a.location);
    return;
  }
  w.Send(a.status, a.contentType, a.body);
}

}  // namespace

void render(Server& s, Request& r, Response& w, std::string_view page, PageData data) {
  RenderContext ctx;
  ctx.nonce = nonceFromCtx(r);
  // Masked anew for every answer (see csrfStore).
  if (auto sess = sessionFromCtx(r); sess && s.csrf) ctx.csrfToken = s.csrf->maskedFor(sess->Token);
  ctx.onboardingDone = s.onboardingDone.load();
  if (auto u = userFromCtx(r)) ctx.admin = u->IsAdmin();
  // Runs inside renderSignedIn below, so holding the server by reference is fine. Without a
  // database, or when the setting cannot be read, the result is an empty text and the page is
  // still rendered.
  ctx.designDefault = [&s]() -> std::string {
    if (!s.db) return "";
    auto v = s.designDefault.Get([&s]() -> std::optional<std::string> {
      auto r = store::GetUIDesignDefault(*s.db);
      if (!r) return std::nullopt;
      return std::move(*r);
    });
    return v ? *v : "";
  };
  Send(w, renderSignedIn(ctx, page, std::move(data)));
}

void renderPage(Request& r, Response& w, std::string_view page, PageData data) {
  Send(w, renderInLayout(nonceFromCtx(r), page, std::move(data)));
}

void renderStandalone(Request& r, Response& w, std::string_view page, PageData data) {
  Send(w, renderAlone(nonceFromCtx(r), page, std::move(data)));
}

// fileName goes into the quoted header value as it is, so callers must pass a name without quotes,
// backslashes or line breaks.
void serveAttachment(Response& w, std::string_view fileName, std::string_view contentType,
                     std::string_view data) {
  w.headers.Set("Cache-Control", "no-store, private");
  w.headers.Set("Pragma", "no-cache");
  w.headers.Set("Content-Type", contentType);
  w.headers.Set("Content-Disposition", "attachment; filename=\"" + std::string(fileName) + "\"");
  w.headers.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.Write(data);
}

void writeJSON(Response& w, const nlohmann::json& v) {
  w.headers.Set("Content-Type", "application/json");
  w.Write(jsonBody(v));
}

// nlohmann::json sorts its keys; this overload is for answers whose keys must keep the order in
// which they were inserted.
void writeOrderedJSON(Response& w, const nlohmann::ordered_json& v) {
  w.headers.Set("Content-Type", "application/json");
  w.Write(OrderedScriptJSONLenient(v) + "\n");
}

// Sets no status: the caller of the endpoint recognises a failure by the "error" key in the body.
void jsonErr(Response& w, std::string_view message) {
  w.headers.Set("Content-Type", "application/json");
  w.Write(jsonErrBody(message));
}

nlohmann::json UserData(const store::User& u) {
  return {{"ID", u.ID},
          {"Username", u.Username},
          {"Email", u.Email},
          {"Role", u.IsAdmin() ? "admin" : u.Role},
          {"IsAdmin", u.IsAdmin()},
          {"IsViewer", u.IsViewer()},
          {"TOTPEnabled", u.TOTPEnabled}};
}

StaticLookup EmbeddedStaticFiles() {
  // Built once: every embedded file below static/, by its path under /static/.
  static const auto* files = [] {
    // Deliberately not freed, so the pointers that the lookup hands out stay valid until the
    // process ends. The map is not changed after this, so lookups from several threads need no
    // lock.
    auto* m = new std::unordered_map<std::string, StaticFile>();
    for (const auto& f : webassets::All()) {
      if (!f.path.starts_with("static/")) continue;
      // Drops the seven characters of "static/": "static/css/a.css" is found as "css/a.css".
      std::string rel(f.path.substr(7));
      std::string_view ct = rel.ends_with(".webmanifest") ? "application/manifest+json" : "";
      (*m)[rel] = StaticFile{f.data, ct};
    }
    return m;
  }();
  return [](std::string_view path) -> const StaticFile* {
    auto it = files->find(std::string(path));
    return it == files->end() ? nullptr : &it->second;
  };
}

std::shared_ptr<DebugRing> LogWriter() {
  // A function-local static is initialised once even when several threads call at the same time,
  // so the log is connected to one ring and not fed twice.
  static std::shared_ptr<DebugRing> ring = [] {
    auto r = std::make_shared<DebugRing>();
    FeedLogInto(r);
    return r;
  }();
  return ring;
}

}  // namespace dodive::api
