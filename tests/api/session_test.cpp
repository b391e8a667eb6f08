// The signed-in chain over real loopback HTTP with a real store: session gates, CSRF, the
// viewer write-block, the audit rows and the login limiter.
#include <gtest/gtest.h>
#include <cctype>
#include <regex>

#include <functional>

#include <fmt/format.h>

#include "api/middleware.h"
#include "api/pages.h"
#include "api/server.h"
#include "api/session_cache.h"
#include "auth/auth.h"
#include "client.h"
#include "clock/clock.h"
#include "http/listener.h"
#include "http/router.h"
#include "store/db.h"
#include "store/sql.h"
#include "store/users.h"
#include "testutil/testutil.h"

namespace dodive::api {
namespace {

using apitest::Get;
using apitest::Post;

class SignedIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::DB::Open(tmp / "zerv.db");
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    Server::Options o;
    o.db = db_.get();
    srv = Server::New(std::move(o));

    // The signed-in chain exactly as the route table builds it, with test handlers.
    Router r;
    r.Use(requestLogger());
    r.Use(recoverer());
    r.Use(securityHeaders(*srv));
    r.Group([&](Router& g) {
      g.Use(srv->requireGuest());
      g.Get("/login", [](Request&, Response& w) { w.Send(200, "text/plain", "login page"); });
      g.Get("/login/2fa", [](Request&, Response& w) { w.Send(200, "text/plain", "2fa page"); });
    });
    r.Group([&](Router& g) {
      g.Use(srv->requireAuth());
      g.Use(requireAdmin());
      g.Use(srv->csrfProtect());
      g.Use(srv->auditMiddleware());
      // A signed-in page as every topic renders it, with the CSRF token in its head.
      g.Get("/page", [this](Request& q, Response& w) { render(*srv, q, w, "audit.html", {}); });
      g.Get("/proxies", [](Request& q, Response& w) {
        w.Send(200, "text/plain", "hi " + userFromCtx(q)->Username);
      });
      g.Post("/proxies", [](Request& q, Response& w) {
        auditChanges(q, {{"name", "a", "b"}, {"port", "80", "443"}});
        w.Redirect(303, "/proxies?success=1");
      });
      g.Delete("/proxies/{id}", [](Request& q, Response& w) {
        auditDetail(q, "Proxy {} gelöscht", q.Param("id"));
        w.Error(500, "kaputt");
      });
      g.Post("/fails", [](Request&, Response& w) { w.Error(400, "nein"); });
      // A form shown again with its refusal: status 200, nothing stored.
      g.Post("/refused", [](Request& q, Response& w) {
        auditRefused(q);
        w.Send(200, "text/html", "<p>Ungültige IP/CIDR</p>");
      });
      // A refusal whose undo failed keeps its row through the detail text.
      g.Post("/refused-half", [](Request& q, Response& w) {
        auditRefused(q);
        auditDetail(q, "Änderung abgelehnt und nicht vollständig zurückgenommen");
        w.Send(200, "text/html", "<p>abgelehnt</p>");
      });
      g.Post("/logout", [](Request&, Response& w) { w.Redirect(303, "/login"); });
      g.Group([&](Router& a) {
        a.Use(adminOnly());
        a.Get("/users", [](Request&, Response& w) { w.Send(200, "text/plain", "users"); });
      });
    });
    ListenerOptions lo;
    lo.addr = "127.0.0.1:0";
    lo.tempDir = tmp.str();
    http = std::make_unique<HttpServer>(r.Build(), lo);
    ASSERT_TRUE(http->Listen());
    http->Start();
    base = "http://127.0.0.1:" + std::to_string(http->Port());
  }
  void TearDown() override {
    if (http) http->Shutdown();
    srv.reset();
  }

  // A user with a session; returns the cookie header.
  std::string Login(const std::string& name, const std::string& role, bool totp = false,
                    bool verified = false) {
    store::User u;
    u.Username = name;
    u.Email = name + "@example.org";
    u.PasswordHash = "$2b$10$x";
    u.Role = role;
    EXPECT_TRUE(store::CreateUser(*db_, u));
    if (totp) {
      EXPECT_TRUE(store::UpdateUserTOTP(*db_, u.ID, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", true));
    }
    auto s = auth::CreateSession(*db_, u.ID, "127.0.0.1", std::string(500, 'U'));
    EXPECT_TRUE(s) << s.error().message;
    if (verified) {
      EXPECT_TRUE(store::MarkSession2FAVerified(*db_, s->Token));
    }
    token = s->Token;
    return "Cookie: zerv_session=" + s->Token;
  }
  std::vector<store::ActivityLog> Audit() { return *store::ListActivity(*db_, 100); }

  testutil::TempDir tmp;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<Server> srv;
  std::unique_ptr<HttpServer> http;
  std::string base;
  std::string token;
};

TEST_F(SignedIn, SessionGates) {
  auto anon = Get(base + "/proxies");
  EXPECT_EQ(anon.status, 303);
  EXPECT_EQ(anon.Header("Location"), "/login");
  EXPECT_EQ(Get(base + "/proxies", {"Cookie: zerv_session="}).status, 303);
  EXPECT_EQ(Get(base + "/proxies", {"Cookie: zerv_session=" + std::string(64, 'f')}).status, 303);

  std::string anna = Login("anna", "admin");
  auto ok = Get(base + "/proxies", {anna});
  EXPECT_EQ(ok.body, "hi anna");
  auto guest = Get(base + "/login", {anna});
  EXPECT_EQ(guest.status, 303);
  EXPECT_EQ(guest.Header("Location"), "/proxies");

  // Half signed in: every signed-in route leads to the second factor; the sign-in pages open.
  std::string half = Login("ben", "admin", true, false);
  auto h = Get(base + "/proxies", {half});
  EXPECT_EQ(h.status, 303);
  EXPECT_EQ(h.Header("Location"), "/login/2fa");
  EXPECT_EQ(Get(base + "/login/2fa", {half}).body, "2fa page");
  EXPECT_EQ(Get(base + "/login", {half}).body, "login page");
  std::string full = Login("cleo", "admin", true, true);
  EXPECT_EQ(Get(base + "/proxies", {full}).body, "hi cleo");

  // The stored session keeps the first 400 bytes of the user agent.
  auto rows = store::ListUserSessions(*db_, 3);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].UserAgent, std::string(400, 'U'));
}

TEST_F(SignedIn, SessionExpiryIsExactAndDeletes) {
  auto t0 = clock::FromUTC(2026, 3, 1, 12, 0, 0);
  clock::FakeClock fc(t0);
  clock::ScopedClock sc(fc);
  std::string c = Login("dora", "admin");
  EXPECT_EQ(Get(base + "/proxies", {c}).status, 200);
  fc.Set(t0 + std::chrono::hours(24));
  EXPECT_EQ(Get(base + "/proxies", {c}).status, 200);
  fc.Set(t0 + std::chrono::hours(24) + std::chrono::seconds(1));
  EXPECT_EQ(Get(base + "/proxies", {c}).status, 303);
  auto s = store::GetSession(*db_, token);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->has_value());
}

// The session check is kept in memory between commits: every change of a session or its
// user, whichever way it is written, decides the very next request.
TEST_F(SignedIn, EveryStoreWriteDecidesTheNextRequest) {
  struct Case {
    const char* name;
    std::function<void(int64_t user)> change;
    const char* path;
    int status;
    const char* location;
  };
  const std::vector<Case> cases = {
      {"signed out", [&](int64_t) { ASSERT_TRUE(store::DeleteSession(*db_, token)); }, "/proxies",
       303, "/login"},
      {"account deleted", [&](int64_t id) { ASSERT_TRUE(store::DeleteUser(*db_, id)); }, "/proxies",
       303, "/login"},
      {"made viewer", [&](int64_t id) { ASSERT_TRUE(store::UpdateUserRole(*db_, id, "viewer")); },
       "/users", 403, ""},
      {"made viewer by plain SQL",
       [&](int64_t id) {
         ASSERT_TRUE(db_->Exec("UPDATE users SET role = 'viewer' WHERE id = ?", {id}));
       },
       "/users", 403, ""},
      {"second factor turned on",
       [&](int64_t id) {
         ASSERT_TRUE(store::UpdateUserTOTP(*db_, id, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", true));
       },
       "/proxies", 303, "/login/2fa"},
      {"token rotated",
       [&](int64_t) { ASSERT_TRUE(store::RotateSessionToken(*db_, token, std::string(64, 'e'))); },
       "/proxies", 303, "/login"},
      {"all sessions revoked",
       [&](int64_t id) { ASSERT_TRUE(store::DeleteUserSessionsExcept(*db_, id, "")); }, "/proxies",
       303, "/login"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cookie = Login("user" + std::to_string(++n), "admin");
    auto s = store::GetSessionWithUser(*db_, token);
    ASSERT_TRUE(s && *s && (*s)->user);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(base + c.path, {cookie}).status, 200);
    c.change((*s)->user->ID);
    auto after = Get(base + c.path, {cookie});
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.Header("Location"), c.location);
  }
}

TEST_F(SignedIn, SessionCacheKeepsTheAnswerOnlyUntilTheNextCommit) {
  Login("anna", "admin");
  SessionCache cache;
  auto first = cache.Validate(*db_, token);
  ASSERT_TRUE(first && first->session && first->user);
  EXPECT_EQ(first->session->Token, token);
  EXPECT_EQ(first->user->Username, "anna");
  // Answered from memory: the same objects.
  auto again = cache.Validate(*db_, token);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session, first->session);
  EXPECT_EQ(again->user, first->user);

  // A commit to any table, or another database given to the handle, reads afresh.
  ASSERT_TRUE(store::InsertActivity(*db_, store::ActivityLog{.Action = "x"}));
  auto afterCommit = cache.Validate(*db_, token);
  ASSERT_TRUE(afterCommit && afterCommit->session);
  EXPECT_NE(afterCommit->session, first->session);
  EXPECT_EQ(cache.Validate(*db_, token)->session, afterCommit->session);
  auto old = db_->SwapPool(store::Pool::Make(db_->Path, 4));
  old->Close();
  auto afterSwap = cache.Validate(*db_, token);
  ASSERT_TRUE(afterSwap && afterSwap->session);
  EXPECT_NE(afterSwap->session, afterCommit->session);

  // Unknown tokens and the empty token are never kept, nor answered from memory.
  EXPECT_FALSE(cache.Validate(*db_, "")->session);
  EXPECT_FALSE(cache.Validate(*db_, std::string(64, 'f'))->session);
  // A read-only transaction commits nothing.
  auto tx = db_->Begin(false);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->QueryRow("SELECT COUNT(*) FROM users"));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(cache.Validate(*db_, token)->session, afterSwap->session);
}

TEST_F(SignedIn, CSRFCheck) {
  std::string c = Login("anna", "admin");
  std::string good = srv->csrf->tokenFor(token);
  std::string form = "Content-Type: application/x-www-form-urlencoded";

  auto none = Post(base + "/proxies", "a=1", {c, form});
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(none.body, "Forbidden – CSRF token invalid\n");
  EXPECT_EQ(Post(base + "/proxies", "csrf_token=" + good, {c, form}).status, 303);
  // A header token is judged before the body is read: a wrong one is refused whatever the
  // field holds. The field wins over a right header; an empty field falls back to the header.
  EXPECT_EQ(Post(base + "/proxies", "csrf_token=" + good, {c, form, "X-CSRF-Token: wrong"}).status,
            403);
  EXPECT_EQ(Post(base + "/proxies", "csrf_token=wrong", {c, form, "X-CSRF-Token: " + good}).status,
            403);
  EXPECT_EQ(Post(base + "/proxies", "csrf_token=", {c, form, "X-CSRF-Token: " + good}).status, 303);
  // Never from the query string.
  EXPECT_EQ(Post(base + "/proxies?csrf_token=" + good, "a=1", {c, form}).status, 403);
  // Multipart field.
  std::string mp = "--b0\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" + good +
                   "\r\n--b0--\r\n";
  EXPECT_EQ(
      Post(base + "/proxies", mp, {c, "Content-Type: multipart/form-data; boundary=b0"}).status,
      303);
  apitest::Call del;
  del.method = "DELETE";
  del.url = base + "/proxies/4";
  del.headers = {c};
  EXPECT_EQ(apitest::Do(del).body, "Forbidden – CSRF token invalid\n");
  EXPECT_EQ(Get(base + "/proxies", {c}).status, 200);

  // Tokens differ between sessions and stay the same for one session.
  std::string other = srv->csrf->tokenFor(std::string(64, '0'));
  EXPECT_NE(good, other);
  EXPECT_EQ(good.size(), 64u);
  EXPECT_EQ(good, srv->csrf->tokenFor(token));
}

// Pages carry the token masked with a fresh pad: no two answers hold the same text, each one
// passes the check as field or header, and a masked token of another session, an altered one
// or one of the wrong length does not.
TEST_F(SignedIn, MaskedCSRFTokensDifferPerAnswerAndPass) {
  std::string c = Login("anna", "admin");
  std::string form = "Content-Type: application/x-www-form-urlencoded";
  std::string a = srv->csrf->maskedFor(token), b = srv->csrf->maskedFor(token);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 128u);
  EXPECT_EQ(a.find(srv->csrf->tokenFor(token)), std::string::npos);
  EXPECT_EQ(Post(base + "/proxies", "csrf_token=" + a, {c, form}).status, 303);
  EXPECT_EQ(Post(base + "/proxies", "a=1", {c, form, "X-CSRF-Token: " + b}).status, 303);
  std::string flipped = a;
  flipped[100] = flipped[100] == '0' ? '1' : '0';
  std::string upper = a;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    std::string presented;
    int status;
  } cases[] = {
      {"upper-case hex of the same bytes", upper, 303},
      {"another session's", srv->csrf->maskedFor(std::string(64, '0')), 403},
      {"one digit changed", flipped, 403},
      {"one digit short", a.substr(1), 403},
      {"not hex", std::string(128, 'g'), 403},
      {"the pad alone twice", a.substr(0, 64) + a.substr(0, 64), 403},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(Post(base + "/proxies", "csrf_token=" + k.presented, {c, form}).status, k.status)
        << k.what;
  }
  // As the pages carry it: two answers of one session hold different texts, never the plain
  // token, and what each holds passes the check.
  const std::regex meta(R"re(<meta name="csrf-token" content="([^"]*)">)re");
  srv->onboardingDone = true;
  std::vector<std::string> shown;
  for (int i = 0; i < 2; ++i) {
    auto page = Get(base + "/page", {c});
    ASSERT_EQ(page.status, 200) << page.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page.body, m, meta)) << page.body;
    EXPECT_EQ(page.body.find(srv->csrf->tokenFor(token)), std::string::npos);
    shown.push_back(m[1].str());
    EXPECT_EQ(Post(base + "/proxies", "a=1", {c, form, "X-CSRF-Token: " + shown.back()}).status,
              303);
  }
  EXPECT_NE(shown[0], shown[1]);
}

TEST_F(SignedIn, ViewerBlockAndAuditRows) {
  std::string viewer = Login("vera", "viewer");
  std::string vt = srv->csrf->tokenFor(token);
  std::string form = "Content-Type: application/x-www-form-urlencoded";
  auto v = Post(base + "/proxies", "csrf_token=" + vt, {viewer, form});
  EXPECT_EQ(v.status, 403);
  EXPECT_EQ(v.body, "Forbidden: viewers cannot modify configuration\n");
  EXPECT_EQ(Get(base + "/users", {viewer}).body, "Forbidden\n");
  EXPECT_TRUE(Audit().empty());

  std::string admin = Login("anna", "admin");
  std::string at = srv->csrf->tokenFor(token);
  EXPECT_EQ(Post(base + "/proxies", "csrf_token=" + at, {admin, form}).status, 303);
  apitest::Call del;
  del.method = "DELETE";
  del.url = base + "/proxies/9";
  del.headers = {admin, "X-CSRF-Token: " + at, "X-Forwarded-For: 203.0.113.5"};
  EXPECT_EQ(apitest::Do(del).status, 500);
  EXPECT_EQ(Post(base + "/fails", "csrf_token=" + at, {admin, form}).status, 400);
  EXPECT_EQ(Post(base + "/refused", "csrf_token=" + at, {admin, form}).status, 200);
  EXPECT_EQ(Post(base + "/refused-half", "csrf_token=" + at, {admin, form}).status, 200);
  EXPECT_EQ(Post(base + "/logout", "csrf_token=" + at, {admin, form}).status, 303);

  auto rows = Audit();
  ASSERT_EQ(rows.size(), 3u);
  // Newest first; the plain refusal left no row.
  EXPECT_EQ(rows[0].Action, "POST /refused-half");
  EXPECT_EQ(rows[0].Detail, "Änderung abgelehnt und nicht vollständig zurückgenommen");
  rows.erase(rows.begin());
  EXPECT_EQ(rows[0].Action, "DELETE /proxies/9");
  EXPECT_EQ(rows[0].Target, "/proxies/9");
  EXPECT_EQ(rows[0].Detail,
            "Proxy 9 gelöscht — die Anfrage endete mit HTTP 500, der Vorgang ist möglicherweise "
            "unvollständig");
  EXPECT_EQ(rows[0].IP, "127.0.0.1");  // the peer is no trusted proxy
  EXPECT_EQ(rows[1].Action, "POST /proxies");
  EXPECT_EQ(rows[1].Detail, "");
  EXPECT_EQ(rows[1].Username, "anna");
  EXPECT_EQ(rows[1].Changes,
            R"([{"field":"name","old":"a","new":"b"},{"field":"port","old":"80","new":"443"}])");
}

TEST_F(SignedIn, LoginLimiterSixthAttemptRefused) {
  auto t0 = clock::Now();
  auto& lim = *srv->limiter;
  for (int i = 0; i < 4; ++i) lim.Record("user:anna");
  EXPECT_TRUE(lim.Allow("user:anna"));
  lim.Record("user:anna");
  // The sixth attempt is refused; other keys are not affected, and keys are exact.
  EXPECT_FALSE(lim.Allow("user:anna"));
  EXPECT_TRUE(lim.Allow("user:Anna"));
  lim.Record("127.0.0.1");
  lim.Reset("127.0.0.1");
  EXPECT_FALSE(lim.Allow("user:anna"));
  // Five minutes later the attempts have left the window.
  clock::FakeClock fc(t0 + std::chrono::minutes(5) + std::chrono::seconds(2));
  {
    clock::ScopedClock sc(fc);
    EXPECT_TRUE(lim.Allow("user:anna"));
    lim.pruneOnce();
  }
  EXPECT_TRUE(lim.Allow("user:anna"));
  lim.Record("user:anna");
  lim.Reset("user:anna");
  EXPECT_TRUE(lim.Allow("user:anna"));

  loginLimiter noStore(nullptr);
  for (int i = 0; i < 10; ++i) noStore.Record("k");
  EXPECT_TRUE(noStore.Allow("k"));
}

// A store that cannot write (a full disk, a closed database) does not open the limiter: the
// attempts are held in memory under the same keys, limit and window.
TEST_F(SignedIn, LoginLimiterHoldsAttemptsWhenTheStoreFails) {
  auto broken = store::DB::Open(tmp / "broken.db");
  ASSERT_TRUE(broken);
  (*broken)->Close();
  auto t0 = clock::Now();
  loginLimiter lim(broken->get());
  for (int i = 0; i < loginLimiter::kLimit; ++i) EXPECT_TRUE(lim.Take("203.0.113.9")) << i;
  EXPECT_FALSE(lim.Take("203.0.113.9"));
  EXPECT_FALSE(lim.Allow("203.0.113.9"));
  EXPECT_TRUE(lim.Take("user:other"));
  // Recorded failures count the same way.
  for (int i = 0; i < loginLimiter::kLimit - 1; ++i) lim.Record("reauth:1");
  EXPECT_TRUE(lim.Allow("reauth:1"));
  lim.Record("reauth:1");
  EXPECT_FALSE(lim.Allow("reauth:1"));
  // A success clears its key only.
  lim.Reset("reauth:1");
  EXPECT_TRUE(lim.Allow("reauth:1"));
  EXPECT_FALSE(lim.Allow("203.0.113.9"));
  // The window passes as it does for stored attempts.
  clock::FakeClock fc(t0 + loginLimiter::kWindow + std::chrono::seconds(2));
  clock::ScopedClock sc(fc);
  EXPECT_TRUE(lim.Take("203.0.113.9"));
  lim.pruneOnce();
  EXPECT_TRUE(lim.Allow("203.0.113.9"));
}

// An IPv6 client counts by its /64: its addresses cost nothing. Other keys stay as they are.
TEST(LoginLimiterKeys, IPv6ClientsCountByTheirNetwork) {
  struct Case {
    std::string key, want;
  } cases[] = {
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:DB8:1:3::9", "2001:db8:1:3::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"2fa:12", "2fa:12"},
      {"reauth:3", "reauth:3"},
      {limiterUserKey("Admin"), limiterUserKey("admin")},
  };
  for (const auto& c : cases) EXPECT_EQ(limiterKey(c.key), c.want) << c.key;
}

// A full disk: the sign-ins' attempts are held in memory. 50,000 one-shot sign-ins (each takes
// its address and a new user name) from one IPv6 /64 are one address, limited after five; from
// as many IPv4 addresses they fill the memory, and the administrator still gets in: the oldest
// attempts make room instead of every unseen key being refused.
TEST_F(SignedIn, LoginLimiterOnAFailingStoreMakesRoomForNewClients) {
  auto broken = store::DB::Open(tmp / "broken.db");
  ASSERT_TRUE(broken);
  (*broken)->Close();
  constexpr int kAttempts = 50000;
  struct Flood {
    const char* name;
    std::function<std::string(int)> address;
    int allowed;  // sign-ins that pass the limiter
  } floods[] = {
      {"one IPv6 /64",
       [](int i) { return fmt::format("2001:db8:7:7:{:x}:{:x}::1", i >> 16, i & 0xffff); },
       loginLimiter::kLimit},
      {"IPv4 addresses",
       [](int i) { return fmt::format("198.{}.{}.{}", 18 + (i >> 16), (i >> 8) & 255, i & 255); },
       kAttempts},
  };
  for (const auto& f : floods) {
    loginLimiter lim(broken->get());
    int passed = 0;
    for (int i = 0; i < kAttempts; ++i) {
      // As the sign-in takes them: the address first, the name only when the address passes.
      if (lim.Take(f.address(i)) && lim.Take(limiterUserKey(fmt::format("guess{}", i)))) ++passed;
    }
    EXPECT_EQ(passed, f.allowed) << f.name;
    // Another address of the same /64 is the same client.
    if (f.allowed == loginLimiter::kLimit) {
      EXPECT_FALSE(lim.Allow("2001:db8:7:7:ffff::9"));
    }
    // The administrator from elsewhere signs in.
    EXPECT_TRUE(lim.Take("2001:db8:99::5")) << f.name;
    EXPECT_TRUE(lim.Take(limiterUserKey("admin"))) << f.name;
    // What the memory holds still counts: the administrator's name after four more failures.
    for (int i = 0; i < loginLimiter::kLimit - 1; ++i)
      EXPECT_TRUE(lim.Take(limiterUserKey("admin"))) << f.name << " " << i;
    EXPECT_FALSE(lim.Take(limiterUserKey("admin"))) << f.name;
  }
}

TEST_F(SignedIn, RouteTableOrderDevicesRedirect) {
  Handler h = srv->BuildHandler();
  ListenerOptions lo;
  lo.addr = "127.0.0.1:0";
  HttpServer full(h, lo);
  ASSERT_TRUE(full.Listen());
  full.Start();
  std::string b = "http://127.0.0.1:" + std::to_string(full.Port());
  auto anon = Get(b + "/devices");
  EXPECT_EQ(anon.status, 303);
  EXPECT_EQ(anon.Header("Location"), "/login");
  auto in = Get(b + "/devices", {Login("anna", "admin")});
  EXPECT_EQ(in.status, 301);
  EXPECT_EQ(in.Header("Location"), "/personen");
  apitest::Call del;
  del.method = "DELETE";
  del.url = b + "/devices";
  EXPECT_EQ(apitest::Do(del).status, 405);
  auto hz = Get(b + "/healthz");
  EXPECT_EQ(hz.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(hz.body, "{\"commit\":\"\",\"status\":\"ok\",\"version\":\"\"}\n");
  auto hzf = Get(b + "/healthz", {"X-Forwarded-For: 1.2.3.4"});
  EXPECT_EQ(hzf.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Get(b + "/static/js/nirgends.js?v=1").status, 404);
  full.Shutdown();
}

}  // namespace
}  // namespace dodive::api
