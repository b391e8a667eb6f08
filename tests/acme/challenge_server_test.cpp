// The HTTP-01 answering server against slow local clients: they hold nobody else, a request has
// one deadline for the whole of it, and the clean-up ends the server at once.
#include "acme/challenge_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>
#include <vector>

#include "testutil/rawsocket.h"

namespace dodive::acme::detail {
namespace {

using namespace std::chrono_literals;

const std::string kPath = "/.well-known/acme-challenge/tok-123";
const std::string kKeyAuth = "tok-123.thumbprint";

// Whether the server has closed `fd` (or answered on it), waiting at most `wait`.
bool ClosedByServer(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// Slow clients, as many as the server keeps open, each with half a request line sent: fast
// clients are answered beside them, and a connection past the bound closes the oldest. The clean-up
// returns while the slow clients are still within their (long) deadline, and closes them.
TEST(ChallengeServer, SlowClientsHoldNobodyAndStopEndsAtOnce) {
  auto s = ChallengeServer::Start(0, kPath, kKeyAuth, 1h);
  ASSERT_TRUE(s) << s.error().message;
  const int port = (*s)->Port();
  std::vector<int> slow;
  for (size_t i = 0; i < ChallengeServer::kMaxConnections; ++i) {
    int fd = testutil::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "GET /.well-known/acme", 21, MSG_NOSIGNAL), 21);
    slow.push_back(fd);
  }
  struct Case {
    const char* request;
    const char* status;
    bool keyAuth;
  } cases[] = {
      {"GET /.well-known/acme-challenge/tok-123 HTTP/1.1\r\nHost: a.test\r\n\r\n", "200 OK", true},
      {"POST /.well-known/acme-challenge/tok-123 HTTP/1.0\r\n\r\n", "200 OK", true},
      {"GET /.well-known/acme-challenge/other HTTP/1.1\r\nHost: a.test\r\n\r\n", "404 Not Found",
       false},
      {"GET /.well-known/acme-challenge/tok-123?x HTTP/1.1\r\n\r\n", "404 Not Found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::string a = testutil::ExchangeToClose(port, c.request);
    EXPECT_TRUE(a.starts_with(std::string("HTTP/1.1 ") + c.status)) << a;
    EXPECT_EQ(a.ends_with("\r\n\r\n" + kKeyAuth), c.keyAuth) << a;
  }
  // The first of them pushed the oldest slow client out (the others came with a place free);
  // the rest are still open.
  EXPECT_TRUE(ClosedByServer(slow[0], 20s));
  for (size_t i = 1; i < slow.size(); ++i) EXPECT_FALSE(ClosedByServer(slow[i], 0ms)) << i;
  auto stopped = std::async(std::launch::async, [&] { (*s)->Stop(); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  for (size_t i = 1; i < slow.size(); ++i) EXPECT_TRUE(ClosedByServer(slow[i], 0ms)) << i;
  for (int fd : slow) ::close(fd);
  // The port is free again for the next authorization.
  auto again = ChallengeServer::Start(port, kPath, kKeyAuth);
  ASSERT_TRUE(again) << again.error().message;
}

// A client that sends a byte now and then never finishes its request: it is closed at its
// deadline without an answer, however regularly its bytes come.
TEST(ChallengeServer, ATricklingRequestEndsAtItsDeadline) {
  auto s = ChallengeServer::Start(0, kPath, kKeyAuth, 300ms);
  ASSERT_TRUE(s) << s.error().message;
  int fd = testutil::ConnectLoopback((*s)->Port());
  ASSERT_GE(fd, 0);
  std::atomic<bool> closed{false};
  std::thread trickle([&] {
    const std::string line = "GET " + kPath + " HTTP/1.1\r\nX-Slow: ";
    for (size_t i = 0; !closed; ++i) {
      if (::send(fd, i < line.size() ? &line[i] : "x", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::string got;
  char buf[512];
  ssize_t n;
  // The read gives up after 20 s (ConnectLoopback), far past the deadline on any host.
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  closed = true;
  trickle.join();
  // A close with request bytes still unread comes as a reset.
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "the server did not close the connection";
  EXPECT_EQ(got, "");
  ::close(fd);
}

}  // namespace
}  // namespace dodive::acme::detail
