// Request bodies against the real listener, as a hostile client sends them: a body is read only
// once the route is known and its gates passed, so a refused request is answered at once and
// its large body never read; only a signed-in administrator on the restore routes may send
// more than 32 MiB; uploads spooled to disk are bounded across connections.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "api/client.h"
#include "api/middleware.h"
#include "api/served_app.h"
#include "api/server.h"
#include "api/server_fixture.h"
#include "api/templates.h"
#include "auth/auth.h"
#include "http/listener.h"
#include "http/router.h"
#include "store/db.h"
#include "store/restore.h"
#include "store/settings.h"
#include "store/users.h"
#include "testutil/rawsocket.h"
#include "testutil/testutil.h"

namespace dodive::api {
namespace {

using namespace std::chrono_literals;

struct Exchange {
  std::string answer;  // everything the server sent until it closed
  uint64_t sent = 0;   // body bytes the client got out before the server closed
  std::chrono::milliseconds took{0};
};

// Sends the header, then streams up to `bodyBytes` of body from a second thread while the
// answer is read until the server closes the connection.
Exchange SendWhileReading(int port, const std::string& head, uint64_t bodyBytes) {
  Exchange ex;
  int fd = testutil::ConnectLoopback(port);
  EXPECT_GE(fd, 0) << "connect";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::atomic<uint64_t> sent{0};
  std::thread sender([&] {
    std::string chunk(64 * 1024, 'x');
    while (sent < bodyBytes) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bodyBytes - sent));
      ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<uint64_t>(w);
    }
  });
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) ex.answer.append(buf, static_cast<size_t>(n));
  if (n < 0 && errno == EAGAIN) ex.answer += "<no close>";
  ex.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  ex.sent = sent;
  return ex;
}

// Writes the bytes and reads until the server closes.
std::string RawExchange(int port, const std::string& bytes) {
  return SendWhileReading(port, bytes, 0).answer;
}

size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

bool TempDirEmpty(const testutil::TempDir& tmp) {
  return std::filesystem::is_empty(tmp.path() / "spool");
}

// An administrator's sign-in, and the administrator's save `save` when one is given, are
// answered while every connection of `waiting` is still open and unanswered: none of them holds
// what the sign-in or the save needs.
void ExpectSignInWhileUnanswered(const std::string& base, const std::vector<int>& waiting,
                                 const std::optional<apitest::Call>& save = std::nullopt) {
  auto signIn = apitest::Post(base + "/login", "username=admin&password=admin-pass-1",
                              {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(signIn.status, 303);
  EXPECT_EQ(signIn.Header("Location"), "/");
  if (save) {
    auto saved = apitest::Do(*save);
    EXPECT_EQ(saved.status, 204) << saved.body;
  }
  for (int fd : waiting) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "revents " << p.revents;
  }
}

// The served route table, its uploads spooled to a folder of their own.
class AppBodies : public apitest::ServedApp {
 protected:
  void SetUp() override {
    ServedApp::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(tmp.path() / "spool");
    Listen({}, tmp / "spool");
  }
};

TEST_F(AppBodies, ARefusedRequestIsAnsweredAtOnceWithoutReadingItsBody) {
  const uint64_t hundredMiB = 100ull << 20;
  struct Case {
    const char* name;
    std::string head;
    std::string answer;
  } cases[] = {
      {"no route", "POST /nirgends HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 404"},
      {"signed-in route without session", "POST /proxies HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 303"},
      {"signed-in JSON without session",
       "POST /api/proxies/preview-config HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n",
       "HTTP/1.1 303"},
      {"unknown session", "POST /proxies/new HTTP/1.1\r\nHost: x\r\nCookie: zerv_session=abc\r\n",
       "HTTP/1.1 303"},
      // The sign-in form is read behind its gate, but a declared length above the limit
      // fails the read before anything of it is read.
      {"sign-in form over the limit",
       "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n",
       "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    for (bool chunked : {false, true}) {
      std::string head =
          c.head + (chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                            : "Content-Length: " + std::to_string(hundredMiB) + "\r\n\r\n");
      if (chunked && std::string_view(c.name) == "sign-in form over the limit") continue;
      // A chunked body: one chunk of 100 MiB announced, then its bytes.
      if (chunked) head += "6400000\r\n";
      Exchange ex = SendWhileReading(http_->Port(), head, hundredMiB);
      SCOPED_TRACE(std::string(c.name) + (chunked ? " (chunked)" : ""));
      EXPECT_TRUE(ex.answer.starts_with(c.answer)) << ex.answer.substr(0, 120);
      EXPECT_NE(ex.answer.find("Connection: close"), std::string::npos) << ex.answer.substr(0, 300);
      EXPECT_EQ(ex.answer.find("<no close>"), std::string::npos);
      // What got out before the close is what the socket buffers held, not the body.
      EXPECT_LT(ex.sent, 32ull << 20);
      EXPECT_LT(ex.took, 10s);
      EXPECT_TRUE(TempDirEmpty(tmp));
    }
  }
  EXPECT_EQ(apitest::Get("http://127.0.0.1:" + std::to_string(http_->Port()) + "/healthz").status,
            200);
}

// A body over its route's limit is answered 413 with the reason: the sign-in and the public
// enrollment steps take small forms only, and a signed-in form cut at 32 MiB is not mistaken
// for one without its CSRF token.
TEST_F(AppBodies, ABodyOverItsLimitIsAnswered413WithTheReason) {
  auto session = auth::CreateSession(*db_, admin_.ID, "127.0.0.1", "bodies");
  ASSERT_TRUE(session);
  struct Case {
    const char* path;
    size_t bytes;
    bool signedIn;
  } cases[] = {
      {"/login", 100u << 10, false},
      {"/login/2fa", 100u << 10, false},
      {"/enroll/abc/handoff", 100u << 10, false},
      {"/enroll/abc/password-mail", 100u << 10, false},
      {"/proxies", (32u << 20) + 1, true},
  };
  for (const auto& c : cases) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(std::string(c.path) + (chunked ? " (chunked)" : ""));
      apitest::Call call;
      call.method = "POST";
      call.url = base + c.path;
      call.body = "username=" + std::string(c.bytes, 'a');
      call.expectContinue = true;
      call.headers = {"Content-Type: application/x-www-form-urlencoded"};
      if (chunked) call.headers.push_back("Transfer-Encoding: chunked");
      if (c.signedIn) call.headers.push_back("Cookie: zerv_session=" + session->Token);
      auto r = apitest::Do(call);
      EXPECT_EQ(r.status, 413) << r.body.substr(0, 200);
      EXPECT_EQ(r.body, std::string(kBodyTooLargeText) + "\n");
    }
  }
  // A small sign-in form is still read and judged.
  auto ok = apitest::Post(base + "/login", "username=nobody&password=x",
                          {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.Header("Location"), "/login?error=invalid");
}

TEST_F(AppBodies, ASmallRefusedBodyKeepsTheConnection) {
  std::string body(1000, 'a');
  std::string out = RawExchange(
      http_->Port(), "POST /nirgends HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + body +
                         "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 404")) << out.substr(0, 100);
  EXPECT_EQ(Count(out, "HTTP/1.1 200"), 1u) << out;
}

// Forty clients trickle a chunked sign-in form past the 64 KiB limit (a first chunk of 70,000
// bytes, then one byte at a time) and forty more below it, half of them after waiting for
// "100 Continue": those past the limit are answered 413 as soon as they pass it, those below
// it hold no worker, and a sign-in beside them all is answered while every trickle below the
// limit is still open and unanswered. The read deadline is long, so that a worker held by a
// trickle would keep the sign-in waiting well beyond the ceilings here.
TEST_F(AppBodies, TricklingChunkedBodiesHoldNoWorkerAndPastTheLimitAre413AtOnce) {
  http_->Shutdown();
  http::ListenerOptions lo;
  lo.readTimeout = 150s;
  Listen(lo, tmp / "spool");
  const std::string head =
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n";
  auto open = [&](const std::string& extra) {
    int fd = testutil::ConnectLoopback(http_->Port());
    EXPECT_GE(fd, 0) << "connect";
    timeval tv{90, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string h = head + extra + "\r\n";
    EXPECT_EQ(::send(fd, h.data(), h.size(), MSG_NOSIGNAL), static_cast<ssize_t>(h.size()));
    return fd;
  };
  auto sendAll = [](int fd, const std::string& b) {
    EXPECT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  };
  // The answer's head, or what came before the server closed or the ceiling passed.
  auto answerHead = [](int fd) {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) out += c;
    return out;
  };
  std::vector<int> over, under;
  const std::string firstChunk = "11170\r\n" + std::string(70000, 'a') + "\r\n";
  for (int i = 0; i < 40; ++i) {
    over.push_back(open(""));
    sendAll(over.back(), firstChunk);
  }
  for (int i = 0; i < 40; ++i) {
    bool waits = i % 2 == 0;
    int fd = open(waits ? "Expect: 100-continue\r\n" : "");
    if (waits) {
      EXPECT_EQ(answerHead(fd), "HTTP/1.1 100 Continue\r\n\r\n");
    }
    sendAll(fd, "9\r\nusername=\r\n");
    under.push_back(fd);
  }
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread trickle([&] {
    std::unique_lock l(mu);
    while (!stop) {
      for (int fd : over) ::send(fd, "1\r\nb\r\n", 6, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int fd : under) ::send(fd, "1\r\nb\r\n", 6, MSG_NOSIGNAL | MSG_DONTWAIT);
      cv.wait_for(l, 1s, [&] { return stop; });
    }
  });
  for (int fd : over) {
    std::string a = answerHead(fd);
    EXPECT_TRUE(a.starts_with("HTTP/1.1 413")) << a.substr(0, 120);
  }
  // A sign-in is answered while every trickle below the limit is still open and unanswered.
  ExpectSignInWhileUnanswered(base, under);
  {
    std::lock_guard l(mu);
    stop = true;
  }
  cv.notify_all();
  trickle.join();
  for (int fd : over) ::close(fd);
  for (int fd : under) ::close(fd);
}

// A signed-in user cannot hold the workers with slow bodies: the session, the role and a token
// in the X-CSRF-Token header are judged as soon as a request's header is in, before any of its
// body is read; one user reads at most kBodyReadsPerUser bodies at once over all of its
// sessions, viewers together at most kBodyReadsOthers, and administrators have the rest of the
// workers for slow bodies to themselves. A viewer trickles ten uploads to the certificate
// upload with a wrong header token, five of them after a first chunk past 64 KiB (refused, the
// rest of the body never read), and, signed in six times, three uploads per session with the
// right token to its own profile: the user's share is read on, the others are refused 429.
// Three more viewers trickle one upload past their share each, until the viewers' room is
// held. Beside them the administrator signs in, saves and restores a database backup; then
// administrators send one slow upload more than their own room holds, and the one judged last is
// refused 429. Everything is answered while every held upload is still open and unanswered. The
// read deadline is long, so that a worker held by a trickle would keep them waiting well beyond
// the ceilings here.
TEST_F(AppBodies, ASignedInUsersSlowBodiesAreJudgedFirstAndHoldOnlyTheirShareOfTheWorkers) {
  http_->Shutdown();
  http::ListenerOptions lo;
  lo.readTimeout = 150s;
  Listen(lo, tmp / "spool");
  auto viewerUser = AddUser("vera", "viewer");
  std::vector<std::string> viewerSessions;
  for (int i = 0; i < 6; ++i) {
    auto s = auth::CreateSession(*db_, viewerUser->ID, "127.0.0.1", "bodies");
    ASSERT_TRUE(s);
    viewerSessions.push_back(s->Token);
  }
  const std::string viewer = viewerSessions[0];
  auto admin = auth::CreateSession(*db_, admin_.ID, "127.0.0.1", "bodies");
  ASSERT_TRUE(admin);
  const std::string viewerToken = srv->csrf->tokenFor(viewer);
  const std::string adminToken = srv->csrf->tokenFor(admin->Token);
  auto open = [&](const std::string& path, const std::string& session, const std::string& csrf) {
    int fd = testutil::ConnectLoopback(http_->Port());
    EXPECT_GE(fd, 0) << "connect";
    timeval tv{90, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string h = "POST " + path +
                    " HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    "Transfer-Encoding: chunked\r\nCookie: zerv_session=" +
                    session + "\r\nX-CSRF-Token: " + csrf + "\r\n\r\n";
    EXPECT_EQ(::send(fd, h.data(), h.size(), MSG_NOSIGNAL), static_cast<ssize_t>(h.size()));
    return fd;
  };
  const std::string firstChunk = "11170\r\n" + std::string(70000, 'a') + "\r\n";
  // The answer's head and body, up to the server's close (or what came before the ceiling).
  auto answer = [](int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  };

  // Refused as soon as the header is in, the body not yet sent, and the connection closed.
  struct Case {
    const char* what;
    std::string path, session, csrf, answer;
  } cases[] = {
      {"a wrong header token", "/proxies", admin->Token, "bogus", "Forbidden – CSRF token invalid"},
      {"a viewer on an administrator's route, with the right token", "/settings/timezone", viewer,
       viewerToken, "Forbidden: viewers cannot modify configuration"},
      {"a viewer's upload with a wrong header token", "/certificates/upload", viewer, "bogus",
       "Forbidden: viewers cannot modify configuration"},
      {"an unknown session", "/proxies", std::string(64, 'f'), "bogus", "Location: /login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = open(c.path, c.session, c.csrf);
    std::string a = answer(fd);
    ::close(fd);
    EXPECT_NE(a.find("Connection: close"), std::string::npos) << a;
    EXPECT_NE(a.find(c.answer), std::string::npos) << a;
  }

  // Every upload to the profile: the viewer's three per session, and the other viewers' one
  // past their share each; further administrators, stored before the backup is taken.
  std::vector<int> refused, own;
  for (int i = 0; i < 10; ++i) {
    refused.push_back(open("/certificates/upload", viewer, "bogus"));
    if (i % 2 == 0) ::send(refused.back(), firstChunk.data(), firstChunk.size(), MSG_NOSIGNAL);
  }
  auto upload = [&](const std::string& path, const std::string& session) {
    own.push_back(open(path, session, srv->csrf->tokenFor(session)));
    ::send(own.back(), firstChunk.data(), firstChunk.size(), MSG_NOSIGNAL);
  };
  std::vector<std::string> otherViewers, admins{admin->Token};
  for (int v = 0; v < 3; ++v) {
    auto u = AddUser("viewer" + std::to_string(v), "viewer");
    auto s = auth::CreateSession(*db_, u->ID, "127.0.0.1", "bodies");
    ASSERT_TRUE(s);
    otherViewers.push_back(s->Token);
  }
  for (int a = 1; a <= kBodyReadsAdmins / kBodyReadsPerUser; ++a) {
    auto u = AddUser("admin" + std::to_string(a), "admin");
    auto s = auth::CreateSession(*db_, u->ID, "127.0.0.1", "bodies");
    ASSERT_TRUE(s);
    admins.push_back(s->Token);
  }
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread trickle([&] {
    std::unique_lock l(mu);
    while (!stop) {
      for (int fd : refused) ::send(fd, "1\r\nb\r\n", 6, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int fd : own) ::send(fd, "1\r\nb\r\n", 6, MSG_NOSIGNAL | MSG_DONTWAIT);
      cv.wait_for(l, 1s, [&] { return stop; });
    }
  });
  for (int fd : refused) {
    std::string a = answer(fd);
    EXPECT_TRUE(a.starts_with("HTTP/1.1 403")) << a.substr(0, 120);
  }
  // Waits until `held` uploads are left open and unanswered; every other one is answered 429
  // and closed, with one of `texts`. The uploads still held are returned.
  std::vector<int> answered;
  auto awaitHeld = [&](size_t held, std::vector<const char*> texts) {
    auto unanswered = [&] {
      std::vector<int> out;
      for (int fd : own) {
        if (std::find(answered.begin(), answered.end(), fd) != answered.end()) continue;
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) == 0) out.push_back(fd);
      }
      return out;
    };
    const auto ceiling = std::chrono::steady_clock::now() + 90s;
    std::vector<int> still = unanswered();
    while (still.size() > held && std::chrono::steady_clock::now() < ceiling) {
      std::vector<pollfd> ps;
      for (int fd : still) ps.push_back({fd, POLLIN | POLLRDHUP, 0});
      ::poll(ps.data(), ps.size(), 1000);
      still = unanswered();
    }
    EXPECT_EQ(still.size(), held);
    for (int fd : own) {
      if (std::find(still.begin(), still.end(), fd) != still.end() ||
          std::find(answered.begin(), answered.end(), fd) != answered.end())
        continue;
      answered.push_back(fd);
      std::string a = answer(fd);
      EXPECT_TRUE(a.starts_with("HTTP/1.1 429")) << a.substr(0, 120);
      EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const char* t) {
        return a.find(t) != std::string::npos;
      })) << a;
    }
    return still;
  };
  // One viewer over six sessions: its share is read, the rest refused as the user's.
  for (const auto& session : viewerSessions)
    for (int i = 0; i < 3; ++i) upload("/profile/password", session);
  awaitHeld(kBodyReadsPerUser, {kBodyReadsText});
  // Three more viewers, one past their share each: the viewers' room fills, and the rest are
  // refused, as their user's or as the room's.
  for (const auto& session : otherViewers)
    for (int i = 0; i < kBodyReadsPerUser + 1; ++i) upload("/profile/password", session);
  std::vector<int> still = awaitHeld(kBodyReadsOthers, {kBodyReadsText, kBodyReadsBusyText});
  // A sign-in and an administrator's save are answered while the viewers are still sending.
  apitest::Call save;
  save.method = "POST";
  save.url = base + "/settings/design/default";
  save.body = R"({"reset":true})";
  save.headers = {"Content-Type: application/json", "Cookie: zerv_session=" + admin->Token,
                  "X-CSRF-Token: " + adminToken};
  ExpectSignInWhileUnanswered(base, still, save);
  // So is the administrator's restore of a database backup, a body well past what arrives with
  // the header.
  const std::string backupPath = tmp / "backup.db";
  ASSERT_TRUE(store::VacuumInto(*db_, backupPath));
  const std::string backup = testutil::ReadFile(backupPath);
  ASSERT_GT(backup.size(), kSmallBodyLimit);
  const std::string boundary = "----roomBoundary";
  auto restored =
      apitest::Post(base + "/api/restore",
                    "--" + boundary +
                        "\r\nContent-Disposition: form-data; name=\"backup\"; filename=\"b.db\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n" +
                        backup + "\r\n--" + boundary + "--\r\n",
                    {"Content-Type: multipart/form-data; boundary=" + boundary,
                     "Cookie: zerv_session=" + admin->Token, "X-CSRF-Token: " + adminToken});
  EXPECT_EQ(restored.status, 303) << restored.body;
  const std::string where = restored.Header("Location");
  EXPECT_TRUE(http::PercentDecode(where.substr(where.find('=') + 1), true)
                  .value_or("")
                  .starts_with("Datenbank wiederhergestellt"))
      << where;
  EXPECT_EQ(awaitHeld(kBodyReadsOthers, {}).size(), static_cast<size_t>(kBodyReadsOthers));
  // Administrators fill their own room and one more slow upload comes beside them: the
  // uploads are judged in whatever order the workers take them, so whichever comes last is
  // refused as the room's (no administrator is past its own share), and only that refusal
  // shows that the others are held (an upload not yet judged is unanswered too). The sign-in
  // is still answered while they are.
  for (const auto& session : admins) {
    if (session == admin->Token) continue;
    for (int i = 0; i < kBodyReadsPerUser; ++i) upload("/certificates/upload", session);
  }
  for (int i = 0; i < kBodyReadsAdmins % kBodyReadsPerUser + 1; ++i)
    upload("/certificates/upload", admin->Token);
  still = awaitHeld(kBodyReadsOthers + kBodyReadsAdmins, {kBodyReadsBusyText});
  ExpectSignInWhileUnanswered(base, still);
  {
    std::lock_guard l(mu);
    stop = true;
  }
  cv.notify_all();
  trickle.join();
  for (int fd : refused) ::close(fd);
  for (int fd : own) ::close(fd);
}

TEST_F(AppBodies, AClientWaitingFor100ContinueGetsTheRefusalAndSendsNothing) {
  std::string out = RawExchange(http_->Port(),
                                "POST /proxies/new HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                "Content-Length: 10485760\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 303")) << out.substr(0, 100);
  EXPECT_EQ(out.find("100 Continue"), std::string::npos);
}

// The global chain and a test gate that signs the request in with the role named in a
// header, in front of the restore routes and an ordinary echo route.
class Bodies {
 public:
  explicit Bodies(const testutil::TempDir& tmp, uint64_t spoolBytes = 1ull << 30) {
    Router r;
    r.Use(recoverer());
    r.Use(limitRequestBody());
    auto echo = [](Request& q, Response& w) {
      auto b = q.body.ReadAll();
      if (!b) return w.Error(400, "Ungültige Anfrage: " + b.error().message);
      w.Send(200, "text/plain", std::to_string(b->size()));
    };
    r.Group([&](Router& g) {
      g.Use([](Handler next) -> Handler {
        return [next](Request& q, Response& w) {
          std::string role = q.headers.Get("X-Test-Role");
          if (!role.empty()) {
            auto u = std::make_shared<store::User>();
            u->Role = role;
            q.ctx.user = u;
          }
          next(q, w);
        };
      });
      g.Use(restoreBodyLimit());
      g.Post("/api/restore", echo);
      g.Post("/api/restore/full", echo);
      g.Post("/api/restore/x", echo);
      g.Post("/echo", echo);
    });
    r.Post("/upload", [this](Request& q, Response& w) {
      auto mp = q.Multipart();
      if (!mp) return w.Error(400, mp.error().message);
      std::unique_lock l(mu);
      holding++;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
      w.Send(200, "text/plain", std::to_string((*mp)->files.at(0).size));
    });
    ListenerOptions lo;
    lo.addr = "127.0.0.1:0";
    lo.tempDir = tmp.str();
    lo.spoolBytes = spoolBytes;
    http = std::make_unique<HttpServer>(r.Build(), lo);
    EXPECT_TRUE(http->Listen());
    http->Start();
    base = "http://127.0.0.1:" + std::to_string(http->Port());
  }
  ~Bodies() {
    {
      std::lock_guard l(mu);
      release = true;
    }
    cv.notify_all();
    http->Shutdown();
  }
  std::unique_ptr<HttpServer> http;
  std::string base;
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  bool release = false;
};

TEST(Bodies, TheRestoreLimitHoldsOnlyForAdministratorsOnTheRestoreRoutes) {
  testutil::TempDir tmp;
  Bodies b(tmp);
  const std::string big((40u << 20), 'r');
  const std::string tooLarge = "Ungültige Anfrage: http: request body too large\n";
  struct Case {
    const char* role;
    const char* path;
    bool whole;
  } cases[] = {
      {"admin", "/api/restore", true},    {"admin", "/api/restore/full", true},
      {"admin", "/api/restore/x", false}, {"admin", "/echo", false},
      {"viewer", "/api/restore", false},  {"", "/api/restore", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + c.path);
    // As curl sends a large body: it waits for the go-ahead, so a refused one is never sent
    // and its answer always arrives.
    apitest::Call call;
    call.method = "POST";
    call.url = b.base + c.path;
    call.body = big;
    call.expectContinue = true;
    if (*c.role) call.headers.push_back(std::string("X-Test-Role: ") + c.role);
    EXPECT_EQ(apitest::Do(call).body, c.whole ? std::to_string(big.size()) : tooLarge);
  }
  // 32 MiB exactly is the ordinary limit; a chunked body is cut there as well.
  std::string at(32u << 20, 'b');
  EXPECT_EQ(apitest::Post(b.base + "/echo", at).body, std::to_string(at.size()));
  apitest::Call ch;
  ch.method = "POST";
  ch.url = b.base + "/echo";
  ch.body = at + "c";
  ch.headers = {"Transfer-Encoding: chunked"};
  ch.expectContinue = true;
  EXPECT_EQ(apitest::Do(ch).body, tooLarge);
}

TEST(Bodies, AClientWaitingFor100ContinueSendsItsBodyWhenTheHandlerReads) {
  testutil::TempDir tmp;
  Bodies b(tmp);
  int fd = testutil::ConnectLoopback(b.http->Port());
  ASSERT_GE(fd, 0) << "connect";
  std::string head =
      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 200000\r\n"
      "Connection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  std::string body(200000, 'z');
  ASSERT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
  std::string out;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << out.substr(0, 100);
  EXPECT_TRUE(out.ends_with("\r\n\r\n200000")) << out;
}

std::string Upload(const std::string& base, size_t bytes) {
  std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n" +
      std::string(bytes, 'u') + "\r\n--B--\r\n";
  auto rep =
      apitest::Post(base + "/upload", body, {"Content-Type: multipart/form-data; boundary=B"});
  return std::to_string(rep.status) + " " + rep.body;
}

TEST(Bodies, SpooledUploadsAreBoundedAcrossConnections) {
  testutil::TempDir tmp;
  Bodies b(tmp, 3u << 20);
  std::string first;
  std::thread t([&] { first = Upload(b.base, 2u << 20); });
  {
    std::unique_lock l(b.mu);
    ASSERT_TRUE(b.cv.wait_for(l, 20s, [&] { return b.holding == 1; }));
  }
  // The first upload holds 2 MiB on disk; a second one does not fit beside it.
  EXPECT_EQ(Upload(b.base, 2u << 20),
            "400 multipart: too many uploads at once, temporary space is used up\n");
  {
    std::lock_guard l(b.mu);
    b.release = true;
  }
  b.cv.notify_all();
  t.join();
  EXPECT_EQ(first, "200 2097152");
  // Given back with the request: the next one fits again, and nothing stays on disk.
  EXPECT_EQ(Upload(b.base, 2u << 20), "200 2097152");
  EXPECT_TRUE(testutil::WaitUntil([&] { return std::filesystem::is_empty(tmp.path()); }));
}

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Out of descriptors, the accept loop waits instead of spinning, and serves the queued
// connections once descriptors are free again.
TEST(Bodies, OutOfDescriptorsTheAcceptLoopBacksOff) {
  testutil::TempDir tmp;
  Bodies b(tmp);
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(*std::max_element(fds.begin(), fds.end()) + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(b.http->Port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : fds) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::this_thread::sleep_for(200ms);
  double before = CPUSeconds();
  std::this_thread::sleep_for(1s);
  double used = CPUSeconds() - before;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_LT(used, 0.3) << "the accept loop spins";
  std::string req =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab";
  ASSERT_EQ(::send(fds.back(), req.data(), req.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(req.size()));
  timeval tv{10, 0};
  ::setsockopt(fds.back(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fds.back(), buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << out;
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace dodive::api
