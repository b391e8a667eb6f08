// Server flags and the values derived from them.

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "cli/flags.h"
#include "cmd/dodive/app.h"
#include "log/log.h"
#include "paths/paths.h"
#include "textfmt/textfmt.h"

namespace dodive::app {

using namespace std::chrono_literals;

// Each field of f is registered together with its default, so parsing overwrites just the flags
// that were given. The error text "flags" is only a marker: the parser has already written its
// message, and Main looks at the exit code alone.
Result<ServerFlags> ParseServerFlags(const std::vector<std::string>& args, int* exit_code) {
  ServerFlags f;
  // The locations default to the process's layout: the fixed host paths in production, a test's
  // own folder under dodive_rooted (so no test server ever reaches the machine's own HAProxy).
  const paths::Paths& layout = paths::Get();
  cli::FlagSet fs("dodive");
  fs.String(&f.addr, "addr", ":8080", "Listen address (HTTP or HTTPS)");
  fs.String(&f.db, "db", layout.db_path, "SQLite database path");
  fs.String(&f.haproxy_config, "haproxy-config", layout.haproxy_cfg, "HAProxy config path");
  fs.String(&f.haproxy_socket, "haproxy-socket", layout.haproxy_socket, "HAProxy stats socket");
  fs.String(&f.haproxy_master_socket, "haproxy-master-socket", layout.haproxy_master_socket,
            "HAProxy master CLI socket (haproxy -S), where reloads are followed");
  fs.String(&f.cert_dir, "cert-dir", layout.haproxy_certs_dir, "Certificate directory");
  fs.String(&f.source_dir, "source-dir", "/opt/dodi-ve", "Source directory for updates");
  fs.String(&f.admin_user, "admin-user", "admin", "Initial admin username");
  fs.String(&f.admin_pass, "admin-pass", "", "Initial admin password (required on first run)");
  fs.Duration(&f.stats_interval, "stats-interval", 1s,
              "WebSocket broadcast interval for live metrics");
  fs.Duration(&f.db_interval, "db-interval", 5s,
              "How often metrics are written to the DB (min = stats-interval)");
  fs.String(&f.tls_cert, "tls-cert", "", "TLS certificate file for HTTPS (PEM)");
  fs.String(&f.tls_key, "tls-key", "", "TLS private key file for HTTPS (PEM)");
  fs.String(&f.http_redirect, "http-redirect", "",
            "If set, listen on this address for HTTP→HTTPS redirect (e.g. :8080)");
  fs.String(&f.trusted_proxies, "trusted-proxies", "",
            "Comma-separated CIDRs whose X-Forwarded-For/X-Real-IP headers are trusted (e.g. "
            "127.0.0.1/32,10.0.0.0/8). Empty = trust none (safe when exposed directly).");
  fs.Bool(&f.allow_self_update, "allow-self-update", true,
          "Enable the in-app updater, which downloads a signed release from the update server, "
          "verifies it and swaps the executable. On by default; pass --allow-self-update=false "
          "to disable.");
  fs.String(&f.metrics_token, "metrics-token", "",
            "Bearer token required to scrape /metrics. Empty = restrict /metrics to loopback + "
            "trusted proxies.");
  fs.String(&f.update_server, "update-server", "",
            "Full repo URL the in-app updater pulls releases from (e.g. "
            "https://git.example.org/dodi-ve/dodi-ve). Empty = compiled-in default; can also be "
            "set later in the web UI.");
  fs.String(&f.crowdsec_lapi, "crowdsec-lapi", "",
            "CrowdSec LAPI base URL to seed at startup (e.g. http://127.0.0.1:8090) — for the "
            "appliance / docker sidecar.");
  fs.String(&f.crowdsec_key, "crowdsec-key", "",
            "CrowdSec bouncer API key to seed at startup (paired with --crowdsec-lapi).");
  fs.Int(&f.max_connections, "max-connections", 0,
         "Open connections of the web listener at most; at the cap the connection idle longest "
         "is closed. 0 = half the open-file limit, at most 4096.");
  fs.Bool(&f.version, "version", false, "Print version and exit");
  // A value here means stop, for help as well as for a usage error. exit_code is written on this
  // path only, so the caller has to initialise it.
  if (auto code = cli::ParseOrExitCode(fs, args, std::cerr)) {
    *exit_code = *code;
    return Err("flags");
  }
  return f;
}

// Works once per variable: a second call for the same name finds nothing in the environment and
// returns the flag value alone. Since it changes the process environment, it must not run while
// other threads read it.
std::string TakeSecret(const std::string& flag_value, const char* env_name) {
  std::string v = flag_value;
  if (char* e = std::getenv(env_name)) {
    // getenv points into the environment block itself, so the value has to be copied before the
    // memset below; wiping first would leave an empty secret.
    if (v.empty()) v = e;
    // The value is also wiped from the process's original environment block, which
    // /proc/<pid>/environ keeps showing after unsetenv.
    std::memset(e, 0, std::strlen(e));
  }
  ::unsetenv(env_name);
  return v;
}

// "/var/lib/x.db" gives "/var/lib" and "x.db" gives ".". A file directly under the root gives an
// empty string, which still works for callers that append "/name": "/x.db" leads to "/secret.key".
std::string DirOf(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  return path.substr(0, pos);
}

// ":8080" with an empty redirect gives {8080, 8888}. Duplicates are kept, so the same port in both
// addresses appears twice.
std::vector<int64_t> AppListenPorts(const std::string& addr, const std::string& http_redirect) {
  std::vector<int64_t> ports;
  for (const std::string* a : {&addr, &http_redirect}) {
    // The last colon separates the port, which lets a bracketed IPv6 address such as "[::1]:8080"
    // yield 8080.
    auto pos = a->rfind(':');
    if (pos == std::string::npos) continue;
    std::string_view port(*a);
    port.remove_prefix(pos + 1);
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // from_chars stops at the first non-digit, so the end check is what rejects "80a". An empty
    // port or a service name such as "https" fails in ec, and 70000 parses but falls to the range
    // check.
    if (ec == std::errc() && end == port.data() + port.size() && n >= 1 && n <= 65535)
      ports.push_back(n);
  }
  // Added whatever the addresses hold, so the result is never empty.
  ports.push_back(8888);
  return ports;
}

// ":9443" gives 9443; "localhost", ":0" and ":https" give 8443, as does a number too large for an
// int.
int AdminBackendPort(const std::string& addr) {
  auto pos = addr.rfind(':');
  if (pos == std::string::npos) return 8443;
  std::string_view port(addr);
  port.remove_prefix(pos + 1);
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty() || n < 1) return 8443;
  return n;
}

std::string NetworkText(const http::IPNet& n) {
  std::array<uint8_t, 16> net{};
  size_t len = n.addr.v4 ? 4 : 16;
  for (size_t i = 0; i < len; ++i) {
    int keep = std::clamp(n.bits - static_cast<int>(i) * 8, 0, 8);
    net[i] = n.addr.b[i] & static_cast<uint8_t>(0xff00 >> keep);
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(n.addr.v4 ? AF_INET : AF_INET6, net.data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(n.bits);
}

std::vector<http::IPNet> ParseTrustedProxies(const std::string& text) {
  std::vector<http::IPNet> out;
  if (text.empty()) return out;
  size_t start = 0;
  // The last piece sets comma to the text's size, so start ends one past it and the loop stops. A
  // trailing comma leaves start equal to the size, which is still a valid substr position and
  // gives an empty piece.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string piece =
        std::string(textfmt::TrimSpace(std::string_view(text).substr(start, comma - start)));
    start = comma + 1;
    if (piece.empty()) continue;
    if (auto n = http::IPNet::Parse(piece)) {
      out.push_back(*n);
    } else {
      log::Warn("ignoring invalid --trusted-proxies entry {}", textfmt::Quote(piece));
    }
  }
  return out;
}

}  // namespace dodive::app
