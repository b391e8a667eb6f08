// The middleware chain of the web interface and the request-context accessors.
//
// Global wrappers (outermost first, installed by Server::Handler): requestLogger, recoverer,
// compress, securityHeaders, haproxyRelayGuard, limitRequestBody. Group gates: requireGuest
// (sign-in group), requireAuth → requireAdmin → csrfProtect → auditMiddleware (signed-in group),
// adminOnly (administrator subgroup); sameOriginOnly guards single handlers. The session, the
// role and a token in the header are also judged before a body is read
// (Server::BeforeBodyHandler). The gates that need the web object's state are members of Server
// (server.h); the stateless ones live here.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/web.h"
#include "http/listener.h"

namespace dodive::api {

class Server;

// Thrown by a handler to abort the answer: the connection is dropped without a status, and
// the recoverer lets it pass silently.
struct AbortResponse {};

// ---- global wrappers ----

// One log line per finished request: "%q %s from %s - %d %dB in %s" (request line with tokens
// shortened, "", peer address, status, bytes written, duration). WebSockets are logged when
// they close, with status 101.
// `onlyAnswered`: no line for a request the chain did not answer (the early chain of
// Server::BeforeBodyHandler, whose passed requests are logged once answered).
Middleware requestLogger(bool onlyAnswered = false);
// Turns an exception escaping a handler into status 500 with an empty body (no answer at all
// for a WebSocket request) and writes it to standard error.
Middleware recoverer();
// The fixed security headers, the Content-Security-Policy with a fresh nonce (stored in the
// request context), and HSTS on secure requests.
Middleware securityHeaders(const Server& s);
// HAProxy relays clients from anywhere (a TCP host, a server that a name leads here whatever it
// resolved to when saved), so a request over a connection the service's HAProxy made
// (Server::relayHolder) is served only when it came through the administration host, which
// carries the hop secret (Server::adminDomainClient); a configured trusted proxy on the same
// address changes nothing. Any other is answered 403 kRelayRefusedText, and one from this
// machine whose holder cannot be told 403 kRelayUnknownText, before anything else sees it.
// /healthz stays open: HAProxy's own check of the administration host asks it, and such a
// caller learns no more than "ok".
Middleware haproxyRelayGuard(const Server& s);
inline constexpr const char* kRelayRefusedText =
    "Forbidden – über HAProxy ist die Weboberfläche nur unter der Admin-Domain erreichbar";
inline constexpr const char* kRelayUnknownText =
    "Forbidden – ob diese Verbindung über HAProxy kommt, lässt sich nicht feststellen (der "
    "Dienst kann nicht sehen, welcher Prozess sie hält); über HAProxy ist die Weboberfläche nur "
    "unter der Admin-Domain erreichbar";
// The body limit of every request, 32 MiB: reading past it fails with "http: request body
// too large" (the listener reads a body only when the handler does, so the limit holds before
// anything is read).
Middleware limitRequestBody();
// The larger limit of the restore routes (/api/restore, /api/restore/full, matched exactly):
// 512 MiB, for signed-in administrators only; installed in the signed-in group behind its
// gates, so nobody else can make the server read more than 32 MiB.
Middleware restoreBodyLimit();
// The small limit of the routes that answer without a session (sign-in, public enrollment
// steps): 64 KiB, read before the handler runs; a larger body is answered with 413 and
// kBodyTooLargeText. The listener has read that much and one byte more on its I/O threads
// before the request reaches a worker (web_listeners.cpp), so the read here waits on no
// client, whatever the body's framing.
Middleware smallBodyLimit();
constexpr uint64_t kBodyLimit = 32ull << 20;
constexpr uint64_t kRestoreBodyLimit = 512ull << 20;
constexpr uint64_t kSmallBodyLimit = 64ull << 10;
inline constexpr const char* kBodyTooLargeText =
    "Die Anfrage ist zu groß und wurde nicht verarbeitet.";
// Signed-in writes whose body is still being read hold a write worker each until they are
// handled, for as long as their client takes to send the body. One user (over all of its
// sessions) holds at most kBodyReadsPerUser of them. Of the kBodyReadsAtOnce workers for such
// reads, viewers (every user who is not an administrator) share kBodyReadsOthers; the rest,
// kBodyReadsAdmins, are the administrators' own, so that no number of viewers keeps an
// administrator's upload (a restore) from being read. The next read past a share is answered
// 429 (kBodyReadsText for the user's own share, kBodyReadsBusyText for the room of its role)
// and its body is not read. The workers kept free beyond that serve sign-ins, an
// administrator's save and the judgement of requests before their body is read (a small body
// arrives whole on the I/O threads before a worker runs the handler, so none of these waits on
// its client).
constexpr int kBodyReadsPerUser = 3;
constexpr int kWriteWorkersKeptFree = 4;
constexpr int kBodyReadsAtOnce =
    static_cast<int>(http::kWriteWorkerThreads) - kWriteWorkersKeptFree;
constexpr int kBodyReadsOthers = kBodyReadsAtOnce / 2;
constexpr int kBodyReadsAdmins = kBodyReadsAtOnce - kBodyReadsOthers;
static_assert(kBodyReadsOthers >= kBodyReadsPerUser && kBodyReadsAdmins >= kBodyReadsPerUser);
inline constexpr const char* kBodyReadsText =
    "Zu viele gleichzeitige Übertragungen dieses Kontos — bitte warten, bis die laufenden "
    "abgeschlossen sind, und erneut versuchen.";
inline constexpr const char* kBodyReadsBusyText =
    "Der Server nimmt gerade zu viele Übertragungen zugleich entgegen — bitte in einigen "
    "Augenblicken erneut versuchen.";
// Whether the request's body could not be read because it passed its limit.
bool bodyTooLarge(const Request& r);

// The shortened request URI of the log line.
std::string redactURI(std::string_view uri);
// A request's log line at most kLogLineBytes long: a longer one (a huge target or Host header)
// is cut at a character boundary and ends in "… (<n> Bytes)" with its full length, so that
// no client can roll the service log with a few thousand requests.
inline constexpr size_t kLogLineBytes = 2048;
std::string capLogLine(std::string line);
std::string redactToken(std::string_view s, std::string_view marker, bool afterSeparator,
                        size_t keep = 8);
// 16 random bytes as unpadded URL-safe Base64 (22 characters).
std::string newCSPNonce();
std::string contentSecurityPolicy(std::string_view nonce, std::string_view frameSrc = "'none'");

// The direct peer's address, without port and brackets.
std::string directPeerIP(const Request& r);

// Refuses requests the browser marks as cross-site (403 "Forbidden – cross-site request").
Handler sameOriginOnly(Handler h);

// ---- request context ----

std::shared_ptr<const store::User> userFromCtx(const Request& r);
std::shared_ptr<const store::Session> sessionFromCtx(const Request& r);
std::string nonceFromCtx(const Request& r);

// Replaces the audit detail of the request (no-op outside the audit wrapper).
void auditDetailText(Request& r, std::string text);
template <class... A>
void auditDetail(Request& r, fmt::format_string<A...> f, A&&... args) {
  auditDetailText(r, fmt::format(f, std::forward<A>(args)...));
}
// Replaces the change list of the request's audit record (only with a non-empty list).
void auditChanges(Request& r, std::vector<FieldChange> changes);
// Marks the request as a refused change that stored nothing: the audit writes no row for it
// unless a detail text is set.
void auditRefused(Request& r);

// ---- roles (stateless) ----

// Viewer write-block of the signed-in group.
Middleware requireAdmin();
// Gate of the administrator subgroup.
Middleware adminOnly();
// For handlers viewers may see but not use: answers 403 "Forbidden: viewers cannot use this
// tool" and returns true for a viewer.
bool denyViewer(Response& w, const Request& r);

// Encodes the change list as the JSON array stored in the audit row ("" when empty).
std::string encodeChanges(const std::vector<FieldChange>& changes);

}  // namespace dodive::api
