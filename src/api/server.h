// The web application object: holds the long-lived services the HTTP handlers need and the
// web core's own state (CSRF key, login limiter, flags), and builds the request router.
//
// Every HTTP handler of the system is a member operation of Server. The start-up builds the
// object once with New, attaches the optional services through the setters, calls Handler
// once, serves it, and calls Stop at shutdown. Server has no lock: references are attached
// before Handler runs and only read afterwards; the flags are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/csrf.h"
#include "api/limiter.h"
#include "api/session_cache.h"
#include "api/streams.h"
#include "api/web.h"
#include "geoip/refresh_status.h"
#include "http/ipnet.h"
#include "safe/safe.h"

namespace dodive::store {
class DB;
}
namespace dodive::monitor {
class BanManager;
}
namespace dodive::acme {
class Manager;
}
namespace dodive::crowdsec {
class Client;
}
namespace dodive::geoip {
class DB;
}
namespace dodive::blocklist {
class DB;
}
namespace dodive::webauthn {
class ChallengeStore;
}
namespace dodive::monitor {
class SnapshotSource;
class Hub;
class BanManager;
class ConnTracker;
class LatencyTracker;
class RateTracker;
class DeviceSeenTracker;
class ErrorTracker;
class HandshakeTracker;
class GeoTracker;
class BlocklistTracker;
class LogHub;
}  // namespace dodive::monitor
namespace dodive::health {
class Engine;
}
namespace dodive::alert {
class Evaluator;
}
namespace dodive::certexport {
class Service;
}
namespace dodive::update {
class StatusBoard;
}
namespace dodive::directory {
class Syncer;
}

namespace dodive::api {

struct AdminBackend;

class HAProxyControl;
struct StatusCaches;

struct BuildInfo {
  std::string Version;
  std::string Commit;
  std::string SourceDir;
  bool AllowSelfUpdate = false;
};

// One embedded static file (style sheets, scripts, fonts, icons, the manifest).
struct StaticFile {
  std::string_view data;
  std::string_view contentType;  // empty: taken from the file extension
};
// Looks a path below /static/ up ("css/app.css"); nullptr when there is no such file.
using StaticLookup = std::function<const StaticFile*(std::string_view path)>;

// The route groups of the web surface, each with its gates (built by Server::BuildHandler).
// Every topic adds its routes through one register...Routes(Server&, const RouteGroups&).
struct RouteGroups {
  Router& open;      // no gate: health probe, metrics, static files
  Router& guest;     // the sign-in pages (requireGuest)
  Router& signedIn;  // session, CSRF, the viewer write-block, audit
  Router& admin;     // administrators only, inside signedIn
};

class Server;

// The page handlers' adapter for register...Routes: `auto h = bindHandlers(s);` then
// g.signedIn.Get("/x", h(handleX)) routes to handleX(s, request, response).
inline auto bindHandlers(Server& s) {
  return [&s](void (*fn)(Server&, Request&, Response&)) {
    return [&s, fn](Request& r, Response& w) { fn(s, r, w); };
  };
}

class Server {
 public:
  struct Options {
    store::DB* db = nullptr;
    std::vector<IPNet> trustedProxies;
    std::string version;
    std::string commit;
    std::string sourceDir;
    bool allowSelfUpdate = false;
  };
  // Builds the object: the CSRF key from "csrf.key" beside the database file, the login
  // limiter with its supervised cleanup task "login-limiter-gc", the passkey challenge store
  // (5 minutes maximum age, swept every 60 seconds). No route exists until
  // Handler is called.
  static std::unique_ptr<Server> New(Options o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the limiter's stop signal, then stopCh (once), then waits until every task started
  // with SpawnTask has ended.
  void Stop();
  // The shutdown's two halves: RequestStop fires the stop signals and returns at once;
  // WaitTasks waits up to `limit` for the tasks started with SpawnTask. Past the limit it logs
  // "WARN: shutdown: background workers did not drain within <limit>" with the name of every
  // task still running and returns false (the object must then outlive those tasks).
  void RequestStop();
  bool WaitTasks(std::chrono::milliseconds limit);
  // Starts fn as background work of this object (a download, an issue, a stream writer): it
  // may use the object, its store and trackers until it returns, so Stop and the destructor
  // wait for it. Such work watches stopCh and ends soon after it fires. When the system cannot
  // make its thread, nothing runs and the error (kErrNoThread, kNoThreadText) is returned.
  [[nodiscard]] Status SpawnTask(std::string name, std::function<void()> fn);
  // Builds the request router with the whole web surface. Called once, after the setters.
  Handler BuildHandler();
  // The judgement of a request before its body is read (ListenerOptions::beforeBody): the
  // early gates of the route BuildHandler gives it; empty before BuildHandler ran.
  const Handler& BeforeBodyHandler() const { return beforeBody_; }
  // Every route that BuildHandler registered, with its group ("public", "sign-in",
  // "signed-in", "admin"); empty before it ran.
  const std::vector<Router::RouteInfo>& Routes() const { return routes_; }

  // ---- setters used by the start-up ----
  void SetMetricsToken(std::string token) { metricsToken = std::move(token); }
  // Port: the port of the listen address (8443 when it has none or it is not a number >= 1).
  void SetAdminBackend(std::string host, std::string_view listenAddr, bool ssl);
  // Where HAProxy reaches the interface for the administration domain, with the hop secret.
  AdminBackend adminBackend() const;
  void SetTLSCertPath(std::string p) { tlsCertPath = std::move(p); }
  void SetStaticFiles(StaticLookup fn) { staticFiles = std::move(fn); }
  // The HAProxy manager behind the apply, the diff and the proxy pages; owned by the caller,
  // may stay unset (the apply then reports that no manager is available).
  // Every certificate bundle the process writes is checked by it first (installBundleGate).
  void SetHAProxy(HAProxyControl* h);
  // The ACME manager of the certificate pages; owned by the caller, may stay unset.
  void SetACME(acme::Manager* m) { acme = m; }
  // The metrics collector (newest snapshot) and the hub of /ws/monitoring; owned by the
  // caller, may stay unset (the pages then show no live figures).
  void SetMonitoring(monitor::SnapshotSource* col, monitor::Hub* hub) {
    collector = col;
    metricsHub = hub;
  }
  void SetBanManager(monitor::BanManager* b) { banManager = b; }
  // The CrowdSec decision client; owned by the caller, may stay unset.
  void SetCrowdSec(crowdsec::Client* c) { crowdsecClient = c; }
  // The country network database and the blocklist feeds of the geo and blocklist pages; owned
  // by the caller, may stay unset (the pages then show no data and refuse a refresh).
  void SetGeoIP(geoip::DB* g) { geo = g; }
  void SetBlocklist(blocklist::DB* b) { blocklists = b; }
  // The alert evaluator behind the test alert; owned by the caller, may stay unset.
  void SetAlertEvaluator(alert::Evaluator* e) { alerts = e; }
  void SetConnTracker(monitor::ConnTracker* t) { connTracker = t; }
  void SetLatencyTracker(monitor::LatencyTracker* t) { latencyTracker = t; }
  void SetErrorTracker(monitor::ErrorTracker* t) { errorTracker = t; }
  void SetHandshakeTracker(monitor::HandshakeTracker* t) { handshakeTracker = t; }
  void SetRateTracker(monitor::RateTracker* t) { rateTracker = t; }
  void SetDeviceSeenTracker(monitor::DeviceSeenTracker* t) { deviceSeen = t; }
  void SetGeoTracker(monitor::GeoTracker* t) { geoTracker = t; }
  void SetBlocklistTracker(monitor::BlocklistTracker* t) { blocklistTracker = t; }
  // The hub of /ws/logs (its first client starts the tailer, the last one stops it).
  void SetLogHub(monitor::LogHub* h) { logHub = h; }
  void SetHealthEngine(health::Engine* e) { healthEngine = e; }
  // The certificate-export service; unset when its store could not be opened (the page then
  // says so and the API is not mounted).
  void SetCertExport(std::shared_ptr<certexport::Service> svc) { certexportSvc = std::move(svc); }

  // Starts the update poller: the release source is asked at once and after every interval;
  // /api/update/status reads the newest answer.
  void StartUpdatePoller(std::chrono::milliseconds interval);
  // The directory syncer behind the sync endpoints; owned by the caller, may stay unset.
  void SetDirectorySyncer(directory::Syncer* d) { dirSync = d; }

  // The apply operation (apply.h) with this server's store, HAProxy and administration host.
  Status syncHAProxy();
  // The after-change callback of the directory syncer: the apply operation.
  Status ResyncHAProxy() { return syncHAProxy(); }

  // ---- request helpers (the trusted-proxy rule) ----
  bool isTrustedProxy(std::string_view addr) const;
  // The client address: the direct peer, or behind a trusted proxy the last X-Forwarded-For
  // entry that is no trusted proxy, else X-Real-IP. Only valid IP addresses are taken from
  // the headers.
  std::string clientIP(const Request& r) const;
  // The visitor behind the appliance's own HAProxy on the administration domain: when the
  // direct peer is loopback, the request carries the hop secret and the administration domain
  // is published, the right-most X-Forwarded-For entry, the one HAProxy appended (also when
  // loopback is a configured trusted proxy: what the client sent itself names nobody). Nothing
  // otherwise, or when that entry is no IP address.
  std::optional<std::string> adminDomainClient(const Request& r) const;
  // Whether the administration domain is published through HAProxy (the rule of the apply
  // operation), read as the session check reads: again after every commit, at least every
  // second.
  bool adminRouteActive() const;
  // Arrived over TLS, or from a trusted proxy whose first X-Forwarded-Proto is "https".
  bool isSecure(const Request& r) const;
  // Whether /metrics may answer and /healthz may show version and commit. Without a metrics
  // token only a client on this machine that is not HAProxy (fromHAProxy), or a trusted proxy's
  // own request, gets them.
  bool metricsAllowed(const Request& r) const;
  // Who holds the other end of the request's connection, among the HAProxy workers this
  // service drives (HAProxyControl::WorkerPids): kProgram for a connection such a worker made,
  // kUnseen when that cannot be told for a peer on this machine (where the workers cannot be
  // seen, a socket whose owner is none of the users they run as is not theirs: WorkerUsers).
  // Another HAProxy on the machine counts as any other local client. Asked of the kernel once
  // per connection; a request without a connection (built in the process) is nobody's.
  http::PeerHolder relayHolder(const Request& r) const;
  // Whether the request's connection may have been made by the service's HAProxy (relayHolder
  // kProgram or kUnseen). Such a connection never counts as a client on this machine,
  // whatever address it comes from.
  bool fromHAProxy(const Request& r) const;

  // Writes the session cookie (Secure on secure requests) / its expiring form.
  void SetSessionCookie(Response& w, const Request& r, std::string_view token) const;
  void ClearSessionCookie(Response& w, const Request& r) const;

  // ---- gates ----
  Middleware requireGuest();
  Middleware requireAuth();
  // The signed-in write gate, behind the role check: a token in the X-CSRF-Token header is
  // judged first, and a wrong one refused before the body is read; a body still to be read is
  // read only within its user's share and the room of its user's role (kBodyReadsPerUser,
  // kBodyReadsAdmins, kBodyReadsOthers), and its field "csrf_token" wins over a right header.
  Middleware csrfProtect();
  // csrfProtect's early form: refuses a wrong header token before the body is read.
  Middleware csrfHeaderCheck();
  Middleware auditMiddleware();

  // ---- live streams ----
  // Puts an opened stream under the watch of its session (the token of the request that
  // opened it): it is closed once the session ends or its user may no longer read it.
  void TrackStream(const std::string& token, const std::shared_ptr<WebSocket>& ws, bool adminOnly);
  // Whether the session of `token` may still read a stream (an administrator's when
  // `adminOnly`); a store that cannot be read keeps the stream until the next check.
  bool StreamAllowed(const std::string& token, bool adminOnly);

  // ---- handlers of the web core ----
  void handleHealthz(Request& r, Response& w);
  // The /static/* route.
  void handleStatic(Request& r, Response& w);

  // ---- fields ----
  store::DB* db = nullptr;
  std::chrono::seconds wsPongWait{60};
  std::chrono::seconds wsPingPeriod{54};
  std::string tlsCertPath;
  safe::StopSignal stopCh;
  std::once_flag stopOnce;
  std::mutex tasksMu;
  std::condition_variable tasksDone;
  std::multiset<std::string> tasksRunning;  // the names of the tasks still running
  std::unique_ptr<csrfStore> csrf;
  std::shared_ptr<loginLimiter> limiter;
  // The session check of the signed-in requests, kept between commits to the store.
  SessionCache sessions;
  // The open live streams by session, swept by the task "ws-session-watch".
  LiveStreams streams;
  // Starts that task unless it runs; false when no thread could be made for it.
  bool startStreamWatch();
  // The stored design default every signed-in page carries, kept the same way.
  StoreCached<std::string> designDefault;
  // Whether the administration domain is published, kept the same way.
  mutable StoreCached<bool> adminRoute;
  // Passkey ceremonies waiting for their finish request.
  std::shared_ptr<webauthn::ChallengeStore> waChallenges;
  std::string appName = "DODI-VE";
  BuildInfo build;
  std::atomic<bool> debugOn{false};
  std::atomic<bool> onboardingDone{false};
  std::vector<IPNet> trustedProxies;
  std::string metricsToken;
  // The value of haproxy::kHopHeader that the administration host's backend sets: derived from
  // the CSRF key, so it is random per installation and kept where that key is.
  std::string adminHopSecret;
  std::string adminBackendHost = "127.0.0.1";
  int adminBackendPort = 8443;
  bool adminBackendSSL = false;
  StaticLookup staticFiles;
  HAProxyControl* haproxy = nullptr;
  acme::Manager* acme = nullptr;
  monitor::SnapshotSource* collector = nullptr;
  monitor::Hub* metricsHub = nullptr;
  crowdsec::Client* crowdsecClient = nullptr;
  monitor::BanManager* banManager = nullptr;  // the automatic ban detector, may stay unset
  geoip::DB* geo = nullptr;                   // country network database
  blocklist::DB* blocklists = nullptr;        // loaded blocklist feeds
  // The traffic trackers' rereads after a geo or blocklist change (blocked countries, blocklist
  // enforcement); unset while no such tracker runs.
  std::function<void()> geoRefreshBlocked;
  // The last GeoIP refresh, started by the geo page or by the maintenance task.
  geoip::RefreshStatus geoRefresh;
  std::function<void()> blocklistRefreshEnforce;
  monitor::ConnTracker* connTracker = nullptr;        // recent clients from the request log
  monitor::LatencyTracker* latencyTracker = nullptr;  // response times from the request log
  monitor::ErrorTracker* errorTracker = nullptr;      // server errors per backend
  monitor::HandshakeTracker* handshakeTracker = nullptr;
  monitor::RateTracker* rateTracker = nullptr;       // device rates behind /ws/live
  monitor::DeviceSeenTracker* deviceSeen = nullptr;  // flushed before usage is read
  monitor::GeoTracker* geoTracker = nullptr;         // holds the country database
  monitor::BlocklistTracker* blocklistTracker = nullptr;
  monitor::LogHub* logHub = nullptr;
  health::Engine* healthEngine = nullptr;
  // When the web layer was built: the reference of the uptime metric.
  std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
  alert::Evaluator* alerts = nullptr;
  std::shared_ptr<certexport::Service> certexportSvc;
  // The update status published by the poller; unset until StartUpdatePoller.
  std::shared_ptr<update::StatusBoard> updateStatus;
  directory::Syncer* dirSync = nullptr;
  // The short caches of /api/services and /api/system/updates.
  std::shared_ptr<StatusCaches> statusCaches;

  // The web core's own routes (health probe, static files, the old device path).
  void registerCoreRoutes(const RouteGroups& g);

 private:
  Server() = default;
  std::vector<Router::RouteInfo> routes_;
  Handler beforeBody_;
  // Signed-in writes whose body is still being read, by user, and all of them.
  std::mutex bodyReadsMu_;
  std::map<int64_t, int> bodyReads_;
  int bodyReadsAdmins_ = 0;  // of those, administrators' reads
  int bodyReadsOthers_ = 0;  // and everybody else's
  std::mutex streamWatchMu_;
  bool streamWatch_ = false;  // the task "ws-session-watch" was started
};

// The content type of a static file by its extension ("" when unknown).
std::string_view ContentTypeByExtension(std::string_view path);

}  // namespace dodive::api
