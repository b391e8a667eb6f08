// Time of one Poll of a 100,000-decision startup answer (served from loopback in the Local
// API's wire format) beside nlohmann::json::parse of the same body: what the client adds to
// the bare decoding (checks of every value, the sorted set, the snapshot).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "crowdsec/client.h"
#include "testutil/loopback_server.h"

using Clock = std::chrono::steady_clock;

namespace {

// Spreads i over the last three octets: 70000 becomes 10.1.17.112. Values are distinct for n up to
// 2^24, which the count check in main depends on, since a set would merge duplicates.
std::string Body(int n) {
  nlohmann::json dec = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    std::string ip = "10." + std::to_string((i >> 16) & 255) + "." +
                     std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
    dec.push_back({{"id", i + 1},
                   {"origin", i % 10 == 0 ? "crowdsec" : "CAPI"},
                   {"type", "ban"},
                   {"scope", "Ip"},
                   {"value", ip},
                   {"duration", "3h59m59.450093014s"},
                   {"scenario", "crowdsecurity/http-probing"}});
  }
  return nlohmann::json{{"new", dec}, {"deleted", nlohmann::json::array()}}.dump();
}

}  // namespace

int main() {
  // Built once and used both as the server's answer and as the parser's input, so the two timings
  // handle identical bytes.
  const std::string body = Body(100000);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // The port stays zero, so the kernel picks a free one; getsockname then writes it into a, from
  // where the client's URL takes it.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Listening starts before the thread does, so a connection that arrives before the first accept
  // waits in the queue instead of being refused.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) return 1;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> stop{false};
  // The thread uses fd, body and stop by reference, so it has to be joined before they go out of
  // scope.
  std::thread srv([&] {
    while (!stop) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      dodive::testutil::ReadHead(c);  // the request itself does not matter
      // Content-Length states the exact body size, and each connection carries one answer and is
      // then closed, so every poll connects anew.
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      dodive::testutil::SendAll(c, resp);
      ::close(c);
    }
  });
  const int rounds = 5;
  double poll_ms = 0, parse_ms = 0;
  for (int i = 0; i < rounds; ++i) {
    // A new client each round, so no round begins with the values of the one before and each poll
    // has to build the full set.
    dodive::crowdsec::Client client;
    client.SetConfig("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "bench-key");
    auto t0 = Clock::now();
    auto r = client.Poll();
    poll_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r || client.Count() != 100000) {
      std::fprintf(stderr, "poll failed or short: %zu\n", client.Count());
      return 1;
    }
    t0 = Clock::now();
    // j lives until the end of the round, so freeing the parsed tree is not timed. The size check
    // after the clock also keeps the result in use.
    auto j = nlohmann::json::parse(body);
    parse_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (j["new"].size() != 100000) return 1;
  }
  // The flag alone would not wake a thread blocked in accept. On Linux, shutting down the
  // listening socket makes accept fail, the thread returns, and join can finish.
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  srv.join();
  std::printf("%-28s %10s %10s %8s\n", "case", "poll ms", "parse ms", "ratio");
  // Both totals cover the same number of rounds, so their ratio equals the ratio of the means.
  std::printf("%-28s %10.1f %10.1f %8.2f\n", "startup, 100000 decisions", poll_ms / rounds,
              parse_ms / rounds, poll_ms / parse_ms);
  return 0;
}
