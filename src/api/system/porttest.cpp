// The port self-test (/api/porttest): HAProxy's socket and ports, the ACME challenge port, the
// public address and whether ports 80 and 443 on it reach this very HAProxy.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include <openssl/sha.h>

#include "api/apply.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/system/system.h"
#include "netsec/netsec.h"
#include "paths/paths.h"
#include "pki/ipnet.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

using nlohmann::json;

// Runs a chain of probes for one request and gathers an ok/msg entry per check in a single JSON
// object. handlePortTest drives it: connect to HAProxy's Unix socket, ask which ports it holds,
// try to bind 8888, look up the external address, then dial and compare ports 80 and 443, and
// finally write a test file below the certificate directory. The dial helpers hand back error
// text, empty for success, while the HTTP helpers return a Result. The outside probes run only
// when an address service reported the address. The service list and its CA file are the shared
// state, and g_ipMu guards both.
std::mutex g_ipMu;
// Asked in this order until one returns a public address. Each request may take up to 5 seconds,
// so three silent services hold up the test for about 15.
std::vector<std::string> g_ipServices = {"https://ifconfig.me/ip", "https://api.ipify.org",
                                         "https://icanhazip.com"};
// Used for the address lookups only; httpGet hands it to libcurl when it is not empty.
std::string g_ipCA;

json result(bool ok, std::string msg) {
  return {{"ok", ok}, {"msg", std::move(msg)}};
}

// Waits for a non-blocking connect; "" on success, else the error text.
std::string finishConnect(int fd, int rc, int timeoutMs) {
  if (rc == 0) return "";
  // errno still belongs to the caller's connect(), so no other call may come between the two.
  if (errno != EINPROGRESS) return std::strerror(errno);
  pollfd p{fd, POLLOUT, 0};
  int n = ::poll(&p, 1, timeoutMs);
  if (n == 0) return "i/o timeout";
  if (n < 0) return std::strerror(errno);
  // A writable socket only means the connect has ended, and a refused one wakes poll() as well.
  // SO_ERROR holds the real outcome, such as ECONNREFUSED, or 0 when connected.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err ? std::strerror(err) : "";
}

std::string dialUnix(const std::string& path, int timeoutMs) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::strerror(errno);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  std::string err =
      finishConnect(fd, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), timeoutMs);
  ::close(fd);
  return err.empty() ? "" : "dial unix " + path + ": connect: " + err;
}

// Takes a literal IPv4 or IPv6 address and does no name lookup. The family follows from whichever
// inet_pton call accepts the text.
std::string dialTCP(const std::string& ip, int port, int timeoutMs) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (inet_pton(AF_INET, ip.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) ==
             1) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return "invalid address";
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::strerror(errno);
  std::string err =
      finishConnect(fd, ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), timeoutMs);
  ::close(fd);
  return err;
}

// Tests by really binding and listening on all IPv4 addresses, then lets go again, so the answer
// holds for that moment only. Any failure, even to create the socket, counts as not free.
bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Without SO_REUSEADDR, old connections in TIME_WAIT could make the port look taken; on Linux a
  // live listener still makes the bind fail.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// libcurl's write callback; u is the pair of stored text and cap set up in httpGet. With a cap of
// 64 and 60 bytes stored, a chunk of 10 adds 4 and still returns 10, because a smaller count would
// make libcurl abort the transfer.
size_t collect(char* p, size_t sz, size_t n, void* u) {
  auto* s = static_cast<std::pair<std::string, size_t>*>(u);
  size_t room = s->second > s->first.size() ? s->second - s->first.size() : 0;
  s->first.append(p, std::min(room, sz * n));
  return sz * n;  // the rest is read and dropped
}

// GET with a limit; the status code and at most `cap` bytes of the body.
Result<std::pair<long, std::string>> httpGet(const std::string& url, bool insecure, size_t cap,
                                             const std::string& ca) {
  CURL* c = curl_easy_init();
  if (!c) return Err("curl init");
  std::pair<std::string, size_t> body{"", cap};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  // Keeps libcurl from using signals for its timeouts, which is needed in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect is returned as it stands, so the status and body come from the URL that was asked
  // and not from its target.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (insecure) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // The error text is taken while the handle still exists; the cleanup below frees it.
  std::string failure = rc != CURLE_OK ? netsec::TransferFailed(c, rc) : "";
  curl_easy_cleanup(c);
  // Only a failed transfer is an error here. A 404 or 503 comes back as a normal result with its
  // code.
  if (rc != CURLE_OK) return Errf("Abruf von {} nicht möglich: {}", url, failure);
  return std::pair{code, body.first};
}

std::string hostPort(const std::string& ip, int port) {
  return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

}  // namespace

// List and CA file change under one lock, so a lookup never pairs the new list with the old file.
// A lookup already running keeps the copies it took.
void SetExternalIPServices(std::vector<std::string> urls, std::string caFile) {
  std::lock_guard l(g_ipMu);
  g_ipServices = std::move(urls);
  g_ipCA = std::move(caFile);
}

bool isGlobalUnicast(std::string_view ip) {
  std::string s(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    auto in = [&](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return !(a == 0 || in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) ||
             in(0xC0A80000, 16) || in(0xA9FE0000, 16) || in(0xE0000000, 4) || in(0x64400000, 10) ||
             a == 0xFFFFFFFF || in(0, 8));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  const uint8_t* b = v6.s6_addr;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, b + 12, buf, sizeof buf);
    return isGlobalUnicast(buf);
  }
  // Global unicast is 2000::/3.
  return (b[0] & 0xE0) == 0x20;
}

ExternalIP resolveExternalIP() {
  std::vector<std::string> urls;
  std::string ca;
  {
    // Copied so that the slow requests below run without holding the mutex.
    std::lock_guard l(g_ipMu);
    urls = g_ipServices;
    ca = g_ipCA;
  }
  for (const auto& u : urls) {
    auto r = httpGet(u, false, 64, ca);
    if (!r) continue;
    std::string t(textfmt::TrimSpace(r->second));
    // Only a public address counts: anything else would let an outside party pick the
    // destination of the unguarded probes below.
    if (pki::IsIP(t) && isGlobalUnicast(t)) return {t, true};
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    found = buf;
  }
  ::freeifaddrs(list);
  return {found, false};
}

// Hashes status code and up to 512 bytes of body, joined like "404|...". Headers stay out, so a
// changing Date header does not alter the result.
Result<std::string> httpFingerprint(const std::string& url, bool insecure) {
  auto r = httpGet(url, insecure, 512, "");
  if (!r) return std::unexpected(r.error());
  std::string data = std::to_string(r->first) + "|" + r->second;
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return textfmt::HexEncode(md, 6);
}

void handlePortTest(Server& s, Request& r, Response& w) {
  if (denyViewer(w, r)) return;
  // nlohmann::json keeps object keys sorted, so the leading digits hold the entries in the order
  // of the checks.
  json out = json::object();
  std::string sock = s.haproxy ? s.haproxy->SocketPath() : "";
  if (sock.empty()) sock = paths::Get().haproxy_socket;
  std::string err = dialUnix(sock, 2000);
  out["1_haproxy_socket"] = err.empty() ? result(true, "Socket erreichbar: " + sock)
                                        : result(false, "Socket nicht erreichbar: " + err);
  std::optional<std::set<std::string>> bound;
  if (s.haproxy) bound = s.haproxy->GetBoundPorts();
  for (const char* p : {"80", "443"}) {
    bool ok = bound && bound->contains(p);
    out[std::string("2_haproxy_bound_") + p] =
        ok ? result(true, std::string("HAProxy lauscht auf Port ") + p)
           : result(false, std::string("HAProxy lauscht NICHT auf Port ") + p);
  }
  out["3_port_8888_free"] =
      portFree(8888)
          ? result(true, "Port 8888 frei — die integrierte ACME-HTTP-Challenge kann hier binden")
          : result(false, "Port 8888 belegt — die ACME-HTTP-Challenge könnte fehlschlagen");
  auto ext = resolveExternalIP();
  const std::string& ip = ext.ip;
  if (ip.empty()) {
    out["4_external_ip"] = result(false, "Externe IP nicht ermittelbar");
    // The answer ends here, so a reader of the JSON must cope with entries 5 to 9 being absent.
    w.headers.Set("Content-Type", "application/json");
    return writeJSON(w, out);
  }
  // Only an address seen from outside allows an outside check: probing the host's own
  // interface address from here reaches this host directly and would report a way in that
  // nobody saw.
  if (ext.seenOutside)
    out["4_external_ip"] = result(true, "Externe IP: " + ip);
  else
    out["4_external_ip"] = result(
        false, "Externe IP nicht ermittelbar — kein Adressdienst hat geantwortet (eigene Adresse " +
                   ip + ")");
  struct PortKeys {
    int port;
    const char* open;
    const char* verified;
    const char* scheme;
  };
  // Each port passes through two stages, and both keys are filled on every path: first a plain TCP
  // connect, then the fingerprint comparison if that worked.
  for (const PortKeys& k :
       {PortKeys{80, "5_external_port_80", "6_external_port_80_verified", "http"},
        PortKeys{443, "7_external_port_443", "8_external_port_443_verified", "https"}}) {
    std::string port = std::to_string(k.port);
    if (!ext.seenOutside) {
      out[k.open] = result(false, "Port " + port +
                                      " von außen nicht prüfbar — ohne externe IP ist keine "
                                      "Prüfung von außen möglich");
      out[k.verified] = result(false, "Übersprungen — Prüfung von außen nicht möglich");
      continue;
    }
    if (!dialTCP(ip, k.port, 5000).empty()) {
      out[k.open] = result(false, "Port " + port + " nicht erreichbar — Firewall/NAT prüfen");
      out[k.verified] = result(false, "Übersprungen — Port nicht erreichbar");
      continue;
    }
    out[k.open] = result(true, "Port " + port + " von außen erreichbar");
    bool insecure = k.port == 443;
    std::string path = "/zerv-probe-fingerprint";
    // The same scheme, port and path are asked over loopback and over the external address, so
    // equal fingerprints suggest that one server answered both.
    auto inside = httpFingerprint(std::string(k.scheme) + "://127.0.0.1:" + port + path, insecure);
    auto outside =
        httpFingerprint(std::string(k.scheme) + "://" + hostPort(ip, k.port) + path, insecure);
    if (!inside || !outside)
      out[k.verified] =
          result(false, "Port " + port + " offen, Fingerprints konnten nicht verglichen werden");
    else if (*inside == *outside)
      out[k.verified] =
          result(true, "Port " + port + " bestätigt — Traffic kommt auf diesem Server an");
    else
      out[k.verified] = result(false, "Port " + port +
                                          " offen, aber Fingerprints unterschiedlich — "
                                          "möglicherweise anderer Server dahinter");
  }
  std::string certDir = paths::Get().haproxy_certs_dir;
  std::string acmeDir = certDir + "/.acme";
  std::error_code ec;
  // An existing directory is no error, so repeated tests pass through here.
  std::filesystem::create_directories(acmeDir, ec);
  if (ec) {
    out["9_acme"] =
        result(false, "ACME integriert, aber Verzeichnis nicht anlegbar: " + ec.message());
  } else {
    ::chmod(acmeDir.c_str(), 0700);
    // Creating and writing a real file also catches a read-only or full file system, which
    // permission bits alone would not show.
    std::string probe = acmeDir + "/.probe";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, "ok", 2) == 2;
    if (fd >= 0) ::close(fd);
    if (ok) ::unlink(probe.c_str());
    out["9_acme"] =
        ok ? result(true, "ACME ist integriert (nativ) — keine externe Installation nötig; " +
                              certDir + " beschreibbar")
           : result(false, "ACME integriert, aber " + certDir + " ist nicht beschreibbar");
  }
  writeJSON(w, out);
}

}  // namespace dodive::api
