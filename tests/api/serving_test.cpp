// The listener under load and at shutdown, on the real route table: writes waiting for the
// apply lock leave reads answering; a shutdown lets running requests answer and closes idle
// connections; at the connection cap the oldest idle connection makes room.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "api/account/account.h"
#include "api/apply.h"
#include "api/client.h"
#include "api/served_app.h"
#include "api/server.h"
#include "api/server_fixture.h"
#include "api/templates.h"
#include "auth/auth.h"
#include "http/listener.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/users.h"
#include "testutil/rawsocket.h"
#include "testutil/testutil.h"

namespace dodive::api {
namespace {

using namespace std::chrono_literals;

using testutil::ConnectLoopback;

void Send(int fd, std::string_view bytes) {
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Reads until the server closes; "<no close>" is appended when the read timed out instead.
std::string ReadToClose(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  if (n < 0) out += "<no close>";
  return out;
}

// Reads one answer of a kept-alive connection (header and Content-Length body).
std::string ReadAnswer(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = out.find("Content-Length: ");
      size_t len = cl == std::string::npos ? 0 : std::stoul(out.substr(cl + 16));
      if (out.size() >= end + 4 + len) return out;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out + "<closed>";
    out.append(buf, static_cast<size_t>(n));
  }
}

// The served route table with the administrator signed in.
class Serving : public apitest::ServedApp {
 protected:
  void SetUp() override {
    ServedApp::SetUp();
    if (HasFatalFailure()) return;
    auto sess = auth::CreateSession(*db_, admin_.ID, "127.0.0.1", "test");
    ASSERT_TRUE(sess) << sess.error().message;
    cookie = "Cookie: zerv_session=" + sess->Token;
    InitOnboarding(*srv);
    csrf = srv->csrf->tokenFor(sess->Token);
  }
  void Listen(ListenerOptions lo = {}) { ServedApp::Listen(lo, tmp.str()); }

  std::string cookie, csrf;
};

// More writes than there are workers wait for the apply lock; /healthz, the sign-in page and
// a signed-in page still answer, and the writes answer once the lock is free.
TEST_F(Serving, WritesWaitingForTheApplyLockLeaveReadsAnswering) {
  Listen();
  std::atomic<int> answered{0};
  std::vector<long> statuses(24, 0);
  std::vector<std::thread> writers;
  {
    auto apply = LockApply();
    for (size_t i = 0; i < statuses.size(); ++i) {
      writers.emplace_back([&, i] {
        statuses[i] = apitest::Post(base + "/proxies/999/toggle", "csrf_token=" + csrf,
                                    {cookie, "Content-Type: application/x-www-form-urlencoded"})
                          .status;
        answered++;
      });
    }
    // Every write has reached the server and waits there.
    EXPECT_TRUE(testutil::WaitUntil([&] { return http_->BusyConnections() >= statuses.size(); }))
        << http_->BusyConnections();
    EXPECT_EQ(apitest::Get(base + "/healthz").status, 200);
    EXPECT_EQ(apitest::Get(base + "/login").status, 200);
    EXPECT_EQ(apitest::Get(base + "/profile", {cookie}).status, 200);
    EXPECT_EQ(answered.load(), 0) << "a write passed the held apply lock";
  }
  for (auto& t : writers) t.join();
  for (long s : statuses) EXPECT_EQ(s, 404);
}

// Shutdown: no new connections, an idle keep-alive connection closes at once, a request whose
// body is still arriving gets its answer (and the connection closes after it).
TEST_F(Serving, ShutdownLetsARunningRequestAnswerAndClosesIdleConnections) {
  Listen();
  int idle = ConnectLoopback(http_->Port());
  Send(idle, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(ReadAnswer(idle).starts_with("HTTP/1.1 200"));
  // The answered connection waits for its next request.
  ASSERT_TRUE(testutil::WaitUntil([&] { return http_->BusyConnections() == 0; }));
  const std::string form = "username=admin&password=falsch-falsch";
  int running = ConnectLoopback(http_->Port());
  Send(running,
       "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form.substr(0, 10));
  // The header is read, the body not yet whole.
  ASSERT_TRUE(testutil::WaitUntil([&] { return http_->BusyConnections() == 1; }));
  std::atomic<bool> done{false};
  bool answered = false;
  std::thread stopper([&] {
    answered = http_->Shutdown(10s);
    done = true;
  });
  EXPECT_EQ(ReadToClose(idle), "");
  ::close(idle);
  // The listening socket closes on its own I/O thread, maybe after the idle connection did.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    int fd = ConnectLoopback(http_->Port());
    if (fd >= 0) ::close(fd);
    return fd < 0;
  })) << "new connections are still accepted";
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done.load()) << "shutdown did not wait for the running request";
  Send(running, form.substr(10));
  std::string answer = ReadToClose(running);
  ::close(running);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 303")) << answer.substr(0, 200);  // back to the form
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  stopper.join();
  EXPECT_TRUE(answered);
}

// A request still running when the grace ends is cut off; Shutdown says so.
TEST_F(Serving, ShutdownGraceEnds) {
  Listen();
  int running = ConnectLoopback(http_->Port());
  Send(running, "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nusername=");
  // The header is read: the request runs (an unread header would leave the connection idle).
  ASSERT_TRUE(testutil::WaitUntil([&] { return http_->BusyConnections() == 1; }));
  EXPECT_FALSE(http_->Shutdown(200ms));
  EXPECT_EQ(ReadToClose(running), "");
  ::close(running);
}

// At the cap a new connection closes the one that has waited longest for a request, so idle
// clients never lock others out; with every connection busy a new one gets 503.
TEST_F(Serving, AtTheCapTheOldestIdleConnectionMakesRoom) {
  ListenerOptions lo;
  lo.maxConnections = 20;
  Listen(lo);
  std::vector<int> idle;
  for (int i = 0; i < 60; ++i) {
    int fd = ConnectLoopback(http_->Port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    // Accepted in order, so "oldest" is well defined.
    if (i < 20) std::this_thread::sleep_for(5ms);
  }
  int fresh = ConnectLoopback(http_->Port());
  Send(fresh, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(ReadToClose(fresh).starts_with("HTTP/1.1 200"));
  ::close(fresh);
  // The first connections were closed to make room; the newest still wait.
  EXPECT_EQ(ReadToClose(idle.front()), "");
  // A connection closed to make room is counted until its own thread has let it go.
  testutil::WaitUntil([&] { return http_->Connections() <= 21u; });
  EXPECT_LE(http_->Connections(), 21u);
  for (int fd : idle) ::close(fd);
  // The server has let all of them go.
  ASSERT_TRUE(testutil::WaitUntil([&] { return http_->Connections() == 0u; }))
      << http_->Connections();

  // Every connection busy: requests whose bodies are still arriving. Each header is read
  // before the next connection arrives, so none of them is taken for an idle one.
  std::vector<int> busy;
  for (size_t i = 0; i < 20; ++i) {
    int fd = ConnectLoopback(http_->Port());
    Send(fd, "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nu");
    busy.push_back(fd);
    ASSERT_TRUE(testutil::WaitUntil([&] { return http_->BusyConnections() == i + 1; }))
        << http_->BusyConnections() << " busy of " << http_->Connections();
  }
  int refused = ConnectLoopback(http_->Port());
  std::string answer = ReadToClose(refused);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
  ::close(refused);
  for (int fd : busy) ::close(fd);
}

TEST(ConnectionCap, DefaultFollowsTheDescriptorLimit) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  struct Case {
    rlim_t soft;
    size_t cap;
  } cases[] = {{1024, 512}, {20, 16}, {std::min<rlim_t>(old.rlim_max, 1u << 20), 4096}};
  for (const auto& c : cases) {
    rlimit l = old;
    l.rlim_cur = c.soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &l), 0);
    EXPECT_EQ(DefaultMaxConnections(), c.cap) << c.soft;
  }
  // Raised to the hard limit.
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(RaiseDescriptorLimit(), static_cast<uint64_t>(old.rlim_max));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
}

}  // namespace
}  // namespace dodive::api
