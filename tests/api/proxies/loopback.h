// Loopback peers of the proxy-page tests: a tiny HTTP backend and a plain HTTP GET.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "testutil/loopback_server.h"

namespace dodive::api::testing {

// A loopback HTTP server that answers every request with 200 and `tag`.
class TinyBackend {
 public:
  TinyBackend(int port, std::string tag)
      : tag_(std::move(tag)), server_(port, 16, [this](int c) {
          char buf[4096];
          (void)!::read(c, buf, sizeof(buf));
          std::string resp = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(tag_.size()) + "\r\n\r\n" + tag_;
          (void)!::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
          ::close(c);
        }) {}
  bool ok() const { return server_.ok(); }

 private:
  std::string tag_;
  testutil::LoopbackServer server_;
};

// GET / with a Host header to 127.0.0.1:port; the status and body ("" when no answer).
inline std::pair<int, std::string> Get(int port, const std::string& host) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return {0, ""};
  }
  std::string req = "GET / HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (resp.size() < 12) return {0, ""};
  auto at = resp.find("\r\n\r\n");
  return {std::atoi(resp.substr(9, 3).c_str()), at == std::string::npos ? "" : resp.substr(at + 4)};
}

}  // namespace dodive::api::testing
