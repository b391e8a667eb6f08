// Router, middleware and request-helper behaviour without a network.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "api/apply.h"
#include "api/middleware.h"
#include "api/server.h"
#include "http/http.h"
#include "http/multipart.h"
#include "http/router.h"
#include "log/log.h"
#include "store/users.h"
#include "testutil/testutil.h"

namespace dodive::api {
namespace {

// Exercises the router, the middleware and the request, redirect, audit and server helpers in
// memory: a test fills in a Request by hand, passes it to a Handler or a helper, and checks the
// Response, the return value or the captured log. Serve sends one request through a built router,
// Req prepares one for checks that depend on the peer address and headers, and TestServer supplies
// a server without a database. A handler from Build is reused for several requests within a test,
// so what its middleware records accumulates until the test clears it or measures from a starting
// point.
Response Serve(const Handler& h, std::string method, std::string path,
               std::string remote = "192.0.2.1:4000") {
  Request r;
  r.method = std::move(method);
  // Without a '?', q is npos and substr(0, npos) keeps the whole string as the path; target keeps
  // the query either way.
  size_t q = path.find('?');
  r.path = path.substr(0, q);
  if (q != std::string::npos) r.rawQuery = path.substr(q + 1);
  r.target = path;
  r.remoteAddr = std::move(remote);
  Response w;
  h(r, w);
  return w;
}

// The patterns overlap on purpose: /proxies/new exists only for GET and /proxies/{id} only for
// POST, so a match has to consider the method as well as the segments.
TEST(Router, MatchesParamsCatchAllMountAnd404405) {
  Router r;
  std::vector<std::string> order;
  r.Use([&](Handler n) -> Handler {
    // n is captured by value because the parameter is gone once the middleware returns, while the
    // inner handler runs later for each request; order is captured by reference so the test can
    // read it.
    return [&, n](Request& q, Response& w) {
      order.push_back("global");
      n(q, w);
    };
  });
  r.Get("/proxies/new", [](Request&, Response& w) { w.Write("new-page"); });
  r.Post("/proxies/{id}", [](Request& q, Response& w) { w.Write("update " + q.Param("id")); });
  r.Get("/proxies/{id}/edit", [](Request& q, Response& w) { w.Write("edit " + q.Param("id")); });
  r.Handle("*", "/static/*", [](Request& q, Response& w) { w.Write("static " + q.Param("*")); });
  r.Group([&](Router& g) {
    // Middleware added to g wraps only the routes registered through g; the order checks at the
    // end of the test depend on /proxies/new staying outside it.
    g.Use([&](Handler n) -> Handler {
      return [&, n](Request& q, Response& w) {
        order.push_back("group");
        n(q, w);
      };
    });
    g.Get("/users", [](Request&, Response& w) { w.Write("users"); });
    // A mount takes any method and sees the path without its prefix: /api/certexport/grants/3
    // arrives as /grants/3, and the bare prefix as /.
    g.Mount("/api/certexport",
            [](Request& q, Response& w) { w.Write("mounted " + q.method + " " + q.path); });
  });
  Handler h = r.Build();

  EXPECT_EQ(Serve(h, "GET", "/proxies/new").body, "new-page");
  // A static segment without the method falls through to the parameter route.
  EXPECT_EQ(Serve(h, "POST", "/proxies/new").body, "update new");
  EXPECT_EQ(Serve(h, "GET", "/proxies/7/edit").body, "edit 7");
  EXPECT_EQ(Serve(h, "GET", "/static/js/nav.js").body, "static js/nav.js");
  EXPECT_EQ(Serve(h, "DELETE", "/api/certexport/grants/3").body, "mounted DELETE /grants/3");
  EXPECT_EQ(Serve(h, "GET", "/api/certexport").body, "mounted GET /");

  // The path matches /proxies/{id}, which has only a POST row, so the answer is 405 with Allow
  // naming POST. A path that matches no pattern gets 404 instead.
  auto w = Serve(h, "DELETE", "/proxies/7");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.headers.Get("Allow"), "POST");
  w = Serve(h, "GET", "/nowhere");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  // A parameter needs a non-empty segment, so neither a trailing slash nor a double slash yields
  // an empty id.
  EXPECT_EQ(Serve(h, "GET", "/proxies/").status, 404);
  EXPECT_EQ(Serve(h, "GET", "/proxies//edit").status, 404);

  // The requests above have already pushed entries through the global middleware, so the list
  // starts afresh for each order check.
  order.clear();
  Serve(h, "GET", "/users");
  EXPECT_EQ(order, (std::vector<std::string>{"global", "group"}));
  order.clear();
  Serve(h, "GET", "/proxies/new");
  EXPECT_EQ(order, (std::vector<std::string>{"global"}));
}

// A token of more than eight characters is cut to its first eight plus an ellipsis: abcdefgh
// stays, abcdefghi becomes abcdefgh…. In a query the parameter name must be exactly token, so
// mytoken is left alone, as is text with no '?' before it. Path and query are both redacted when
// both carry a token.
TEST(Middleware, RedactURI) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/enroll/abcdefgh/download", "/enroll/abcdefgh/download"},
      {"/enroll/abcdefghi/download", "/enroll/abcdefgh…/download"},
      {"/enroll/0123456789abcdef/status", "/enroll/01234567…/status"},
      {"/api/x?mytoken=abcdefghijkl", "/api/x?mytoken=abcdefghijkl"},
      {"/api/x?token=abcdefghijkl&y=1", "/api/x?token=abcdefgh…&y=1"},
      {"/x?a=1&token=abcdefghijk", "/x?a=1&token=abcdefgh…"},
      {"/ldap/callback/0123456789abcdef", "/ldap/callback/01234567…"},
      {"token=abcdefghijkl", "token=abcdefghijkl"},
      {"/enroll/aaaaaaaaaaaa/x?token=bbbbbbbbbbbb", "/enroll/aaaaaaaa…/x?token=bbbbbbbb…"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURI(c.in), c.out) << c.in;
}

// A request line longer than the cap is cut at a character boundary and names its length;
// one within the cap stays as it is.
TEST(Middleware, LogLineCappedAtACharacterBoundary) {
  const std::string limit(kLogLineBytes, 'a');
  EXPECT_EQ(capLogLine("GET http://x/ HTTP/1.1"), "GET http://x/ HTTP/1.1");
  EXPECT_EQ(capLogLine(limit), limit);
  // One byte over the cap is enough to cut. The number in the marker is the length of the line
  // before the cut, here the cap plus one.
  EXPECT_EQ(capLogLine(limit + "b"), limit + fmt::format("… ({} Bytes)", kLogLineBytes + 1));
  std::string target = "GET http://x/" + std::string(60000, 'z') + " HTTP/1.1";
  std::string capped = capLogLine(target);
  // The marker comes on top of the cap. For this line of 13 + 60000 + 9 = 60022 bytes it takes 17
  // bytes, the ellipsis alone being three in UTF-8, so 32 leaves room.
  EXPECT_LT(capped.size(), kLogLineBytes + 32);
  EXPECT_TRUE(capped.starts_with("GET http://x/zzz"));
  EXPECT_TRUE(capped.ends_with(fmt::format("… ({} Bytes)", target.size()))) << capped.substr(2000);
  // Two-byte characters across the cut: the split one goes whole.
  std::string umlauts = "G";
  while (umlauts.size() < kLogLineBytes + 10) umlauts += "ä";
  // The leading one-byte G puts every two-byte character at an odd offset. With an even cap the
  // last one starts at cap - 1 and would lose its second byte, so the kept text ends one byte
  // short of the cap.
  std::string cut = capLogLine(umlauts);
  std::string kept = cut.substr(0, cut.find("… ("));
  EXPECT_EQ(kept.size(), kLogLineBytes - 1);
  EXPECT_EQ(kept.substr(kept.size() - 2), "ä");
}

// The logger builds the URL from host and target, redacts it, and adds the peer, the status and
// the body size, which is 5B for "hello". The final check makes sure the full token appears
// nowhere in the captured log.
TEST(Middleware, RequestLogLineFormatAndRedaction) {
  log::Capture cap;
  Router r;
  r.Use(requestLogger());
  r.Get("/enroll/{token}", [](Request&, Response& w) { w.Write("hello"); });
  Handler h = r.Build();
  Request q;
  q.method = "GET";
  q.target = "/enroll/0123456789abcdef";
  q.path = q.target;
  q.host = "box.example";
  q.proto = "HTTP/1.1";
  q.remoteAddr = "192.0.2.9:5555";
  Response w;
  h(q, w);
  EXPECT_TRUE(cap.Contains(
      "\"GET http://box.example/enroll/01234567… HTTP/1.1\"  from 192.0.2.9:5555 - 200 5B in "))
      << cap.Text();
  EXPECT_FALSE(cap.Contains("0123456789abcdef"));
  // A 60 KB target (or Host header) writes a few KiB at most.
  Request big;
  big.method = "GET";
  big.proto = "HTTP/1.1";
  big.remoteAddr = q.remoteAddr;
  big.target = "/x?" + std::string(60000, 'q');
  big.path = "/x";
  big.host = std::string(60000, 'h');
  // The capture still holds the first request's line, so only the growth from here is compared
  // with the cap. No route matches /x, yet the request is logged, because router-wide middleware
  // also runs for unmatched paths.
  size_t before = cap.Text().size();
  Response w2;
  h(big, w2);
  EXPECT_LT(cap.Text().size() - before, kLogLineBytes + 256);
  EXPECT_TRUE(cap.Contains(fmt::format("… ({} Bytes)", 4 + 7 + 60000 + 60003 + 9)))
      << cap.Text().substr(before, 300);
}

// nets has to be a list that ParseNetworks accepts, since the result is dereferenced straight
// away. No database is set in the options, so this server suits only checks that need none.
std::unique_ptr<Server> TestServer(const std::string& nets, std::string token = {}) {
  Server::Options o;
  o.trustedProxies = *ParseNetworks(nets);
  auto s = Server::New(std::move(o));
  s->SetMetricsToken(std::move(token));
  return s;
}

// Leaves path and target unset; a test whose handler looks at the path has to fill it in, as the
// relay guard test does. Add keeps repeated header names as separate values.
Request Req(std::string remote, std::vector<std::pair<std::string, std::string>> hdrs = {},
            std::string query = {}) {
  Request r;
  r.method = "GET";
  r.remoteAddr = std::move(remote);
  for (auto& [k, v] : hdrs) r.headers.Add(k, v);
  r.rawQuery = std::move(query);
  return r;
}

TEST(Middleware, ClientIPOnlyTrustsProxiesAndValidAddresses) {
  auto none = TestServer("");
  EXPECT_EQ(none->clientIP(Req("10.0.0.5:1", {{"X-Forwarded-For", "203.0.113.7"}})), "10.0.0.5");
  EXPECT_FALSE(none->isSecure(Req("10.0.0.5:1", {{"X-Forwarded-Proto", "https"}})));

  auto s = TestServer("10.0.0.0/8");
  struct Case {
    std::string peer, xff, xri, want;
  } cases[] = {
      {"10.0.0.5:1", "203.0.113.7, 10.0.0.9", "", "203.0.113.7"},
      {"10.0.0.5:1", "10.0.0.9", "198.51.100.2", "198.51.100.2"},
      {"10.0.0.5:1", "10.0.0.9", "", "10.0.0.5"},
      {"[::ffff:10.0.0.5]:1", "203.0.113.7", "", "203.0.113.7"},
      // Forged or broken values never become the client address.
      {"10.0.0.5:1", "evil\r\nX: y", "", "10.0.0.5"},
      {"10.0.0.5:1", "203.0.113.7, <script>", "not-an-ip", "10.0.0.5"},
      {"10.0.0.5:1", "", "2001:db8::1", "2001:db8::1"},
      {"192.0.2.1:1", "203.0.113.7", "198.51.100.2", "192.0.2.1"},
      {"[2001:db8::5]:443", "", "", "2001:db8::5"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    // An empty cell in the table means the header is absent, not present with an empty value.
    if (!c.xff.empty()) h.emplace_back("X-Forwarded-For", c.xff);
    if (!c.xri.empty()) h.emplace_back("X-Real-IP", c.xri);
    EXPECT_EQ(s->clientIP(Req(c.peer, h)), c.want) << c.peer << " / " << c.xff << " / " << c.xri;
  }
  // The first entry of X-Forwarded-Proto decides and must be lowercase https; from a peer outside
  // the trusted networks the header is ignored.
  EXPECT_TRUE(s->isSecure(Req("10.0.0.5:1", {{"X-Forwarded-Proto", "https, http"}})));
  EXPECT_FALSE(s->isSecure(Req("10.0.0.5:1", {{"X-Forwarded-Proto", "HTTPS"}})));
  EXPECT_FALSE(s->isSecure(Req("192.0.2.1:1", {{"X-Forwarded-Proto", "https"}})));
}

// Without a token the address decides: loopback and trusted networks pass. A forwarding header on
// a loopback connection means the request was relayed for someone else, so it is refused.
TEST(Middleware, MetricsAllowed) {
  auto s = TestServer("10.0.0.0/8");
  EXPECT_TRUE(s->metricsAllowed(Req("127.0.0.1:9")));
  EXPECT_TRUE(s->metricsAllowed(Req("[::1]:9")));
  EXPECT_TRUE(s->metricsAllowed(Req("10.1.2.3:9")));
  EXPECT_FALSE(s->metricsAllowed(Req("127.0.0.1:9", {{"X-Forwarded-For", "1.2.3.4"}})));
  EXPECT_FALSE(s->metricsAllowed(Req("127.0.0.1:9", {{"X-Real-IP", "1.2.3.4"}})));
  EXPECT_FALSE(s->metricsAllowed(Req("192.0.2.1:9")));

  // Once a token is set the address no longer counts: an outside peer with the token passes, by
  // header or query, and loopback without it is refused.
  auto t = TestServer("", "s3cret-token");
  EXPECT_TRUE(t->metricsAllowed(Req("192.0.2.1:9", {{"Authorization", "Bearer s3cret-token"}})));
  EXPECT_TRUE(t->metricsAllowed(Req("192.0.2.1:9", {}, "token=s3cret-token")));
  EXPECT_FALSE(t->metricsAllowed(Req("192.0.2.1:9", {{"Authorization", "Bearer s3cret-tokeX"}})));
  EXPECT_FALSE(t->metricsAllowed(Req("127.0.0.1:9")));
}

// The relay guard asks the connection's watch about the workers of the HAProxy the service
// drives, and names why it refuses: a connection they hold is refused whatever X-Forwarded-For
// it carries from a trusted proxy's address, one whose holder cannot be told is refused as
// such, anything else passes; /healthz always does.
TEST(Middleware, RelayGuardAsksForTheDrivenWorkersAndNamesWhyItRefuses) {
  // Reports a fixed holder and records the process ids that the guard's callback returns. asked is
  // mutable because HeldBy is const, and it stays unset if the guard never asks.
  struct Watch : http::PeerWatch {
    explicit Watch(http::PeerHolder h) : holder(h) {}
    bool Gone() const override { return false; }
    http::PeerHolder HeldBy(const http::HolderPids& holders,
                            const http::HolderUsers&) const override {
      asked = holders();
      return holder;
    }
    http::PeerHolder holder;
    mutable std::optional<std::vector<int>> asked;
  };
  // Only WorkerPids matters here; the other overrides just satisfy the interface. The object is
  // declared before the server that receives its address, so it is destroyed after it.
  struct Workers : HAProxyControl {
    Status SyncConfig(const std::vector<store::ProxyHost>&, const store::PerfSettings&,
                      const std::vector<Revocation>&, DeployResult&) override {
      return Ok();
    }
    Result<std::string> GenerateConfig(const std::vector<store::ProxyHost>&,
                                       const store::PerfSettings&) override {
      return std::string();
    }
    std::string ConfigPath() const override { return ""; }
    Status ValidateFile(const std::string&) override { return Ok(); }
    std::optional<std::vector<int>> WorkerPids() override { return std::vector<int>{4242}; }
  } workers;
  auto s = TestServer("127.0.0.1/32");
  s->SetHAProxy(&workers);
  // The guard wraps the handler directly, without a router, so the path influences nothing but the
  // guard's own decision.
  Handler h = haproxyRelayGuard(*s)([](Request&, Response& w) { w.Write("served"); });
  struct Case {
    http::PeerHolder holder;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {http::PeerHolder::kProgram, "/login", 403, kRelayRefusedText},
      {http::PeerHolder::kUnseen, "/login", 403, kRelayUnknownText},
      {http::PeerHolder::kOther, "/login", 200, "served"},
      {http::PeerHolder::kElsewhere, "/login", 200, "served"},
      {http::PeerHolder::kProgram, "/healthz", 200, "served"},
  };
  for (const auto& c : cases) {
    Request r = Req("127.0.0.1:40000", {{"X-Forwarded-For", "203.0.113.9"}});
    r.path = c.path;
    auto watch = std::make_shared<Watch>(c.holder);
    r.peer = watch;
    Response w;
    h(r, w);
    SCOPED_TRACE(c.path + std::string(" ") + std::to_string(static_cast<int>(c.holder)));
    EXPECT_EQ(w.status, c.status);
    // A refusal body ends in a newline that the text constants do not contain, so it is added for
    // the 403 rows only.
    EXPECT_EQ(w.body, c.status == 403 ? std::string(c.body) + "\n" : std::string(c.body));
    if (std::string_view(c.path) != "/healthz") {
      EXPECT_EQ(watch->asked, std::optional(std::vector<int>{4242}));
    }
  }
}

TEST(Roles, ViewerWriteBlockAndAdminOnly) {
  Router r;
  // Stands in for the sign-in step: it has to run before requireAdmin, adminOnly and denyViewer,
  // which judge the user placed in the request context. Registering it on the outer router ensures
  // that order.
  r.Use([](Handler n) -> Handler {
    return [n](Request& q, Response& w) {
      auto u = std::make_shared<store::User>();
      u->Role = q.headers.Get("X-Role");
      q.ctx.user = u;
      n(q, w);
    };
  });
  r.Group([](Router& g) {
    // Despite its name this admits viewers and operators: viewers may read but not write, with
    // /profile/password exempt so they can change their own password. The nested adminOnly group
    // then also shuts out operators.
    g.Use(requireAdmin());
    g.Handle("*", "/proxies", [](Request&, Response& w) { w.Write("ok"); });
    g.Post("/profile/password", [](Request&, Response& w) { w.Write("ok"); });
    g.Get("/tools", [](Request& q, Response& w) {
      // denyViewer writes the 403 itself and returns true, so the handler must return at once or
      // its own output would follow the refusal.
      if (denyViewer(w, q)) return;
      w.Write("ok");
    });
    g.Group([](Router& a) {
      a.Use(adminOnly());
      a.Get("/users", [](Request&, Response& w) { w.Write("ok"); });
    });
  });
  Handler h = r.Build();
  auto call = [&](std::string m, std::string p, std::string role) {
    Request q;
    q.method = std::move(m);
    q.path = std::move(p);
    q.headers.Set("X-Role", role);
    Response w;
    h(q, w);
    return w;
  };
  for (const char* m : {"POST", "PUT", "DELETE", "PATCH"}) {
    auto w = call(m, "/proxies", "viewer");
    EXPECT_EQ(w.status, 403) << m;
    EXPECT_EQ(w.body, "Forbidden: viewers cannot modify configuration\n");
  }
  EXPECT_EQ(call("GET", "/proxies", "viewer").body, "ok");
  EXPECT_EQ(call("POST", "/profile/password", "viewer").body, "ok");
  EXPECT_EQ(call("GET", "/users", "viewer").body, "Forbidden\n");
  EXPECT_EQ(call("GET", "/tools", "viewer").body, "Forbidden: viewers cannot use this tool\n");
  EXPECT_EQ(call("POST", "/proxies", "operator").body, "ok");
  EXPECT_EQ(call("GET", "/users", "operator").status, 403);
  EXPECT_EQ(call("GET", "/users", "").body, "ok");
  EXPECT_EQ(call("GET", "/users", "admin").body, "ok");
}

TEST(Audit, ChangesEncoding) {
  EXPECT_EQ(encodeChanges({}), "");
  EXPECT_EQ(
      encodeChanges({{"name", "a<b", "c&d"}, {"port", "80", "443"}}),
      R"([{"field":"name","old":"a\u003cb","new":"c\u0026d"},{"field":"port","old":"80","new":"443"}])");
}

// The 3 MiB upload is large enough to be written to a file under tempDir, which the non-empty path
// shows. tmp is declared before the request, so the directory outlives it.
TEST(Forms, QueryBodyAndMultipartWithSpilledFile) {
  testutil::TempDir tmp;
  std::string big(3u << 20, 'x');
  // A lone carriage return inside the data must not be taken for the start of a boundary line; the
  // comparison with ReadAll would show a lost or altered byte.
  big[12345] = '\r';
  std::string boundary = "XyZ123";
  std::string body =
      "--XyZ123\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\ntok\r\n"
      "--XyZ123\r\nContent-Disposition: form-data; name=\"upload\"; "
      "filename=\"C:\\\\dir\\\\a.zip\"\r\n"
      "Content-Type: application/zip\r\n\r\n" +
      big + "\r\n--XyZ123--\r\n";
  Request r;
  r.method = "POST";
  r.rawQuery = "csrf_token=fromquery&q=1";
  r.tempDir = tmp.str();
  r.headers.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  r.body.SetMemory(body);
  // The body's value wins over the one in the query. Multipart is called on the same request
  // afterwards and must still deliver the upload, so reading a field first may not use up the
  // body.
  EXPECT_EQ(r.PostFormValue("csrf_token"), "tok");
  EXPECT_EQ(r.FormValue("q"), "1");
  auto mp = r.Multipart();
  ASSERT_TRUE(mp) << mp.error().message;
  const FormFile* f = (*mp)->File("upload");
  ASSERT_NE(f, nullptr);
  // The client sent a Windows path with escaped backslashes; only the last component is kept as
  // the file name.
  EXPECT_EQ(f->filename, "a.zip");
  EXPECT_EQ(f->size, static_cast<int64_t>(big.size()));
  EXPECT_FALSE(f->path.empty());
  EXPECT_EQ(*f->ReadAll(), big);

  Request u;
  u.method = "POST";
  u.rawQuery = "csrf_token=fromquery";
  u.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  u.body.SetMemory("a=1+2&b=%C3%A4");
  EXPECT_EQ(u.PostFormValue("csrf_token"), "");  // never taken from the query
  EXPECT_EQ(u.FormValue("csrf_token"), "fromquery");
  EXPECT_EQ(u.FormValue("a"), "1 2");
  EXPECT_EQ(u.FormValue("b"), "ä");

  // The body ends without a closing boundary, so parsing fails as a whole instead of returning a
  // partial field.
  Request bad;
  bad.method = "POST";
  bad.headers.Set("Content-Type", "multipart/form-data; boundary=XyZ123");
  bad.body.SetMemory("--XyZ123\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated");
  EXPECT_FALSE(bad.Multipart());
}

// Redirect encodes spaces, line breaks and non-ASCII bytes but leaves URL characters such as ? and
// = alone, so a CR LF in the location cannot begin another header.
TEST(Redirects, LocationAndMessageEscaping) {
  Response w;
  w.Redirect(303, "/x?error=a b\r\nSet-Cookie: y=ü");
  EXPECT_EQ(w.headers.Get("Location"), "/x?error=a%20b%0D%0ASet-Cookie:%20y=%C3%BC");
  EXPECT_EQ(w.status, 303);
  // 'ä' would straddle the 300-byte cut: it is dropped whole.
  EXPECT_EQ(EscapeRedirectMessage(std::string(299, 'a') + "ä"), std::string(299, 'a'));
  // The limit counts bytes before escaping: 298 + 2 is exactly 300 and fits, although the escaped
  // result is 304 characters long.
  EXPECT_EQ(EscapeRedirectMessage(std::string(298, 'a') + "ä"), std::string(298, 'a') + "%C3%A4");
  // A message is a single query value, so &, = and : are escaped too, and a newline becomes a
  // space (%20), not %0A.
  EXPECT_EQ(EscapeRedirectMessage("Fehler: a\nb&c=d"), "Fehler%3A%20a%20b%26c%3Dd");
}

// The port is taken from the listen address. An address without a port, or with port 0, gives 8443
// whatever the SSL flag says, and replaces the 8080 set earlier instead of keeping it.
TEST(Server, AdminBackendPort) {
  auto s = TestServer("");
  s->SetAdminBackend("127.0.0.1", ":8080", false);
  EXPECT_EQ(s->adminBackendPort, 8080);
  s->SetAdminBackend("127.0.0.1", "localhost", false);
  EXPECT_EQ(s->adminBackendPort, 8443);
  s->SetAdminBackend("127.0.0.1", ":0", true);
  EXPECT_EQ(s->adminBackendPort, 8443);
  EXPECT_TRUE(s->adminBackendSSL);
}

}  // namespace
}  // namespace dodive::api
