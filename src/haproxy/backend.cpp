// Backend sections: one per proxy host, carrying its servers and every server-side behaviour.
#include <fmt/format.h>

#include "haproxy/layout.h"
#include "haproxy/names.h"
#include "haproxy/render.h"
#include "haproxy/render_parts.h"
#include "haproxy/validate.h"
#include "log/log.h"
#include "textfmt/textfmt.h"

namespace dodive::haproxy {

namespace {

// One year in seconds, 365 * 86400.
constexpr int64_t kImmutableMaxAge = 31536000;

// The first concrete name of the host, for the health check's Host header and SNI. A wildcard such
// as "*.example.org" names no single site and cannot be sent. When only wildcards exist the result
// is empty and the callers leave both out.
std::string CheckHostname(const store::ProxyHost& h) {
  for (const auto& n : h.Hostnames) {
    if (!n.empty() && !n.starts_with("*.")) return n;
  }
  return "";
}

// Zero or less means no limit, and the keyword is left out. The leading blank lets the result be
// appended straight to a server line, as with the other option helpers.
std::string MaxConnOpt(const store::ProxyBackend& b) {
  return b.MaxConn > 0 ? fmt::format(" maxconn {}", b.MaxConn) : "";
}

}  // namespace

std::string SSLServerOpts(const store::ProxyBackend& b, const std::string& ca_bundle) {
  if (!b.UseSSL) return "";
  // A server to be verified is never sent unverified: without the CA bundle HAProxy refuses
  // the line (naming the file), and the save of such a server is refused before it is stored.
  if (b.SSLVerify) return " ssl verify required ca-file " + ca_bundle;
  return " ssl verify none";
}

std::string IndentCustomConfig(std::string_view text) {
  // Left out: what the save check would refuse now (comments pass) and lines holding a marker
  // word of the managed block.
  std::vector<RefusedCustomLine> refused = RefusedCustomLines(text);
  // The refused lines are walked in step with the text, which needs them in ascending order,
  // numbered from 1 over the same split into lines. A number that is passed without a match would
  // hold the walk there, and later refused lines would be written.
  auto next_refused = refused.begin();
  std::string out;
  int n = 0;
  for (std::string_view line : textfmt::Lines(text)) {
    ++n;
    line = TrimCustomLine(line);
    if (line.empty()) continue;
    if (next_refused != refused.end() && next_refused->Number == n) {
      ++next_refused;
      continue;
    }
    out += "    ";
    out += line;
    out += '\n';
  }
  return out;
}

namespace {

// The operator's lines for a host's backend; each line left out is said in the log.
std::string HostCustomConfig(const store::ProxyHost& h) {
  for (const auto& r : RefusedCustomLines(h.CustomConfig)) {
    log::Warn("Proxy-Host {}: Zeile {} der eigenen Konfiguration wird nicht übernommen: {} — {}",
              textfmt::Quote(h.Name), r.Number, textfmt::Quote(r.Text), r.Reason);
  }
  return IndentCustomConfig(h.CustomConfig);
}

}  // namespace

// Writes the section from top to bottom in the order HAProxy needs: rules of one kind run as they
// are listed, so the steps that prepare a request or answer stand before those that use the
// result.
std::string RenderHTTPBackend(const store::ProxyHost& h, int64_t cache_max_age, bool compression,
                              const ResolverConfig& res, const Layout& layout) {
  std::string o;
  o.reserve(2048);
  auto line = [&o](std::string_view s) {
    o += "    ";
    o += s;
    o += '\n';
  };
  // NTLM signs in a connection, not a single request, so the client has to stay with one server.
  // Balancing by source address therefore overrides the chosen algorithm.
  o += fmt::format("backend {}\n    mode http\n    balance {}\n", BackendName("http", h.Name),
                   h.NTLMPassthrough ? std::string("source") : h.BalanceAlgorithm);
  // Hex only: the secret is one word of the line whatever it holds.
  if (!h.HopSecret.empty() &&
      h.HopSecret.find_first_not_of("0123456789abcdef") == std::string::npos) {
    // A value with anything but lower-case hex digits, upper-case ones included, leaves the whole
    // header out.
    o += fmt::format("    http-request set-header {} {}\n", kHopHeader, h.HopSecret);
  }
  // The signed-in server connection is kept open and preferred for the next request. "http-reuse
  // never" keeps it from carrying another client's requests, which would run under the first one's
  // identity. The WebSocket switch needs no look here, as the tunnel timeout is already an hour.
  if (h.NTLMPassthrough) {
    line("option http-keep-alive");
    line("option prefer-last-server");
    line("no option http-server-close");
    line("timeout http-keep-alive 30s");
    line("timeout server 1h");
    line("timeout tunnel 1h");
    line("http-reuse never");
  } else {
    line("http-reuse safe");
    if (h.WebSocketEnabled) line("timeout tunnel 1h");
  }
  if (h.SecurityHeaders) {
    line("http-response set-header X-Content-Type-Options nosniff");
    line("http-response set-header Referrer-Policy strict-origin-when-cross-origin");
  }
  // Days become seconds, so 180 days give max-age=15552000. Browsers ignore this header over plain
  // HTTP, hence the ssl_fc condition. The doubled braces are fmt's way to write single ones.
  if (h.TLSTermination && h.HSTSDays > 0) {
    o += fmt::format(
        "    http-response set-header Strict-Transport-Security \"max-age={}\" if {{ ssl_fc }}\n",
        h.HSTSDays * 86400);
  }
  if (h.ForwardedHeaders) {
    std::string custom = textfmt::AsciiLower(h.CustomConfig);
    // The operator's own handling of a header takes precedence over the generated line. The test
    // is a plain search in the lower-cased text, so keys must be given in lower case, and a
    // mention in a comment counts too.
    auto absent = [&custom](std::string_view key) { return custom.find(key) == std::string::npos; };
    if (absent("option forwardfor")) line("option forwardfor");
    // The TLS facts are stated only for requests that really came over TLS; a plain request
    // keeps the frontend's "X-Forwarded-Proto http".
    if (absent("x-forwarded-proto")) {
      line("http-request set-header X-Forwarded-Proto https if { ssl_fc }");
    }
    if (absent("x-forwarded-ssl")) line("http-request set-header X-Forwarded-Ssl on if { ssl_fc }");
    if (absent("x-forwarded-port")) {
      line("http-request set-header X-Forwarded-Port 443 if { ssl_fc }");
    }
    if (absent("x-forwarded-host")) {
      line("http-request set-header X-Forwarded-Host %[req.hdr(Host)]");
    }
  }
  if (h.MaxUploadMB > 0) {
    // The limit is turned into bytes: 10 MB give 10485760. Zero sets no limit.
    o += fmt::format("    http-request deny deny_status 413 if {{ req.body_size gt {} }}\n",
                     h.MaxUploadMB * 1048576);
  }
  bool l7 = h.HealthCheckType == "http";
  std::string check_host = CheckHostname(h);
  // Without this branch the "check" on the server lines is a plain connection test. default-server
  // affects only the servers listed after it, so it has to stand above them.
  if (l7) {
    std::string path = h.HealthCheckPath.empty() ? "/" : h.HealthCheckPath;
    o += fmt::format("    option httpchk GET {}\n", path);
    if (!check_host.empty()) {
      // HTTP/1.1 demands a Host header, so this form is used only with a concrete name; otherwise
      // the simpler httpchk line above stands alone.
      o += fmt::format("    http-check send meth GET uri {} ver HTTP/1.1 hdr Host {}\n", path,
                       check_host);
    }
    o += fmt::format("    http-check expect status {}\n",
                     h.HealthCheckExpect.empty() ? std::string("200-499") : h.HealthCheckExpect);
    line("timeout check 5s");
    line("default-server inter 5s fastinter 2s downinter 5s fall 3 rise 2");
  }
  // Compression belongs to the backend, not to the defaults every frontend inherits: only here
  // does HAProxy compress after the asset cache below has stored the plain answer, and a hit
  // is compressed on its way out like any other answer.
  if (compression) o += RenderCompression();
  if (h.CacheEnabled) {
    line(
        "acl zerv_static path_end -i .js .mjs .css .map .woff .woff2 .ttf .otf .eot .svg .png "
        ".jpg .jpeg .gif .ico .webp .bmp .wasm");
    line(
        "acl zerv_nocache path_beg -i /remote.php /public.php /s/ /index.php/s/ /ocs/ /webdav "
        "/apps/files/ajax /apps/files_sharing");
    line("acl zerv_gzip req.hdr(Accept-Encoding) -m sub gzip");
    // Runs before the cache lookup, so "/a//b.js" and "/a/b.js" share one entry. It has no
    // condition, so the server sees the cleaned path for other requests too.
    line("http-request normalize-uri path-merge-slashes");
    line("http-request normalize-uri percent-decode-unreserved");
    // A browser's "gzip, deflate, br" becomes plain "gzip", so the server's answer is one that
    // every client admitted to the cache can read.
    line(
        "http-request set-header Accept-Encoding gzip if METH_GET zerv_static !zerv_nocache "
        "zerv_gzip");
    // The request's path and headers are no longer at hand when the response rules run, so the
    // verdict is kept in a transaction variable.
    line(
        "http-request set-var(txn.zerv_static) int(1) if METH_GET zerv_static !zerv_nocache "
        "zerv_gzip");
    if (h.CacheImmutable) {
      // Lines with the same ACL name are alternatives. A query string, ".chunk." in the path, or a
      // run of at least eight hex digits between dots marks a versioned file: "app.3f9a1c2b.js"
      // matches, "app.3f9a.js" does not.
      line("acl zerv_immutable query -m found");
      line("acl zerv_immutable path -m sub .chunk.");
      line(R"(acl zerv_immutable path -m reg -i \.[a-f0-9]{8,}\.)");
      line(
          "http-request set-var(txn.zerv_immutable) int(1) if METH_GET zerv_static !zerv_nocache "
          "zerv_gzip zerv_immutable");
    }
    line("filter cache dodive_cache");
    line("http-request cache-use dodive_cache if METH_GET zerv_static !zerv_nocache zerv_gzip");
    line("acl zerv_store var(txn.zerv_static) -m int 1");
    line("acl zerv_attach res.hdr(Content-Disposition) -m sub attachment");
    line("acl zerv_private res.hdr(Cache-Control) -m sub no-store no-cache private");
    // The server's own Cache-Control is judged here, before the rules below overwrite it. Testing
    // the header later would find the "public" just written and let a private answer into the
    // cache.
    line("http-response set-var(txn.zerv_priv) int(1) if zerv_private");
    line("acl zerv_priv var(txn.zerv_priv) -m int 1");
    if (h.CacheImmutable) {
      line("acl zerv_imm var(txn.zerv_immutable) -m int 1");
      o += fmt::format(
          "    http-response set-header Cache-Control \"public, max-age={}, immutable\" if "
          "zerv_store {{ status 200 }} !zerv_attach !zerv_priv zerv_imm\n",
          kImmutableMaxAge);
      // Excludes what the rule above has matched, so a versioned file keeps its year and the
      // others get the configured age.
      o += fmt::format(
          "    http-response set-header Cache-Control \"public, max-age={}\" if zerv_store {{ "
          "status 200 }} !zerv_attach !zerv_priv !zerv_imm\n",
          cache_max_age);
    } else {
      o += fmt::format(
          "    http-response set-header Cache-Control \"public, max-age={}\" if zerv_store {{ "
          "status 200 }} !zerv_attach !zerv_priv\n",
          cache_max_age);
    }
    // A stored cookie would be handed to every later visitor. The conditions match those of the
    // store rule below, so no answer is stored with its cookie.
    line(
        "http-response del-header Set-Cookie if zerv_store { status 200 } !zerv_attach !zerv_priv");
    line(
        "http-response cache-store dodive_cache if zerv_store { status 200 } !zerv_attach "
        "!zerv_priv");
    line("http-response set-header X-Cache-Status HIT if { res.cache_hit }");
    // MISS marks an answer that was eligible by its request, even if it was not stored, such as a
    // 404.
    line("http-response set-header X-Cache-Status MISS if zerv_store !{ res.cache_hit }");
  }
  if (h.ServerTimeoutSeconds > 0)
    o += fmt::format("    timeout server {}s\n", h.ServerTimeoutSeconds);
  if (h.QueueTimeoutSeconds > 0) o += fmt::format("    timeout queue {}s\n", h.QueueTimeoutSeconds);
  o += HostCustomConfig(h);
  for (const auto& b : h.Backends) {
    // With no active server the section is still written, so frontend rules naming it stay valid;
    // HAProxy then answers 503.
    if (!b.IsActive) continue;
    o += fmt::format("    server {} {}:{} check", b.Name, b.Address, b.Port);
    if (b.IsBackup) o += " backup";
    o += SSLServerOpts(b, layout.ca_bundle);
    // The health check speaks TLS like the traffic and names the site, as a server may choose its
    // certificate or site by SNI.
    if (l7 && b.UseSSL) {
      o += " check-ssl";
      if (!check_host.empty()) o += " check-sni " + check_host;
    }
    o += MaxConnOpt(b);
    o += ResolverOpt(res, b);
    o += '\n';
  }
  o += '\n';
  return o;
}

std::string RenderTCPBackend(const store::ProxyHost& h, const ResolverConfig& res,
                             const Layout& layout) {
  std::string o = fmt::format("backend {}\n    mode tcp\n    balance {}\n",
                              BackendName("tcp", h.Name), h.BalanceAlgorithm);
  if (h.ServerTimeoutSeconds > 0) {
    o += fmt::format("    timeout server {}s\n", h.ServerTimeoutSeconds);
    // Once a TCP connection is established the tunnel timeout replaces the server timeout, so the
    // configured value is written to both; the first line alone would not bound an idle session.
    o += fmt::format("    timeout tunnel {}s\n", h.ServerTimeoutSeconds);
  } else {
    o += "    timeout tunnel 1h\n";
  }
  if (h.QueueTimeoutSeconds > 0) o += fmt::format("    timeout queue {}s\n", h.QueueTimeoutSeconds);
  o += HostCustomConfig(h);
  for (const auto& b : h.Backends) {
    if (!b.IsActive) continue;
    o += fmt::format("    server {} {}:{} check", b.Name, b.Address, b.Port);
    if (b.IsBackup) o += " backup";
    o += SSLServerOpts(b, layout.ca_bundle);
    // The health checks carry the PROXY header too, since a server that expects it would not
    // accept a bare connection.
    if (h.MailSendProxy) o += " send-proxy check-send-proxy";
    o += MaxConnOpt(b);
    o += ResolverOpt(res, b);
    o += '\n';
  }
  o += '\n';
  return o;
}

}  // namespace dodive::haproxy
