/*
 * Builds the web application object, runs its background tasks and winds them down, and answers
 * the health probe and the static files. Background work goes through one register of running task
 * names: a task is entered before its thread starts and removed when it has ended, and shutdown
 * waits for the register to empty. One such task rechecks the sessions behind open live streams
 * and is started at build time or, failing that, by the first stream. Stop signals must fire
 * before anyone waits, since tasks end only after seeing them.
 */
#include "api/server.h"
#include "api/system/system.h"
#include "textfmt/textfmt.h"
#include "update/release.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/apply.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/templates.h"
#include "auth/auth.h"
#include "http/listener.h"
#include "log/log.h"
#include "store/db.h"
#include "store/users.h"
#include "webauthn/webauthn.h"

namespace dodive::api {

// The order matters: the hop secret is derived from the CSRF store, and the stream watch starts
// last because its thread uses the finished object.
std::unique_ptr<Server> Server::New(Options o) {
  std::unique_ptr<Server> s(new Server());
  // Every page set must parse; there is no degraded mode.
  if (auto st = parseTemplates(); !st) {
    log::Line("FATAL: parse templates: " + st.error().message);
    std::exit(1);
  }
  setAssetVersion(o.commit);
  s->staticFiles = EmbeddedStaticFiles();
  s->statusCaches = NewStatusCaches();
  if (o.db) {
    // The key file sits beside the database: "/data/app.db" gives "/data/csrf.key", and a bare
    // "app.db" gives "./csrf.key".
    std::string dir = std::filesystem::path(o.db->Path).parent_path().string();
    if (dir.empty()) dir = ".";
    s->csrf = newCSRFStore((std::filesystem::path(dir) / "csrf.key").string());
  } else {
    // Without a store (tests of the web core alone) the key lives for this run only.
    auto tok = auth::GenerateToken();
    s->csrf = std::make_unique<csrfStore>(csrfStore::WithKey(tok ? *tok : std::string(32, 'k')));
  }
  s->adminHopSecret = s->csrf->derive("haproxy-hop");
  s->limiter = std::make_shared<loginLimiter>(o.db);
  // The task keeps the limiter alive until it has seen the stop signal.
  safe::GoSupervised("login-limiter-gc", [lim = s->limiter] { lim->cleanup(); });
  s->waChallenges =
      webauthn::ChallengeStore::NewEvery(std::chrono::seconds(60), std::chrono::minutes(5));
  // Has to be set before the stream watch starts, whose thread reads it without a lock.
  s->db = o.db;
  s->build = BuildInfo{o.version, o.commit, o.sourceDir, o.allowSelfUpdate};
  s->trustedProxies = std::move(o.trustedProxies);
  // Without a thread for the watch now, the first stream tries again.
  (void)s->startStreamWatch();
  return s;
}

// May be called repeatedly: the mutex and the flag allow one watch task at most. The flag is set
// only after the thread exists, so a failed start can be tried again.
bool Server::startStreamWatch() {
  std::lock_guard l(streamWatchMu_);
  if (streamWatch_) return true;
  Server* sp = this;
  auto st = SpawnTask("ws-session-watch", [sp] {
    while (!sp->stopCh.Fired()) {
      sp->streams.WaitKick(LiveStreams::kCheckEvery);
      // Checked again after the wait so that a shutdown does not begin another sweep.
      if (sp->stopCh.Fired()) break;
      // With no stream open, the store is left alone.
      if (sp->db && sp->streams.Count() > 0) {
        sp->streams.Sweep([sp](const std::string& token, bool adminOnly) {
          return sp->StreamAllowed(token, adminOnly);
        });
      }
    }
  });
  if (!st) {
    log::Warn("ws-session-watch: {}", st.error().message);
    return false;
  }
  streamWatch_ = true;
  return true;
}

// Tasks hold a plain pointer to this object, so they must end before its members go. The gate is
// cleared only by a server that has a manager set.
Server::~Server() {
  Stop();
  if (haproxy) installBundleGate(nullptr);
}

void Server::SetHAProxy(HAProxyControl* h) {
  haproxy = h;
  installBundleGate(h);
}

// Waits without a limit, so a task that ignores stopCh blocks it. It must not be called from
// inside a task, whose own entry would keep the register from emptying.
void Server::Stop() {
  RequestStop();
  std::unique_lock l(tasksMu);
  tasksDone.wait(l, [this] { return tasksRunning.empty(); });
}

// Can be called again, as Stop does after an earlier RequestStop. The limiter has its own signal
// because its cleanup runs outside SpawnTask, and so is not waited for.
void Server::RequestStop() {
  if (limiter) limiter->stop.Fire();
  std::call_once(stopOnce, [this] { stopCh.Fire(); });
  // Comes after stopCh has fired, so a watch woken by it finds the signal set.
  streams.Kick();
  if (updateStatus) updateStatus->Stop();
}

bool Server::WaitTasks(std::chrono::milliseconds limit) {
  std::unique_lock l(tasksMu);
  if (tasksDone.wait_for(l, limit, [this] { return tasksRunning.empty(); })) return true;
  std::string names;
  for (const auto& n : tasksRunning) names += "task " + n + " still running\n";
  // Released before the slow logging, because ending tasks need this lock to remove their entry.
  l.unlock();
  log::Warn("shutdown: background workers did not drain within {}\n{}{}",
            textfmt::FormatDuration(limit), names, safe::StackDump());
  return false;
}

Status Server::SpawnTask(std::string name, std::function<void()> fn) {
  std::multiset<std::string>::iterator entry;
  {
    std::lock_guard l(tasksMu);
    // Entered before the thread exists, so a Stop in between cannot find the register empty. The
    // iterator stays valid while other tasks come and go, and erasing by it removes just this
    // entry when two tasks share a name.
    entry = tasksRunning.insert(name);
  }
  std::string label = name;
  auto started = safe::Spawn(std::move(name),
                             [this, entry, label = std::move(label), fn = std::move(fn)]() mutable {
                               safe::Recover(label, fn);
                               // What the task holds (a WebSocket of the server's I/O context, say)
                               // goes before Stop may return and the server be destroyed.
                               fn = nullptr;
                               // Notifying under the lock keeps a waiting Stop from returning, and
                               // the condition variable from being destroyed, before notify_all is
                               // done.
                               std::lock_guard l(tasksMu);
                               tasksRunning.erase(entry);
                               tasksDone.notify_all();
                             });
  // Without a thread nobody else removes the entry, and Stop would wait forever.
  if (!started) {
    std::lock_guard l(tasksMu);
    tasksRunning.erase(entry);
    tasksDone.notify_all();
    return started;
  }
  return Ok();
}

void Server::TrackStream(const std::string& token, const std::shared_ptr<WebSocket>& ws,
                         bool adminOnly) {
  // A stream nobody would close at the end of its session is not kept open.
  if (!startStreamWatch()) {
    ws->Close();
    return;
  }
  // The id exists only once the stream is added, so the close callback that removes it is attached
  // second.
  uint64_t id = streams.Add(token, adminOnly, ws);
  ws->OnClose([this, id] { streams.Remove(id); });
}

bool Server::StreamAllowed(const std::string& token, bool adminOnly) {
  if (!db || token.empty()) return false;
  auto v = sessions.Validate(*db, token);
  // An error here means the store could not be read and keeps the stream; a successful read
  // without session or user, tested next, ends it.
  if (!v) return true;
  if (!v->session || !v->user) return false;
  if (!auth::FullySignedIn(*v->session, *v->user)) return false;
  // A user turned viewer loses the administrators' streams but keeps the others.
  return !(adminOnly && v->user->IsViewer());
}

void Server::StartUpdatePoller(std::chrono::milliseconds interval) {
  // A second call changes nothing, not even the interval.
  if (updateStatus) return;
  updateStatus = std::make_shared<update::StatusBoard>(build.Version, build.Commit);
  updateStatus->StartPoller(interval);
}

void Server::SetAdminBackend(std::string host, std::string_view listenAddr, bool ssl) {
  adminBackendHost = std::move(host);
  adminBackendSSL = ssl;
  // Set first, so each way out below without a usable port leaves the default.
  adminBackendPort = 8443;
  std::string port = PortOf(listenAddr);
  if (port.empty()) {
    // An address without a port ("8080" alone is no host:port either).
    return;
  }
  try {
    size_t used = 0;
    int p = std::stoi(port, &used);
    // stoi stops at the first non-digit: "443x" yields 443 with 3 of 4 characters used and is
    // refused. Text without a number, or one too large for int, throws and also keeps 8443.
    if (used == port.size() && p >= 1) adminBackendPort = p;
  } catch (const std::exception&) {
  }
}

void Server::SetSessionCookie(Response& w, const Request& r, std::string_view token) const {
  // Added, not set, so other cookies of the same response survive.
  w.headers.Add("Set-Cookie", auth::SessionCookie(token, isSecure(r)));
}

void Server::ClearSessionCookie(Response& w, const Request& r) const {
  w.headers.Add("Set-Cookie", auth::ClearedSessionCookie(isSecure(r)));
}

void Server::handleHealthz(Request& r, Response& w) {
  // The ordered type writes the keys as inserted: commit, status, version. A caller without
  // metrics access gets {"status":"ok"} alone.
  nlohmann::ordered_json j;
  bool full = metricsAllowed(r);
  if (full) j["commit"] = build.Commit;
  j["status"] = "ok";
  if (full) j["version"] = build.Version;
  w.Send(200, "application/json; charset=utf-8", j.dump() + "\n");
}

std::string_view ContentTypeByExtension(std::string_view path) {
  // The last dot counts: "app.min.js" is looked up as ".js". The returned views point at string
  // literals and stay valid.
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = textfmt::AsciiLower(path.substr(dot));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".html", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "";
}

void Server::handleStatic(Request& r, Response& w) {
  std::string rel = r.Param("*");
  const StaticFile* f = nullptr;
  // No path may leave the static tree.
  if (staticFiles && rel.find("..") == std::string::npos) f = staticFiles(rel);
  if (!f) {
    w.Error(404, "404 page not found");
    return;
  }
  // Any non-empty `v` gives a year of caching (31536000 s = 365 days), without it one hour. The
  // value is not compared, so a changed file needs a new `v` in its link.
  w.headers.Set("Cache-Control", r.Query().Get("v").empty()
                                     ? "public, max-age=3600"
                                     : "public, max-age=31536000, immutable");
  // The file's own type wins, then the extension, then the generic binary type.
  std::string_view ct = f->contentType.empty() ? ContentTypeByExtension(rel) : f->contentType;
  if (ct.empty()) ct = "application/octet-stream";
  if (r.method == "HEAD") {
    w.headers.Set("Content-Type", ct);
    w.WriteHeader(200);
    w.body.assign(f->data);
    return;
  }
  w.Send(200, ct, f->data);
}

}  // namespace dodive::api
