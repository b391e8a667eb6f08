/*
 * Answers plain HTTP requests with a redirect to their HTTPS address and, independently of that,
 * tells systemd that the program is alive. The redirect handler lets redirectTarget check and
 * rebuild the host, then appends the escaped request URI. The watchdog loop turns a change of the
 * snapshot stamp into a ping through sdNotify, which opens a new socket for each message, so no
 * state is kept between calls.
 */
#include "http/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "http/ipnet.h"
#include "http/listener.h"

namespace dodive::http {

std::string redirectTarget(std::string_view hostHeader, std::string_view httpsPort) {
  std::string host;
  if (auto hp = SplitHostPort(hostHeader)) {
    host = hp->first;
  } else if (hostHeader.size() > 2 && hostHeader.front() == '[' && hostHeader.back() == ']') {
    // A bracketed IPv6 address without a port (what browsers send for port 80).
    host = std::string(hostHeader.substr(1, hostHeader.size() - 2));
    if (!IPAddr::Parse(host)) return {};
  } else {
    host = std::string(hostHeader);
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host.size() > 253) return {};
  // These characters would end the host part of the URL or turn it into user info, and so send the
  // browser elsewhere.
  if (host.find_first_of("/\\@?#") != std::string::npos) return {};
  if (!IPAddr::Parse(host)) {
    for (unsigned char c : host) {
      if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '.' && c != '_') return {};
    }
  }
  bool v6 = host.find(':') != std::string::npos;
  // Brackets were taken off for the checks and are put back here: "[::1]" with port "8443" gives
  // "[::1]:8443", with "443" just "[::1]".
  if (httpsPort.empty() || httpsPort == "443") return v6 ? "[" + host + "]" : host;
  return (v6 ? "[" + host + "]" : host) + ":" + std::string(httpsPort);
}

namespace {
// Keeps the request URI as received but percent-encodes bytes that do not belong in a header
// line (controls, blanks, non-ASCII).
std::string SafeURI(std::string_view uri) {
  std::string out = EscapeHeaderBytes(uri);
  // Without the slash the URI would run into the host or port before it.
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}
}  // namespace

Handler redirectHandler(std::string httpsPort) {
  return [port = std::move(httpsPort)](Request& r, Response& w) {
    std::string target = redirectTarget(r.host, port);
    if (target.empty()) {
      w.Error(400, "Ungültiger Host-Header");
      return;
    }
    w.headers.Set("Content-Type", "text/html; charset=utf-8");
    w.Redirect(301, "https://" + target + SafeURI(r.target));
  };
}

void sdNotify(std::string_view message) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (!env || !*env) return;
  std::string path(env);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Refusing an equal size too keeps one byte for the terminating NUL, which the zeroed struct
  // supplies.
  if (path.size() >= sizeof(sa.sun_path)) return;
  std::memcpy(sa.sun_path, path.data(), path.size());
  // The length tells the kernel where the name ends. An abstract name counts its leading NUL but
  // no terminator, so "@x" adds 2 bytes; the path "/x" adds 3.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') {
    sa.sun_path[0] = '\0';
  } else {
    len += 1;
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) {
    (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

std::optional<std::chrono::nanoseconds> watchdogPeriod() {
  const char* env = std::getenv("WATCHDOG_USEC");
  if (!env || !*env) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(env, &end, 10);
  // errno catches values out of range, *end trailing text such as "30s".
  if (errno != 0 || *end != '\0' || v <= 0) return std::nullopt;
  // Microseconds to nanoseconds, then halved: 30000000 gives 15 s.
  return std::chrono::nanoseconds(v * 1000 / 2);
}

void watchdogLoop(std::chrono::nanoseconds period,
                  const std::function<std::optional<std::string>()>& latest,
                  const safe::StopSignal& stop) {
  std::string kept;
  int stale = 0;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(period);
  // A period below 1 ms is cut to 0 by the cast, and the loop would then spin without waiting.
  if (wait.count() < 1) wait = std::chrono::milliseconds(1);
  while (!stop.WaitFor(wait)) {
    auto t = latest ? latest() : std::nullopt;
    if (t && *t != kept) {
      kept = *t;
      stale = 0;
    } else {
      ++stale;
    }
    // With stamps A, A, A the count runs 0, 1, 2: two pings, then silence until the stamp changes.
    if (stale <= 1) sdNotify("WATCHDOG=1");
  }
}

}  // namespace dodive::http
