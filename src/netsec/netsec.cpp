#include "netsec/netsec.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace dodive::netsec {
namespace {

std::string_view SplitHost(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto end = addr.find(']');
    if (end != std::string_view::npos) return addr.substr(1, end - 1);
    return addr;
  }
  auto colon = addr.rfind(':');
  // "host:port" has exactly one colon; a bare IPv6 text has several.
  if (colon != std::string_view::npos && addr.find(':') == colon) return addr.substr(0, colon);
  return addr;
}

Status CheckV4(uint32_t a /* host order */, const std::string& text, bool allow_cgnat) {
  bool link_local = (a & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254.0.0/16
  bool multicast = (a & 0xF0000000u) == 0xE0000000u;   // 224.0.0.0/4
  bool unspecified = a == 0;
  if (link_local || multicast || unspecified)
    return Errf("blocked: destination {} is in a forbidden range (link-local/multicast)", text);
  if (!allow_cgnat && (a & 0xFFC00000u) == 0x64400000u)  // 100.64.0.0/10
    return Errf("blocked: destination {} is in the CGNAT metadata range 100.64.0.0/10", text);
  return {};
}

Status Check(std::string_view address, bool allow_cgnat) {
  std::string host(SplitHost(address));
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
    return CheckV4(ntohl(v4.s_addr), host, allow_cgnat);
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return {};  // not an IP: allowed
  const uint8_t* b = v6.s6_addr;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) {
    uint32_t a = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, b + 12, buf, sizeof buf);
    return CheckV4(a, buf, allow_cgnat);
  }
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &v6, text, sizeof text);
  bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;  // fe80::/10
  bool multicast = b[0] == 0xff;                            // ff00::/8
  static const uint8_t kZero[16] = {};
  bool unspecified = std::memcmp(b, kZero, 16) == 0;
  if (link_local || multicast || unspecified)
    return Errf("blocked: destination {} is in a forbidden range (link-local/multicast)", text);
  return {};
}

// What the guard of one transfer knows: which rule it applies, and where it leaves the text of
// a refused destination.
struct TransferGuard {
  bool probe = false;
  std::string* refusal = nullptr;
};

curl_socket_t OpenSocket(void* data, curlsocktype, curl_sockaddr* addr) {
  const auto* guard = static_cast<const TransferGuard*>(data);
  char host[INET6_ADDRSTRLEN] = "";
  if (addr->family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr->addr)->sin_addr, host, sizeof host);
  } else if (addr->family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr->addr)->sin6_addr, host,
              sizeof host);
  }
  if (host[0]) {
    std::string a =
        addr->family == AF_INET6 ? std::string("[") + host + "]:0" : std::string(host) + ":0";
    if (auto s = Check(a, guard->probe); !s) {
      *guard->refusal = s.error().message;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype, addr->protocol);
}

GuardedTransfer Perform(CURL* handle, bool probe) {
  GuardedTransfer t;
  TransferGuard guard{probe, &t.refusal};
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &guard);
  t.code = curl_easy_perform(handle);
  // The guard lives on this stack frame: the handle must not call it after the return.
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, nullptr);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, nullptr);
  return t;
}

}  // namespace

Status Control(std::string_view, std::string_view address) {
  return Check(address, false);
}
Status ControlProbe(std::string_view address) {
  return Check(address, true);
}

GuardedTransfer PerformGuarded(CURL* handle) {
  return Perform(handle, false);
}

GuardedTransfer PerformGuardedProbe(CURL* handle) {
  return Perform(handle, true);
}

namespace {

std::string ResolverReason(int code) {
  switch (code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return "Name unbekannt";
    case EAI_AGAIN:
      return "Namensauflösung vorübergehend fehlgeschlagen (DNS nicht erreichbar?)";
    case EAI_FAIL:
      return "Namensserver meldet einen Fehler";
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return "keine Adresse dieser Art zum Namen";
#endif
    case EAI_MEMORY:
      return "kein Speicher";
    case EAI_SYSTEM:
      return std::strerror(errno);
    default:
      return gai_strerror(code);
  }
}

std::string ConnectReason(int err) {
  switch (err) {
    case ECONNREFUSED:
      return "Verbindung abgelehnt (kein Dienst auf diesem Port)";
    case EHOSTUNREACH:
      return "Host nicht erreichbar";
    case ENETUNREACH:
      return "Netz nicht erreichbar";
    case ETIMEDOUT:
      return "Zeitüberschreitung";
    case ECONNRESET:
      return "Verbindung zurückgesetzt";
    case EACCES:
    case EPERM:
      return "Verbindung nicht erlaubt";
    case EADDRNOTAVAIL:
      return "keine passende lokale Adresse";
    default:
      return std::strerror(err);
  }
}

}  // namespace

std::string LookupFailed(std::string_view target, std::string_view host, int gaiCode) {
  return "Verbindung zu " + std::string(target) + " nicht möglich: " + std::string(host) +
         " lässt sich nicht auflösen: " + ResolverReason(gaiCode);
}

std::string ConnectFailed(std::string_view target, int err) {
  return "Verbindung zu " + std::string(target) + " fehlgeschlagen: " + ConnectReason(err);
}

namespace {

std::string FailedHost(CURL* handle) {
  if (!handle) return {};
  char* url = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return {};
  CURLU* u = curl_url();
  std::string host;
  char* h = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
    host = h;
    curl_free(h);
  }
  curl_url_cleanup(u);
  return host;
}

}  // namespace

std::string TransferFailed(CURL* handle, int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_RESOLVE_HOST: {
      std::string host = FailedHost(handle);
      return (host.empty() ? std::string("Name") : host) +
             " lässt sich nicht auflösen (DNS-Name unbekannt oder kein Namensserver erreichbar)";
    }
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Proxy-Name lässt sich nicht auflösen";
    case CURLE_COULDNT_CONNECT: {
      long err = 0;
      if (handle && curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &err) == CURLE_OK && err != 0)
        return "Verbindung fehlgeschlagen: " + ConnectReason(static_cast<int>(err));
      return "Verbindung fehlgeschlagen";
    }
    case CURLE_OPERATION_TIMEDOUT:
      return "Zeitüberschreitung (keine Antwort in der erlaubten Zeit)";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "Zertifikat des Servers ist nicht vertrauenswürdig oder passt nicht zum Namen";
    case CURLE_SSL_CONNECT_ERROR:
      return "TLS-Verbindungsaufbau fehlgeschlagen";
    case CURLE_SSL_CACERT_BADFILE:
      return "CA-Zertifikate nicht lesbar";
    case CURLE_GOT_NOTHING:
      return "Server hat die Verbindung ohne Antwort geschlossen";
    case CURLE_SEND_ERROR:
      return "Fehler beim Senden (Verbindung unterbrochen)";
    case CURLE_RECV_ERROR:
      return "Fehler beim Empfangen (Verbindung unterbrochen)";
    case CURLE_PARTIAL_FILE:
      return "Antwort unvollständig (Verbindung vorzeitig beendet)";
    case CURLE_WEIRD_SERVER_REPLY:
      return "unverständliche Antwort des Servers";
    case CURLE_TOO_MANY_REDIRECTS:
      return "zu viele Weiterleitungen";
    case CURLE_URL_MALFORMAT:
      return "ungültige URL";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "Protokoll nicht erlaubt";
    case CURLE_LOGIN_DENIED:
      return "Anmeldung abgelehnt";
    case CURLE_ABORTED_BY_CALLBACK:
      return "Übertragung abgebrochen";
    case CURLE_OUT_OF_MEMORY:
      return "kein Speicher";
    default:
      return std::string("Übertragung fehlgeschlagen (") +
             curl_easy_strerror(static_cast<CURLcode>(code)) + ")";
  }
}

std::string TransferFailed(CURL* handle, const GuardedTransfer& t) {
  if (t.code == CURLE_COULDNT_CONNECT && !t.refusal.empty()) return t.refusal;
  return TransferFailed(handle, t.code);
}

std::string ConnectTimedOut(std::string_view target) {
  return "Verbindung zu " + std::string(target) +
         " fehlgeschlagen: Zeitüberschreitung (keine Antwort)";
}

}  // namespace dodive::netsec
