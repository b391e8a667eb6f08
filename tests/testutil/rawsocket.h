// Plain TCP sockets for tests that speak to a listener byte by byte.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

namespace dodive::testutil {

// A connection to 127.0.0.1:`port`, or -1 when it is refused. Reads on it give up after 20 s,
// only so a broken server cannot hang the test run.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes `bytes` on a fresh connection to 127.0.0.1:`port` and reads until the server closes
// it: "<refused>" when nobody listens, "<short send>" before the answer when the bytes did not
// all go out, "<no close>" after it when the read gave up instead of seeing the close.
inline std::string ExchangeToClose(int port, std::string_view bytes) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "<refused>";
  std::string out;
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    out = "<short send>";
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  if (n < 0) out += "<no close>";
  ::close(fd);
  return out;
}

// A loopback port the kernel had free a moment ago, for a server the test starts.
// It lies below the kernel's ephemeral range (32768 and up on Debian): a port the kernel hands
// out there is taken again a moment later as the source port of any outgoing connection on the
// machine (other tests, a running appliance), before the server the test starts binds it.
inline int FreeLoopbackPort() {
  // The port a loopback socket bound to `port` gets (0: the kernel's choice), or 0 when taken.
  auto bound = [](int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    return ok ? static_cast<int>(ntohs(a.sin_port)) : 0;
  };
  static std::atomic<unsigned> picks{0};
  std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()) ^ picks++);
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (int port = bound(20000 + static_cast<int>(pick() % 12000))) return port;
  }
  // Every pick taken: one the kernel has free now.
  return bound(0);
}

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string body;
};

// A plain HTTP/1.0 GET to 127.0.0.1:port with the Host header `host`.
inline HttpAnswer HttpGet(int port, const std::string& path = "/",
                          const std::string& host = "test") {
  HttpAnswer a;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return a;
  }
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!resp.starts_with("HTTP/1.") || resp.size() < 12) return a;
  a.status = std::atoi(resp.substr(9, 3).c_str());
  if (size_t at = resp.find("\r\n\r\n"); at != std::string::npos) a.body = resp.substr(at + 4);
  return a;
}

// The status code of a plain HTTP/1.0 GET to 127.0.0.1:port, 0 when there is no answer.
inline int HttpStatus(int port, const std::string& path = "/") {
  return HttpGet(port, path).status;
}

}  // namespace dodive::testutil
