/*
 * Wraps handlers in the shared steps of the web interface: logging, turning exceptions into
 * answers, response headers, body limits, address checks and role gates. Each Middleware takes the
 * next handler and returns one that calls it or answers itself, so the order of wrapping decides
 * what a later step may rely on. The role gates read r.ctx.user, which has to be filled before
 * they run. The Server methods work out who is behind a connection, and believe forwarding headers
 * only after checking the direct peer.
 */
#include "api/middleware.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "api/apply.h"
#include "api/server.h"
#include "haproxy/names.h"
#include "log/log.h"
#include "store/users.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

// ---- request log ----

std::string redactToken(std::string_view s, std::string_view marker, bool afterSeparator,
                        size_t keep) {
  // Each marker's value runs to the next /, ?, # or &, and only its first keep bytes stay: with
  // keep 8, /enroll/abcdefghijkl becomes /enroll/abcdefgh…. A value no longer than keep is left as
  // it is.
  std::string out(s);
  size_t pos = 0;
  for (;;) {
    size_t m = out.find(marker, pos);
    if (m == std::string::npos) break;
    // Only a whole parameter name counts: token= after ? or & matches, while mytoken= is passed
    // over.
    if (afterSeparator && (m == 0 || (out[m - 1] != '?' && out[m - 1] != '&'))) {
      pos = m + marker.size();
      continue;
    }
    size_t start = m + marker.size();
    size_t end = out.find_first_of("/?#&", start);
    if (end == std::string::npos) end = out.size();
    if (end - start <= keep || (keep == 0 && end == start)) {
      pos = end;
      continue;
    }
    out.replace(start + keep, end - start - keep, "…");
    // The search goes on behind the inserted ellipsis, which is several bytes long, so the loop
    // moves forward.
    pos = start + keep + std::string_view("…").size();
  }
  return out;
}

std::string redactURI(std::string_view uri) {
  std::string s = redactToken(uri, "/enroll/", false);
  s = redactToken(s, "/ldap/callback/", false);
  // The metrics token is a long-lived secret, often short: none of it is logged.
  std::string_view path = uri.substr(0, uri.find('?'));
  // /metrics?token=abc is logged as /metrics?token=…, while paths other than these two keep the
  // first 8 bytes.
  return redactToken(s, "token=", true, path == "/metrics" || path == "/healthz" ? 0 : 8);
}

std::string capLogLine(std::string line) {
  if (line.size() <= kLogLineBytes) return line;
  size_t full = line.size();
  size_t cut = kLogLineBytes;
  // Back to the first byte of the character the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  // The note with the full length is added after the cut, so the result can run slightly past
  // kLogLineBytes.
  line.resize(cut);
  line += fmt::format("… ({} Bytes)", full);
  return line;
}

namespace {

int64_t BodyBytes(const Response& w) {
  if (!w.filePath.empty()) {
    std::error_code ec;
    auto n = std::filesystem::file_size(w.filePath, ec);
    return ec ? 0 : static_cast<int64_t>(n);
  }
  return static_cast<int64_t>(w.body.size());
}

void LogRequest(const std::string& line, const std::string& peer, int status, int64_t bytes,
                std::chrono::steady_clock::duration d) {
  log::Buffered(fmt::format("{} {} from {} - {} {}B in {}", textfmt::Quote(line), "", peer, status,
                            bytes, textfmt::FormatDuration(d)));
}

}  // namespace

Middleware requestLogger(bool onlyAnswered) {
  return [onlyAnswered](Handler next) -> Handler {
    return [onlyAnswered, next = std::move(next)](Request& r, Response& w) {
      auto start = std::chrono::steady_clock::now();
      std::string line = capLogLine(r.method + " " + (r.tls ? "https" : "http") + "://" + r.host +
                                    redactURI(r.target) + " " + r.proto);
      // The destructor writes the line, so it runs on every way out of this scope, an exception
      // passing through included.
      struct Guard {
        Request& r;
        Response& w;
        std::string& line;
        std::chrono::steady_clock::time_point start;
        bool onlyAnswered;
        ~Guard() {
          if (onlyAnswered && w.status == 0 && !w.HasBody()) return;
          if (w.upgrade && w.status == 101) {
            // A WebSocket outlives this call: the callback gets copies because line and the guard
            // are gone when it runs, and the duration then spans the whole connection.
            std::string peer = r.remoteAddr;
            std::string l = line;
            auto st = start;
            w.onUpgradeEnd.push_back([l, peer, st] {
              LogRequest(l, peer, 101, 0, std::chrono::steady_clock::now() - st);
            });
            return;
          }
          LogRequest(line, r.remoteAddr, w.status == 0 && w.HasBody() ? 200 : w.status,
                     BodyBytes(w), std::chrono::steady_clock::now() - start);
        }
      } guard{r, w, line, start, onlyAnswered};
      next(r, w);
    };
  };
}

// ---- recoverer ----

Middleware recoverer() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& r, Response& w) {
      auto fail = [&](std::string_view what) {
        std::fprintf(stderr, "panic: %.*s\n%s %s\n", static_cast<int>(what.size()), what.data(),
                     r.method.c_str(), redactURI(r.target).c_str());
        // Drops what the handler had prepared, so a half-built body is not sent with the 500.
        // Headers already set stay.
        w.body.clear();
        w.filePath.clear();
        w.upgrade = nullptr;
        if (r.headers.Get("Connection") == "Upgrade") {
          w.status = 0;
          w.closeConnection = true;
          return;
        }
        w.status = 500;
      };
      try {
        next(r, w);
      } catch (const AbortResponse&) {
        // AbortResponse has no std::exception base, so without this clause the catch-all below
        // would turn it into a 500 and a message.
        w.body.clear();
        w.status = 0;
        w.upgrade = nullptr;
        w.closeConnection = true;
      } catch (const std::exception& e) {
        fail(e.what());
      } catch (...) {
        fail("unknown exception");
      }
    };
  };
}

// ---- security headers ----

namespace {
// Random bytes for the nonces, drawn from OpenSSL's generator a kilobyte at a time per
// thread (one call per 64 nonces: a call costs more than the 16 bytes it gives). Each byte
// is handed out once. A generator that fails ends the request (500) instead of giving a
// guessable nonce.
void NonceBytes(unsigned char* out, size_t n) {
  thread_local unsigned char buf[1024];
  thread_local size_t left = 0;
  // A rest smaller than n is discarded by the refill. n must not exceed 1024, as one refill is all
  // a call can get.
  if (left < n) {
    if (RAND_bytes(buf, sizeof buf) != 1)
      throw std::runtime_error("csp nonce: random source failed");
    left = sizeof buf;
  }
  // Bytes are used from the front: with left at 1024 the offset is 0; after one 16-byte nonce left
  // is 1008 and the offset 16.
  std::memcpy(out, buf + sizeof buf - left, n);
  // Bytes handed out are wiped, so a nonce in use cannot be read back from the pool.
  OPENSSL_cleanse(buf + sizeof buf - left, n);
  left -= n;
}
}  // namespace

// 128 bits make 21 characters of 6 bits with 2 bits over; those are padded with four zero bits
// into the 22nd.
std::string newCSPNonce() {
  unsigned char b[16];
  NonceBytes(b, sizeof b);
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : b) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(tbl[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(tbl[(acc << (6 - bits)) & 63]);
  return out;
}

// The nonce covers scripts only; inline styles are let through by 'unsafe-inline'. Both arguments
// go in verbatim, so they must already be valid policy text.
std::string contentSecurityPolicy(std::string_view nonce, std::string_view frameSrc) {
  std::string p = "default-src 'self'; script-src 'self' 'nonce-";
  p += nonce;
  p += "' 'unsafe-eval'; script-src-attr 'none'; style-src 'self' 'unsafe-inline'; img-src 'self' "
       "data:; "
       "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'self'; form-action "
       "'self'; "
       "frame-src ";
  p += frameSrc;
  p += "; frame-ancestors 'none'";
  return p;
}

Middleware securityHeaders(const Server& s) {
  return [&s](Handler next) -> Handler {
    return [&s, next = std::move(next)](Request& r, Response& w) {
      std::string nonce = newCSPNonce();
      w.headers.Set("X-Frame-Options", "DENY");
      w.headers.Set("X-Content-Type-Options", "nosniff");
      w.headers.Set("Referrer-Policy", "strict-origin-when-cross-origin");
      w.headers.Set("X-XSS-Protection", "1; mode=block");
      w.headers.Set("Content-Security-Policy", contentSecurityPolicy(nonce));
      w.headers.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
      if (s.isSecure(r))
        w.headers.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
      // The nonce goes to the context only after the header has used it, since the move gives it
      // away; pages must carry this same value for their inline scripts to run.
      r.ctx.nonce = std::move(nonce);
      next(r, w);
    };
  };
}

Middleware haproxyRelayGuard(const Server& s) {
  return [&s](Handler next) -> Handler {
    return [&s, next = std::move(next)](Request& r, Response& w) {
      // The cheap answers first: the administration host's hop needs no look at the kernel.
      if (r.path == "/healthz" || s.adminDomainClient(r)) return next(r, w);
      switch (s.relayHolder(r)) {
        case http::PeerHolder::kProgram:
          return w.Error(403, kRelayRefusedText);
        case http::PeerHolder::kUnseen:
          return w.Error(403, kRelayUnknownText);
        default:
          return next(r, w);
      }
    };
  };
}

Middleware limitRequestBody() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& r, Response& w) {
      // Set before the handler can read anything; a gate further in may replace it, as
      // restoreBodyLimit does.
      r.body.SetLimit(kBodyLimit);
      next(r, w);
    };
  };
}

// The limit is recognised by the words "too large" in the error text, so rewording that message
// breaks the check here and in smallBodyLimit. Form parsing reports an error of its own, so both
// are looked at.
bool bodyTooLarge(const Request& r) {
  auto tooLarge = [](std::string_view e) { return e.find("too large") != std::string_view::npos; };
  return tooLarge(r.body.Error()) || tooLarge(r.FormError());
}

Middleware smallBodyLimit() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& r, Response& w) {
      r.body.SetLimit(kSmallBodyLimit);
      if (r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS") {
        // Read now (the body is kept for the handler): a handler never sees a cut form.
        auto b = r.body.ReadAll();
        if (!b && b.error().message.find("too large") != std::string::npos) {
          // The rest of the oversized body is still unread, so the connection cannot carry a
          // further request.
          w.closeConnection = true;
          w.Error(413, kBodyTooLargeText);
          return;
        }
      }
      next(r, w);
    };
  };
}

Middleware restoreBodyLimit() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& r, Response& w) {
      if ((r.path == "/api/restore" || r.path == "/api/restore/full") &&
          store::IsAdmin(r.ctx.user.get())) {
        r.body.SetLimit(kRestoreBodyLimit);
      }
      next(r, w);
    };
  };
}

// ---- addresses ----

std::string directPeerIP(const Request& r) {
  std::string host = r.remoteAddr;
  if (!host.empty() && host.front() == '[') {
    size_t e = host.find(']');
    if (e != std::string::npos) host = host.substr(1, e - 1);
  } else {
    size_t c = host.rfind(':');
    if (c != std::string::npos && host.find(':') == c) host = host.substr(0, c);
  }
  while (!host.empty() && host.front() == '[') host.erase(0, 1);
  while (!host.empty() && host.back() == ']') host.pop_back();
  return host;
}

bool Server::isTrustedProxy(std::string_view addr) const {
  if (trustedProxies.empty()) return false;
  auto a = IPAddr::Parse(addr);
  if (!a) return false;
  for (const auto& n : trustedProxies) {
    if (n.Contains(*a)) return true;
  }
  return false;
}

bool Server::adminRouteActive() const {
  if (!db) return false;
  auto on = adminRoute.Get([this]() -> std::optional<bool> {
    Applier a(*db, nullptr, adminBackend());
    return a.adminProxyHostIfReady().has_value();
  });
  return on && *on;
}

std::optional<std::string> Server::adminDomainClient(const Request& r) const {
  std::string peer = directPeerIP(r);
  if (peer != "127.0.0.1" && peer != "::1") return std::nullopt;
  // Anything on this machine can connect from loopback (a TCP proxy host of HAProxy among
  // them, which adds nothing): only a request that carries the hop secret came through the
  // administration host's backend, which sets it after every frontend removed the client's.
  if (adminHopSecret.empty()) return std::nullopt;
  // Exactly one hop header is accepted; with a second one, even of the right value, no client is
  // returned.
  std::vector<std::string> hop = r.headers.Values(haproxy::kHopHeader);
  if (hop.size() != 1 || !ConstantTimeEqual(TrimOWS(hop.front()), adminHopSecret))
    return std::nullopt;
  // HAProxy adds its own header line after whatever the client sent: only the very last
  // entry is HAProxy's.
  std::vector<std::string> lines = r.headers.Values("X-Forwarded-For");
  if (lines.empty()) return std::nullopt;
  std::string_view last = lines.back();
  size_t c = last.rfind(',');
  std::string e(TrimOWS(c == std::string_view::npos ? last : last.substr(c + 1)));
  if (e.empty() || !IPAddr::Parse(e)) return std::nullopt;
  if (!adminRouteActive()) return std::nullopt;
  return e;
}

std::string Server::clientIP(const Request& r) const {
  std::string peer = directPeerIP(r);
  if (auto hop = adminDomainClient(r)) return *hop;
  if (!isTrustedProxy(peer)) return peer;
  std::string xff = r.headers.Get("X-Forwarded-For");
  if (!xff.empty()) {
    std::string_view s = xff;
    for (;;) {
      size_t c = s.rfind(',');
      std::string e(TrimOWS(c == std::string_view::npos ? s : s.substr(c + 1)));
      if (!e.empty()) {
        // Only a valid address is taken; anything else ends the walk, since entries further
        // left were not added by a trusted proxy.
        if (!IPAddr::Parse(e)) break;
        if (!isTrustedProxy(e)) return e;
      }
      if (c == std::string_view::npos) break;
      s = s.substr(0, c);
    }
  }
  std::string xri(TrimOWS(r.headers.Get("X-Real-IP")));
  if (!xri.empty() && IPAddr::Parse(xri)) return xri;
  return peer;
}

bool Server::isSecure(const Request& r) const {
  if (r.tls) return true;
  if (!isTrustedProxy(directPeerIP(r))) return false;
  std::string xfp = r.headers.Get("X-Forwarded-Proto");
  // With several values the first decides, so "https, http" counts as secure; the match is exact
  // and in lower case.
  std::string_view first = TrimOWS(std::string_view(xfp).substr(0, xfp.find(',')));
  return first == "https";
}

http::PeerHolder Server::relayHolder(const Request& r) const {
  if (!r.peer) return http::PeerHolder::kElsewhere;
  return r.peer->HeldBy(
      [this]() -> std::optional<std::vector<int>> {
        // Without a HAProxy control the answer is an empty list, not nullopt: there are no workers
        // to find.
        if (!haproxy) return std::vector<int>{};
        return haproxy->WorkerPids();
      },
      [this]() -> std::optional<std::vector<uint32_t>> {
        if (!haproxy) return std::nullopt;
        return haproxy->WorkerUsers();
      });
}

// An unclear holder counts as HAProxy, so metricsAllowed refuses it when no token is configured.
bool Server::fromHAProxy(const Request& r) const {
  http::PeerHolder h = relayHolder(r);
  return h == http::PeerHolder::kProgram || h == http::PeerHolder::kUnseen;
}

bool Server::metricsAllowed(const Request& r) const {
  // Without a configured token only loopback and trusted proxies may ask, and only directly: a
  // forwarding header shows that the request was made for someone else.
  if (metricsToken.empty()) {
    std::string peer = directPeerIP(r);
    bool ok = peer == "127.0.0.1" || peer == "::1" || isTrustedProxy(peer);
    if (!ok) return false;
    if (r.headers.Has("X-Forwarded-For") || r.headers.Has("X-Real-IP")) return false;
    // HAProxy never asks for itself: what it relays comes from a client anywhere.
    return !fromHAProxy(r);
  }
  std::string presented = r.headers.Get("Authorization");
  // The prefix is 7 characters. A bare prefix leaves nothing, so the query token is tried; a
  // different scheme stays whole and the query is not looked at.
  if (presented.size() > 6 && presented.starts_with("Bearer ")) presented = presented.substr(7);
  if (presented.empty()) presented = r.Query().Get("token");
  return ConstantTimeEqual(presented, metricsToken);
}

// ---- guards ----

Handler sameOriginOnly(Handler h) {
  return [h = std::move(h)](Request& r, Response& w) {
    // A request without the header passes, as do same-site and same-origin ones.
    std::string site = r.headers.Get("Sec-Fetch-Site");
    if (site == "cross-site" || site == "cross-origin") {
      w.Error(403, "Forbidden – cross-site request");
      return;
    }
    h(r, w);
  };
}

// ---- context ----

std::shared_ptr<const store::User> userFromCtx(const Request& r) {
  return r.ctx.user;
}
std::shared_ptr<const store::Session> sessionFromCtx(const Request& r) {
  return r.ctx.session;
}
std::string nonceFromCtx(const Request& r) {
  return r.ctx.nonce;
}

void auditDetailText(Request& r, std::string text) {
  if (r.ctx.audit) r.ctx.audit->detail = std::move(text);
}

void auditChanges(Request& r, std::vector<FieldChange> changes) {
  if (r.ctx.audit && !changes.empty()) r.ctx.audit->changes = std::move(changes);
}

void auditRefused(Request& r) {
  if (r.ctx.audit) r.ctx.audit->refused = true;
}

// ---- roles ----

namespace {
bool ReadMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS";
}
}  // namespace

// Despite the name this stops only viewers, and only on methods that write; adminOnly is the gate
// that demands an administrator.
Middleware requireAdmin() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& r, Response& w) {
      if (ReadMethod(r.method)) return next(r, w);
      const std::string& p = r.path;
      // These paths concern the user's own sign-in and account, so viewers may write to them.
      if (p == "/login" || p == "/login/2fa" || p == "/logout" || p == "/profile" ||
          p.starts_with("/profile/")) {
        return next(r, w);
      }
      if (store::IsViewer(r.ctx.user.get())) {
        w.Error(403, "Forbidden: viewers cannot modify configuration");
        return;
      }
      next(r, w);
    };
  };
}

Middleware adminOnly() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& r, Response& w) {
      if (!store::IsAdmin(r.ctx.user.get())) {
        w.Error(403, "Forbidden");
        return;
      }
      next(r, w);
    };
  };
}

// The 403 is already written when this returns true, so the caller must return at once. Without a
// user in the context the result is false.
bool denyViewer(Response& w, const Request& r) {
  if (r.ctx.user && r.ctx.user->Role == "viewer") {
    w.Error(403, "Forbidden: viewers cannot use this tool");
    return true;
  }
  return false;
}

std::string encodeChanges(const std::vector<FieldChange>& changes) {
  if (changes.empty()) return {};
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& c : changes) {
    nlohmann::ordered_json o;
    o["field"] = c.Field;
    o["old"] = c.Old;
    o["new"] = c.New;
    arr.push_back(std::move(o));
  }
  std::string s;
  try {
    // Invalid UTF-8 is replaced instead of throwing, so one bad byte does not lose the whole list.
    s = arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return {};
  }
  // The stored form escapes HTML-significant characters.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace dodive::api
