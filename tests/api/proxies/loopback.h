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
#include "testutil/rawsocket.h"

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
  testutil::HttpAnswer a = testutil::HttpGet(port, "/", host);
  return {a.status, a.body};
}

}  // namespace dodive::api::testing
