// The web listener over real loopback HTTP and HTTPS: headers, compression, body limits, TLS
// policy, the redirect listener, WebSockets and the systemd notification socket.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <latch>
#include <mutex>
#include <thread>

#include "api/middleware.h"
#include "api/server.h"
#include "client.h"
#include "exec/exec.h"
#include "http/compress.h"
#include "http/listener.h"
#include "http/notify.h"
#include "http/router.h"
#include "log/log.h"
#include "testutil/rawsocket.h"
#include "testutil/testutil.h"

namespace dodive::api {
namespace {

using apitest::Get;
using apitest::Post;

std::string Gunzip(const std::string& in, bool gzip = true) {
  z_stream zs{};
  inflateInit2(&zs, gzip ? 15 + 16 : 15);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string("<inflate failed>");
}

// A web object with the global chain and a few test routes, served on loopback.
class Web {
 public:
  explicit Web(bool tls, const testutil::TempDir& tmp,
               std::function<void(ListenerOptions&)> tune = nullptr) {
    Server::Options o;
    o.trustedProxies = *ParseNetworks("");
    srv = Server::New(std::move(o));
    Router r;
    r.Use(requestLogger());
    r.Use(recoverer());
    r.Use(compress(5));
    r.Use(securityHeaders(*srv));
    r.Use(limitRequestBody());
    r.Get("/page", [](Request& q, Response& w) {
      std::string html = "<!DOCTYPE html><script nonce=\"" + nonceFromCtx(q) + "\"></script>";
      for (int i = 0; i < 200; ++i) html += "<p>Hallo Welt</p>";
      w.Send(200, "text/html; charset=utf-8", html);
    });
    r.Get("/png", [](Request&, Response& w) { w.Send(200, "image/png", std::string(4000, 'x')); });
    r.Get("/healthz", [](Request&, Response& w) { w.Send(200, "text/plain", "ok"); });
    // A large JSON list written piece by piece as it is produced.
    r.Get("/list", [](Request& q, Response& w) {
      EncodedBody body(q, w, "application/json");
      body.Write("[");
      for (int i = 0; i < 20000; ++i) body.Write((i ? ",\"" : "\"") + std::to_string(i) + "\"");
      body.Write("]\n");
    });
    // A list begun and then dropped for an error answer.
    r.Get("/list-failed", [](Request& q, Response& w) {
      EncodedBody body(q, w, "application/json");
      body.Write("[\"halb\"");
      body.Discard();
      w.Error(500, "Lesen fehlgeschlagen");
    });
    // A body larger than one TLS record, of a type that is not compressed.
    r.Get("/big", [](Request&, Response& w) {
      std::string b(300000, 'x');
      for (size_t i = 0; i < b.size(); i += 7) b[i] = static_cast<char>('a' + i % 26);
      w.Send(200, "image/png", b);
    });
    auto echo = [](Request& q, Response& w) {
      auto b = q.body.ReadAll();
      if (!b) {
        w.Error(400, "Ungültige Anfrage: " + b.error().message);
        return;
      }
      w.Send(200, "text/plain", std::to_string(b->size()));
    };
    r.Post("/echo", echo);
    // A form handler: a body it cannot read is an empty form to it.
    r.Post("/form", [](Request& q, Response& w) {
      w.Send(200, "text/plain", std::to_string(q.Form().Items().size()));
    });
    r.Get("/panic", [](Request&, Response&) { throw std::runtime_error("boom"); });
    // A streamed body: one chunk per event, then it waits for the peer to go away.
    r.Get("/stream", [this](Request&, Response& w) {
      w.headers.Set("Content-Type", "text/event-stream");
      w.stream = [this](StreamWriter& out) {
        out.OnClose([this] { peerGone.count_down(); });
        out.Write("data: eins\n\n");
        firstRead.wait();
        out.Write("data: zwei\n\n");
        peerGone.wait();
        wroteAfterClose = out.Write("data: drei\n\n");
      };
    });
    r.Get("/cookie",
          [this](Request& q, Response& w) { srv->SetSessionCookie(w, q, std::string(64, 'a')); });
    r.Get("/ws", [](Request& q, Response& w) {
      w.Upgrade(q, [](std::shared_ptr<WebSocket> ws) {
        std::weak_ptr<WebSocket> weak = ws;
        ws->OnMessage([weak](std::string_view m) {
          if (auto s = weak.lock()) s->Send("echo:" + std::string(m));
        });
      });
    });
    ListenerOptions lo;
    lo.addr = "127.0.0.1:0";
    lo.tempDir = tmp.str();
    if (tune) tune(lo);
    if (tls) {
      auto ctx = MakeTLSContext(tmp / "cert.pem", tmp / "key.pem");
      EXPECT_TRUE(ctx) << ctx.error().message;
      lo.tls = *ctx;
    }
    http = std::make_unique<HttpServer>(r.Build(), lo);
    auto st = http->Listen();
    EXPECT_TRUE(st) << st.error().message;
    http->Start();
    base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(http->Port());
  }
  ~Web() { http->Shutdown(); }
  std::latch firstRead{1};
  std::latch peerGone{1};
  std::atomic<bool> wroteAfterClose{true};
  std::unique_ptr<Server> srv;
  std::unique_ptr<HttpServer> http;
  std::string base;
};

void MakeCert(const testutil::TempDir& tmp) {
  auto r = exec::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:P-256", "-nodes", "-keyout", tmp / "key.pem", "-out",
                      tmp / "cert.pem", "-days", "2", "-subj", "/CN=localhost"},
                     {});
  ASSERT_TRUE(r) << r.error().message;
}

TEST(Listener, SecurityHeadersNonceAnd404405OverHTTP) {
  testutil::TempDir tmp;
  Web web(false, tmp);
  auto a = Get(web.base + "/page");
  auto b = Get(web.base + "/page");
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.Header("Referrer-Policy"), "strict-origin-when-cross-origin");
  EXPECT_EQ(a.Header("X-XSS-Protection"), "1; mode=block");
  EXPECT_EQ(a.Header("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
  EXPECT_EQ(a.Header("Strict-Transport-Security"), "");
  std::string csp = a.Header("Content-Security-Policy");
  ASSERT_TRUE(csp.starts_with("default-src 'self'; script-src 'self' 'nonce-")) << csp;
  std::string nonce = csp.substr(csp.find("nonce-") + 6, 22);
  EXPECT_NE(a.body.find("nonce=\"" + nonce + "\""), std::string::npos);
  EXPECT_NE(csp, b.Header("Content-Security-Policy"));
  EXPECT_TRUE(csp.ends_with(
      "'unsafe-eval'; script-src-attr 'none'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data:; font-src 'self'; connect-src 'self'; object-src 'none'; "
      "base-uri 'self'; form-action 'self'; frame-src 'none'; frame-ancestors 'none'"));

  auto nf = Get(web.base + "/nothing");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.Header("X-Frame-Options"), "DENY");
  apitest::Call del;
  del.method = "DELETE";
  del.url = web.base + "/page";
  EXPECT_EQ(apitest::Do(del).status, 405);

  auto p = Get(web.base + "/panic");
  EXPECT_EQ(p.status, 500);
  EXPECT_EQ(p.body, "");
  EXPECT_EQ(Get(web.base + "/page").status, 200);  // the process goes on
}

TEST(Listener, CompressionGzipDeflateAndTypes) {
  testutil::TempDir tmp;
  Web web(false, tmp);
  auto plain = Get(web.base + "/page");
  auto gz = Get(web.base + "/page", {"Accept-Encoding: gzip, deflate"});
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  EXPECT_LT(gz.body.size(), plain.body.size() / 4);
  // Same page text apart from the nonce.
  std::string unz = Gunzip(gz.body);
  EXPECT_EQ(unz.size(), plain.body.size());
  auto df = Get(web.base + "/page", {"Accept-Encoding: deflate"});
  EXPECT_EQ(df.Header("Content-Encoding"), "deflate");
  auto none = Get(web.base + "/page", {"Accept-Encoding: gzip;q=0"});
  EXPECT_EQ(none.Header("Content-Encoding"), "");
  auto png = Get(web.base + "/png", {"Accept-Encoding: gzip"});
  EXPECT_EQ(png.Header("Content-Encoding"), "");
  EXPECT_EQ(png.body.size(), 4000u);

  // A body compressed as it is written: the same text in every coding, one Vary header.
  std::string want = "[";
  for (int i = 0; i < 20000; ++i) want += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  want += "]\n";
  struct {
    const char* accept;
    const char* coding;
  } codings[] = {{"gzip, deflate", "gzip"}, {"deflate", "deflate"}, {"br", ""}};
  for (const auto& c : codings) {
    auto l = Get(web.base + "/list", {std::string("Accept-Encoding: ") + c.accept});
    EXPECT_EQ(l.status, 200) << c.accept;
    EXPECT_EQ(l.Header("Content-Encoding"), c.coding);
    EXPECT_EQ(l.Header("Content-Type"), "application/json");
    EXPECT_EQ(l.Header("Vary"), "Accept-Encoding");
    std::string text = *c.coding ? Gunzip(l.body, c.coding[0] == 'g') : l.body;
    EXPECT_EQ(text, want) << c.accept;
    if (*c.coding) {
      EXPECT_LT(l.body.size(), want.size() / 3) << c.accept;
    }
    // Dropped: the error alone, as the middleware answers any error.
    auto failed = Get(web.base + "/list-failed", {std::string("Accept-Encoding: ") + c.accept});
    EXPECT_EQ(failed.status, 500) << c.accept;
    EXPECT_EQ(failed.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(failed.All("Vary").size(), 1u) << c.accept;
    std::string coding = failed.Header("Content-Encoding");
    EXPECT_EQ(coding.empty() ? failed.body : Gunzip(failed.body, coding == "gzip"),
              "Lesen fehlgeschlagen\n")
        << c.accept;
  }
}

// The request workers: as many threads as the work needs, up to the bound; once quiet, back to
// one.
TEST(WorkerPool, StartsThreadsForTheWorkAndEndsThemWhenQuiet) {
  using namespace std::chrono_literals;
  http::WorkerPool pool(3);
  EXPECT_EQ(pool.Threads(), 1u);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, done = 0;
  bool release = false;
  auto task = [&] {
    std::unique_lock l(mu);
    ++running;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    ++done;
    cv.notify_all();
  };
  for (int i = 0; i < 4; ++i) pool.Post(task);
  {
    // Three run at once; the fourth waits for a thread.
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return running == 3; }));
    EXPECT_EQ(pool.Threads(), 3u);
    EXPECT_EQ(pool.Queued(), 1u);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return done == 4; }));
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pool.Threads() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.Threads(), 1u);
  // And it starts threads again.
  for (int i = 0; i < 2; ++i) pool.Post(task);
  std::unique_lock l(mu);
  EXPECT_TRUE(cv.wait_for(l, 30s, [&] { return done == 6; }));
}

TEST(Listener, HTTPSPolicyHeadersAndCookie) {
  testutil::TempDir tmp;
  MakeCert(tmp);
  std::filesystem::create_directory(tmp.path() / "spool");
  Web web(true, tmp);
  auto a = Get(web.base + "/page");
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.Header("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
  // A body larger than one TLS record arrives whole (it used to end after the header).
  auto big = Get(web.base + "/big");
  ASSERT_EQ(big.status, 200) << big.error;
  EXPECT_EQ(big.body.size(), 300000u);
  EXPECT_EQ(big.body.substr(0, 8), "axxxxxxh");
  auto c = Get(web.base + "/cookie");
  EXPECT_EQ(c.Header("Set-Cookie"),
            "zerv_session=" + std::string(64, 'a') +
                "; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Strict");

  auto handshake = [&](int minV, int maxV, const char* ciphers) -> std::string {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, minV);
    SSL_CTX_set_max_proto_version(ctx, maxV);
    if (ciphers) SSL_CTX_set_cipher_list(ctx, ciphers);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(web.http->Port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::string result = SSL_connect(ssl) == 1 ? SSL_get_cipher_name(ssl) : "refused";
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    return result;
  };
  EXPECT_EQ(handshake(TLS1_1_VERSION, TLS1_1_VERSION, "ALL:@SECLEVEL=0"), "refused");
  EXPECT_EQ(handshake(TLS1_VERSION, TLS1_VERSION, "ALL:@SECLEVEL=0"), "refused");
  EXPECT_EQ(handshake(TLS1_2_VERSION, TLS1_2_VERSION, "ALL"), "ECDHE-ECDSA-AES256-GCM-SHA384");
  EXPECT_EQ(handshake(TLS1_2_VERSION, TLS1_2_VERSION, "AES128-SHA:AES256-GCM-SHA384"), "refused");
  EXPECT_EQ(handshake(TLS1_2_VERSION, TLS1_2_VERSION,
                      "ECDHE-ECDSA-AES256-CBC-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305"),
            "ECDHE-ECDSA-CHACHA20-POLY1305");
  EXPECT_EQ(handshake(TLS1_3_VERSION, TLS1_3_VERSION, nullptr), "TLS_AES_256_GCM_SHA384");
}

size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// Each chunk reaches the peer at once (uncompressed, before the stream ends), the stream runs
// beside the request workers, and closing the connection reaches the stream function.
TEST(Listener, StreamedBodyFlushesEachChunkAndSeesThePeerGo) {
  testutil::TempDir tmp;
  Web web(false, tmp);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(web.http->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /stream HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  auto readUntil = [&](std::string_view what) {
    char buf[4096];
    while (got.find(what) == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(readUntil("data: eins"));
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_EQ(got.find("Content-Encoding"), std::string::npos) << got;
  // Another request is served while the stream is open.
  EXPECT_EQ(Get(web.base + "/png").status, 200);
  web.firstRead.count_down();
  ASSERT_TRUE(readUntil("data: zwei"));
  ::close(fd);
  web.peerGone.wait();
  testutil::WaitUntil([&] { return !web.wroteAfterClose; });
  EXPECT_FALSE(web.wroteAfterClose);
}

TEST(Listener, AmbiguousFramingAnswers400ClosesAndSmugglesNothing) {
  testutil::TempDir tmp;
  Web web(false, tmp);
  // Whatever follows the refused request on the same connection must never be answered.
  const std::string next = "GET /page HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + next},
      {"chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + next},
      {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + next},
      {"chunked twice",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next},
      {"length and chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next},
      {"length not a number", post + "Content-Length: 1x\r\n\r\n1x" + next},
      {"length negative", post + "Content-Length: -1\r\n\r\n" + next},
      {"lengths differ", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd" + next},
      {"no Host", "GET /page HTTP/1.1\r\n\r\n" + next},
      {"two Hosts", "GET /page HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + next},
  };
  for (const auto& c : cases) {
    std::string out = testutil::ExchangeToClose(web.http->Port(), c.bytes);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400")) << c.name << ": " << out.substr(0, 80);
    EXPECT_EQ(Count(out, "HTTP/1.1 "), 1u) << c.name;
    EXPECT_EQ(out.find("<no close>"), std::string::npos) << c.name;
  }
  // The sound forms still work on a kept-alive connection.
  std::string ok = testutil::ExchangeToClose(
      web.http->Port(), post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc" + post +
                            "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n" +
                            "GET /page HTTP/1.0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Count(ok, "HTTP/1.1 200"), 2u) << ok.substr(0, 200);
  EXPECT_EQ(Count(ok, "HTTP/1.0 200"), 1u) << ok.substr(0, 200);
}

// A chunked body whose framing cannot be read gets 400 at once and the connection closes:
// whether the listener meets the fault while it reads ahead of the handler, or the handler
// meets it reading the rest (a form handler that makes an empty form of it, too).
TEST(Listener, MalformedChunkedBodyAnswers400AndCloses) {
  const std::string next = "GET /page HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string chunks;
    bool thenNext = true;  // a request follows on the connection
  } cases[] = {
      {"size over 2^64", "10000000000000000\r\nab\r\n0\r\n\r\n"},
      {"size not hex", "zz\r\nab\r\n0\r\n\r\n"},
      {"LF-only lines", "2\nab\n0\n\n"},
      {"LF after the size", "2\nab\r\n0\r\n\r\n"},
      {"LF after the data", "2\r\nab\n0\r\n\r\n"},
      {"LF in the trailer", "2\r\nab\r\n0\r\nX-A: b\n\r\n"},
      {"CR alone", "2\rab\r\n0\r\n\r\n"},
      // A line that never ends (no request after it: its CRLF would end the line).
      {"no line end", "2" + std::string(70 * 1024, ';'), false},
  };
  for (size_t prefetch : {size_t{64 * 1024}, size_t{1}}) {
    testutil::TempDir tmp;
    // The listener gives up on a silent client only after a minute: an answer that waited for
    // the time-out would show as "<no close>".
    Web web(false, tmp, [&](ListenerOptions& o) {
      o.prefetchBodyBytes = prefetch;
      o.readTimeout = std::chrono::seconds(60);
    });
    for (const char* path : {"/echo", "/form"}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}, read ahead {}", path, c.name, prefetch));
        // With one byte read ahead, the handler reads the fault: a sound chunk comes first.
        std::string body = (prefetch == 1 ? "1\r\na\r\n" : "") + c.chunks;
        std::string out = testutil::ExchangeToClose(
            web.http->Port(),
            fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: "
                        "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n",
                        path) +
                body + (c.thenNext ? next : ""));
        EXPECT_TRUE(out.starts_with("HTTP/1.1 400")) << out.substr(0, 120);
        EXPECT_EQ(Count(out, "HTTP/1.1 "), 1u);
        EXPECT_EQ(out.find("<no close>"), std::string::npos);
      }
    }
  }
}

// The connection reuses its request and response objects: on one kept-alive connection each
// request starts afresh (parameters, query, form, context, headers), what a handler set never
// reaches the next answer, a header value cannot start a header of its own, and a handler's
// own Content-Length still ends up matching the body.
TEST(Listener, EachRequestOnAKeptAliveConnectionStartsAfresh) {
  Router r;
  r.Get("/set/{id}", [](Request& q, Response& w) {
    q.ctx.nonce = "geheim";
    q.ctx.audit = std::make_shared<http::AuditInfo>();
    w.headers.Set("X-Gesetzt", q.Param("id") + "\r\nX-Eingeschleust: ja");
    w.Send(200, "text/plain", "gesetzt " + q.Query().Get("a"));
  });
  r.Post("/form", [](Request& q, Response& w) {
    w.Send(200, "text/plain", "form " + q.PostFormValue("f"));
  });
  r.Get("/look", [](Request& q, Response& w) {
    w.Send(200, "text/plain",
           fmt::format("params={} query={} form={} nonce={} audit={} headers={}", q.params.size(),
                       q.Query().Items().size(), q.Form().Items().size(), q.ctx.nonce,
                       q.ctx.audit != nullptr, q.headers.All().size()));
  });
  r.Get("/length", [](Request&, Response& w) {
    w.headers.Set("Content-Length", "99");
    w.Send(200, "text/plain", "abc");
  });
  ListenerOptions lo;
  lo.addr = "127.0.0.1:0";
  lo.inlinePaths = {"/look"};
  HttpServer http(r.Build(), lo);
  ASSERT_TRUE(http.Listen());
  http.Start();
  std::string out = testutil::ExchangeToClose(
      http.Port(),
      "GET /set/7?a=1 HTTP/1.1\r\nHost: x\r\nX-Eins: 1\r\n\r\n"
      "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 3\r\n\r\nf=1"
      "GET /look HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /length HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Count(out, "HTTP/1.1 200 OK\r\n"), 4u) << out;
  EXPECT_NE(out.find("gesetzt 1"), std::string::npos) << out;
  EXPECT_NE(out.find("form 1"), std::string::npos) << out;
  EXPECT_NE(out.find("params=0 query=0 form=0 nonce= audit=false headers=1"), std::string::npos)
      << out;
  EXPECT_NE(out.find("X-Gesetzt: 7  X-Eingeschleust: ja\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\r\nX-Eingeschleust"), std::string::npos) << out;
  EXPECT_EQ(Count(out, "X-Gesetzt"), 1u) << out;
  EXPECT_TRUE(out.ends_with("Content-Length: 3\r\n\r\nabc")) << out;
  EXPECT_EQ(Count(out, "Content-Length: 99"), 0u) << out;
  http.Shutdown();
}

// A kept-alive connection may wait the idle time for its next request; once that request has
// begun, it has the read time to arrive, as a first one has.
TEST(Listener, BegunRequestOnAKeptAliveConnectionHasTheReadDeadline) {
  Router r;
  r.Get("/", [](Request&, Response& w) { w.Send(200, "text/plain", "ok"); });
  ListenerOptions lo;
  lo.addr = "127.0.0.1:0";
  lo.readTimeout = std::chrono::seconds(1);
  lo.idleTimeout = std::chrono::minutes(10);
  HttpServer http(r.Build(), lo);
  ASSERT_TRUE(http.Listen());
  http.Start();
  int fd = testutil::ConnectLoopback(http.Port());
  ASSERT_GE(fd, 0);
  timeval tv{120, 0};  // a ceiling far below the idle time, far above the read time
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto readAnswer = [&] {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\nok") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };
  auto send = [&](std::string_view b) {
    return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  };
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(send(request));
  EXPECT_NE(readAnswer().find("200 OK"), std::string::npos);
  // Idle past twice the read time: still open for the next request.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(send(request));
  EXPECT_NE(readAnswer().find("200 OK"), std::string::npos);
  // A request begun and never finished: the connection ends after the read time (an end of
  // file long before the ceiling), where the idle time would hold it for ten minutes.
  ASSERT_TRUE(send("GET / HTTP/1.1\r\nHo"));
  char c;
  errno = 0;
  EXPECT_EQ(::read(fd, &c, 1), 0) << std::strerror(errno);
  ::close(fd);
  http.Shutdown();
}

TEST(Listener, HeadAnswersLikeGetWithoutBody) {
  testutil::TempDir tmp;
  Web web(false, tmp);
  std::string out = testutil::ExchangeToClose(
      web.http->Port(), "HEAD /page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(out.starts_with("HTTP/1.1 200")) << out.substr(0, 80);
  size_t end = out.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(out.size(), end + 4) << "a HEAD answer carries no body";
  EXPECT_NE(out.find("Content-Security-Policy"), std::string::npos);
  EXPECT_EQ(Get(web.base + "/page").status, 200);
}

TEST(Listener, PlainHTTPCookieIsNotSecure) {
  testutil::TempDir tmp;
  Web web(false, tmp);
  auto c = Get(web.base + "/cookie", {"X-Forwarded-Proto: https"});
  EXPECT_EQ(c.Header("Set-Cookie"), "zerv_session=" + std::string(64, 'a') +
                                        "; Path=/; Max-Age=86400; HttpOnly; SameSite=Strict");
}

// Who holds the other end of a connection, among the asked processes, from the kernel's socket
// table and /proc: this process for its own client, nobody else's when it is not asked about,
// not told when the asked processes are not known or the client has closed, nothing of this
// machine for a connection that is no TCP one. Where no netlink socket may be opened (a unit's
// RestrictAddressFamilies, a sandbox), /proc/net tells the same.
TEST(Listener, PeerHolderOfALocalConnection) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), len), 0);
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(s, 0);
  auto pids = [](std::optional<std::vector<int>> p) { return [p] { return p; }; };
  const std::vector<int> self = {static_cast<int>(::getpid())};
  EXPECT_EQ(http::SocketPeerHeldBy(s, pids(self)), http::PeerHolder::kProgram);
  EXPECT_EQ(http::SocketPeerHeldBy(s, pids(std::vector<int>{1})), http::PeerHolder::kOther);
  EXPECT_EQ(http::SocketPeerHeldBy(s, pids(std::vector<int>{})), http::PeerHolder::kOther);
  EXPECT_EQ(http::SocketPeerHeldBy(s, pids(std::nullopt)), http::PeerHolder::kUnseen);

  // Without netlink: a child whose socket calls for it fail, as under such a unit.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      ::_exit(10);
    if (::socket(AF_NETLINK, SOCK_DGRAM, 0) >= 0) ::_exit(11);
    const std::vector<int> me = {static_cast<int>(::getpid())};
    if (http::SocketPeerHeldBy(s, pids(me)) != http::PeerHolder::kProgram) ::_exit(12);
    if (http::SocketPeerHeldBy(s, pids(std::vector<int>{1})) != http::PeerHolder::kOther)
      ::_exit(13);
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no filter, 11: netlink still open, 12/13: wrong holder";

  ::close(c);  // the client's socket stays in the table for a while, held by no process
  EXPECT_EQ(http::SocketPeerHeldBy(s, pids(self)), http::PeerHolder::kUnseen);
  ::close(s);
  ::close(l);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_EQ(http::SocketPeerHeldBy(pair[0], pids(self)), http::PeerHolder::kElsewhere);
  ::close(pair[0]);
  ::close(pair[1]);
}

// The service as its own account, HAProxy's workers as theirs: a connection of a worker is
// HAProxy's by its owner alone, and a root client on this machine is nobody's, whatever root
// process named haproxy is in view (a second HAProxy, a "haproxy -c"), as long as it is not
// among the workers asked about; were it asked about, its descriptors could not be looked into.
TEST(Listener, PeerHolderAsTheServicesOwnAccount) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The driven worker, under a user of its own, with its connection to the interface.
  pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    if (::setresgid(2, 2, 2) != 0 || ::setresuid(2, 2, 2) != 0) ::_exit(1);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), len) != 0) ::_exit(1);
    (void)::write(ready[1], "w", 1);
    ::pause();
    ::_exit(0);
  }
  // Another HAProxy of root's.
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::prctl(PR_SET_NAME, "haproxy");
    (void)::write(ready[1], "o", 1);
    ::pause();
    ::_exit(0);
  }
  char b[2];
  ASSERT_EQ(::read(ready[0], b, 1), 1);
  ASSERT_EQ(::read(ready[0], b + 1, 1), 1);
  int fromWorker = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fromWorker, 0);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), len), 0);
  int fromRoot = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fromRoot, 0);
  pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    auto asked = [](std::vector<int> p) { return [p] { return std::optional(p); }; };
    if (http::SocketPeerHeldBy(fromWorker, asked({worker})) != http::PeerHolder::kProgram)
      ::_exit(11);
    if (http::SocketPeerHeldBy(fromRoot, asked({worker})) != http::PeerHolder::kOther) ::_exit(12);
    if (http::SocketPeerHeldBy(fromRoot, asked({worker, other})) != http::PeerHolder::kUnseen)
      ::_exit(13);
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(service, &status, 0), service);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: no account, 11: worker's not HAProxy's, 12: root's counted, 13: unseen seen";
  for (pid_t p : {worker, other}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  for (int fd : {fromWorker, fromRoot, c, l, ready[0], ready[1]}) ::close(fd);
}

TEST(Redirect, TargetRule) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;
  } cases[] = {
      {"example.com.", "8443", "example.com:8443"},
      {"example.com:80", "443", "example.com"},
      {"example.com", "", "example.com"},
      {"[::1]:80", "8443", "[::1]:8443"},
      {"[::1]", "443", "[::1]"},
      {"192.0.2.1:80", "8443", "192.0.2.1:8443"},
      {"my_host.lan", "443", "my_host.lan"},
      {"a@b", "443", ""},
      {"a\\b", "443", ""},
      {"exämple.com", "443", ""},
      {"a/b", "443", ""},
      {"", "443", ""},
      {".", "443", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redirectTarget(c.host, c.port), c.want) << c.host;
  EXPECT_EQ(redirectTarget(std::string(254, 'a'), "443"), "");
  EXPECT_EQ(redirectTarget(std::string(253, 'a'), "443"), std::string(253, 'a'));
}

TEST(Redirect, ListenerAnswers301And400) {
  ListenerOptions lo;
  lo.addr = "127.0.0.1:0";
  lo.readTimeout = lo.writeTimeout = std::chrono::seconds(5);
  HttpServer red(redirectHandler(PortOf(":8443")), lo);
  ASSERT_TRUE(red.Listen());
  red.Start();
  std::string base = "http://127.0.0.1:" + std::to_string(red.Port());
  auto a = Get(base + "/proxies?x=1&y=%20", {"Host: box.example."});
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.Header("Location"), "https://box.example:8443/proxies?x=1&y=%20");
  auto b = Get(base + "/", {"Host: evil@x"});
  EXPECT_EQ(b.status, 400);
  EXPECT_EQ(b.body, "Ungültiger Host-Header\n");
  red.Shutdown();
}

// A stop signal can come before the serving thread starts the I/O threads: Serve then returns
// at once and starts nothing, so no thread is left running (or joinable) when the server goes.
TEST(Listener, ShutdownBeforeTheServingThreadStartsLeavesNothingRunning) {
  ListenerOptions lo;
  lo.addr = "127.0.0.1:0";
  auto s = std::make_unique<HttpServer>(redirectHandler(PortOf(":8443")), lo);
  ASSERT_TRUE(s->Listen());
  EXPECT_TRUE(s->Shutdown());
  EXPECT_TRUE(s->Serve());
  s.reset();
}

TEST(WebSocket, EchoAndOriginCheck) {
  testutil::TempDir tmp;
  Web web(false, tmp);
  namespace beast = boost::beast;
  namespace ws = beast::websocket;
  boost::asio::io_context ioc;
  auto connect =
      [&](const std::string& origin) -> std::unique_ptr<ws::stream<boost::asio::ip::tcp::socket>> {
    auto s = std::make_unique<ws::stream<boost::asio::ip::tcp::socket>>(ioc);
    s->next_layer().connect({boost::asio::ip::make_address("127.0.0.1"),
                             static_cast<unsigned short>(web.http->Port())});
    s->set_option(ws::stream_base::decorator([origin](ws::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    beast::error_code ec;
    s->handshake("127.0.0.1:" + std::to_string(web.http->Port()), "/ws", ec);
    if (ec) return nullptr;
    return s;
  };
  auto s = connect("http://127.0.0.1:" + std::to_string(web.http->Port()));
  ASSERT_TRUE(s);
  s->write(boost::asio::buffer(std::string("hi")));
  beast::flat_buffer buf;
  s->read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:hi");
  s->close(ws::close_code::normal);
  EXPECT_FALSE(connect("http://evil.example"));
}

// With the keep-alive shortened: a peer that answers the pings but never sends a message stays
// connected while peers opened after it, which answer nothing, are cut one after the other for
// their silence; then a message still travels both ways. Every step ends on its own event, so
// the pong wait only has to exceed what a loaded machine takes to answer a ping.
TEST(WebSocket, PingsKeepAnAnsweringPeerAndSilenceEndsAMuteOne) {
  testutil::TempDir tmp;
  Web web(false, tmp, [](ListenerOptions& o) {
    o.wsPingPeriod = std::chrono::milliseconds(100);
    o.wsPongWait = std::chrono::seconds(2);
  });
  namespace beast = boost::beast;
  namespace ws = beast::websocket;
  namespace net = boost::asio;
  net::io_context ioc;
  auto open = [&] {
    auto s = std::make_unique<ws::stream<net::ip::tcp::socket>>(ioc);
    s->next_layer().connect(
        {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(web.http->Port())});
    s->handshake("127.0.0.1:" + std::to_string(web.http->Port()), "/ws");
    return s;
  };
  // Runs the loop until a step's event stops it; false when the safety net ended it instead.
  auto runStep = [&] {
    bool netHit = false;
    net::steady_timer guard(ioc, std::chrono::minutes(3));
    guard.async_wait([&](beast::error_code ec) {
      if (!ec) {
        netHit = true;
        ioc.stop();
      }
    });
    ioc.restart();
    ioc.run();
    guard.cancel();
    ioc.restart();
    ioc.poll();  // the cancelled guard's handler
    return !netHit;
  };

  // The answering peer reads all along, which answers each ping with a pong.
  auto s = open();
  int pings = 0;
  bool readDone = false;
  beast::flat_buffer buf;
  beast::error_code readErr;
  s->control_callback([&](ws::frame_type kind, beast::string_view) {
    if (kind == ws::frame_type::ping) ++pings;
  });
  s->async_read(buf, [&](beast::error_code ec, size_t) {
    readDone = true;
    readErr = ec;
    ioc.stop();
  });

  // Peers that read nothing send no pong: the server closes each socket. The answering peer,
  // opened before them, outlives all three.
  for (int i = 0; i < 3; ++i) {
    auto mute = open();
    char byte;
    beast::error_code rawErr;
    std::function<void()> drain = [&] {
      mute->next_layer().async_read_some(net::buffer(&byte, 1), [&](beast::error_code ec, size_t) {
        if (ec) {
          rawErr = ec;
          ioc.stop();
          return;
        }
        drain();
      });
    };
    drain();
    ASSERT_TRUE(runStep()) << "mute peer " << i << " still open";
    ASSERT_FALSE(readDone) << "the answering peer was cut beside mute peer " << i << ": "
                           << readErr.message();
    EXPECT_TRUE(rawErr == net::error::eof || rawErr == net::error::connection_reset)
        << rawErr.message();
  }
  EXPECT_GT(pings, 0);

  s->async_write(net::buffer(std::string("noch da")), [](beast::error_code, size_t) {});
  ASSERT_TRUE(runStep()) << "no echo";
  EXPECT_FALSE(readErr) << readErr.message();
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:noch da");
  beast::error_code closeErr;
  s->close(ws::close_code::normal, closeErr);
  EXPECT_FALSE(closeErr) << closeErr.message();
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{0, 300000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { ::close(fd_); }
  // The next `n` datagrams, however long they take (up to 30 s each).
  std::vector<std::string> Await(size_t n) {
    std::vector<std::string> out;
    char b[256];
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) break;
      ssize_t got = ::recv(fd_, b, sizeof b, 0);
      if (got <= 0) break;
      out.emplace_back(b, static_cast<size_t>(got));
    }
    return out;
  }
  // What arrives until the socket has stayed silent for 300 ms.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    char b[256];
    for (;;) {
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) break;
      out.emplace_back(b, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  std::string path_;
  int fd_;
};

TEST(Systemd, ReadyAndWatchdogPings) {
  testutil::TempDir tmp;
  NotifySocket sock(tmp / "notify");
  ::setenv("NOTIFY_SOCKET", (tmp / "notify").c_str(), 1);
  sdNotify("READY=1");
  EXPECT_EQ(sock.Drain(), std::vector<std::string>{"READY=1"});

  ::setenv("WATCHDOG_USEC", "20000000", 1);
  ASSERT_TRUE(watchdogPeriod());
  EXPECT_EQ(*watchdogPeriod(), std::chrono::seconds(10));
  for (const char* bad : {"0", "", "abc", "-5"}) {
    ::setenv("WATCHDOG_USEC", bad, 1);
    EXPECT_FALSE(watchdogPeriod()) << bad;
  }

  // No snapshot ever: exactly one ping. Fresh snapshots: a ping per tick; pings stop from the
  // second stale tick and resume with a new snapshot.
  std::mutex mu;
  std::optional<std::string> latest;
  safe::StopSignal stop;
  std::thread t([&] {
    watchdogLoop(
        std::chrono::milliseconds(40),
        [&] {
          std::lock_guard l(mu);
          return latest;
        },
        stop);
  });
  EXPECT_EQ(sock.Await(1).size(), 1u);
  EXPECT_EQ(sock.Drain().size(), 0u);
  {
    std::lock_guard l(mu);
    latest = "2026-12-14T10:00:00Z";
  }
  // The new stamp gives one fresh tick and one tolerated stale tick.
  EXPECT_EQ(sock.Await(2).size(), 2u);
  EXPECT_EQ(sock.Drain().size(), 0u);
  stop.Fire();
  t.join();

  ::unsetenv("NOTIFY_SOCKET");
  sdNotify("READY=1");  // nothing happens, nothing fails
  ::unsetenv("WATCHDOG_USEC");
}

// Whether the server ends the connection (end of stream or reset) before the socket's read
// time-out; what it sends before is read and dropped.
bool ClosedByServer(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// A TLS client on a raw loopback socket, held in one of the states a server meets: connected
// and silent (no ClientHello), in the middle of its handshake (the ClientHello sent, the
// server's answer arrived, no Finished), or waiting after one answered request on a kept-alive
// connection.
class HeldTLS {
 public:
  enum State { kSilent, kMidHandshake, kIdle };
  HeldTLS(int port, State st) : fd_(testutil::ConnectLoopback(port)) {
    if (fd_ < 0 || st == kSilent) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    if (st == kMidHandshake) {
      // The ClientHello is made in memory and sent by hand; the server's answer is waited
      // for and never read, so the handshake stays unfinished whatever the timing.
      BIO* in = BIO_new(BIO_s_mem());
      BIO* out = BIO_new(BIO_s_mem());
      SSL_set_bio(ssl_, in, out);
      SSL_set_connect_state(ssl_);
      SSL_do_handshake(ssl_);
      char* hello = nullptr;
      long n = BIO_get_mem_data(out, &hello);
      ok_ = n > 0 && ::send(fd_, hello, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      pollfd p{fd_, POLLIN, 0};
      ok_ = ok_ && ::poll(&p, 1, 20000) == 1;
      return;
    }
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    const std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) return;
    std::string got;
    char buf[4096];
    while (!got.ends_with("\r\n\r\nok")) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
    ok_ = got.starts_with("HTTP/1.1 200");
  }
  ~HeldTLS() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  HeldTLS(const HeldTLS&) = delete;
  HeldTLS& operator=(const HeldTLS&) = delete;
  bool ok() const { return fd_ >= 0 && (ok_ || !ssl_); }
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// A TLS connection that waits, in its handshake or for its next request, is closed at
// shutdown and to make room at the cap, while a read (or the handshake) is still pending on
// it: the pending read ends before the TLS shutdown begins (two pending reads abort a build
// with assertions). Several rounds each, as the order of the two used to be a matter of luck.
TEST(Listener, WaitingTLSConnectionsCloseAtShutdownAndAtTheCap) {
  testutil::TempDir tmp;
  MakeCert(tmp);
  struct Case {
    const char* name;
    HeldTLS::State state;
    bool evict;  // else shut down
  } cases[] = {
      {"silent, shutdown", HeldTLS::kSilent, false},
      {"mid-handshake, shutdown", HeldTLS::kMidHandshake, false},
      {"idle, shutdown", HeldTLS::kIdle, false},
      {"silent, evicted", HeldTLS::kSilent, true},
      {"mid-handshake, evicted", HeldTLS::kMidHandshake, true},
      {"idle, evicted", HeldTLS::kIdle, true},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Web web(true, tmp, [](ListenerOptions& lo) { lo.maxConnections = 2; });
      HeldTLS held(web.http->Port(), c.state);
      ASSERT_TRUE(held.ok());
      // Accepted, and (after its answer) waiting for the next request.
      ASSERT_TRUE(testutil::WaitUntil(
          [&] { return web.http->Connections() == 1 && web.http->BusyConnections() == 0; }));
      if (c.evict) {
        // Both places taken: the newcomer takes the older one's and is answered.
        HeldTLS newer(web.http->Port(), c.state);
        ASSERT_TRUE(newer.ok());
        ASSERT_TRUE(testutil::WaitUntil(
            [&] { return web.http->Connections() == 2 && web.http->BusyConnections() == 0; }));
        auto a = Get(web.base + "/healthz");
        EXPECT_EQ(a.status, 200) << a.error;
        EXPECT_TRUE(ClosedByServer(held.fd()));
      } else {
        EXPECT_TRUE(web.http->Shutdown(std::chrono::seconds(10)));
        EXPECT_TRUE(ClosedByServer(held.fd()));
      }
    }
  }
}

// Clients that connect and never send a ClientHello fill the connection cap: new clients
// still get their answers, the stalled connections making room, oldest first. A stalled
// handshake also ends on its own deadline, well before the request read time-out.
TEST(Listener, StalledHandshakesAtTheCapLeaveNewClientsAnswered) {
  testutil::TempDir tmp;
  MakeCert(tmp);
  {
    // The handshake deadline is far off here: only the cap makes room.
    Web web(true, tmp, [](ListenerOptions& lo) {
      lo.maxConnections = 20;
      lo.handshakeTimeout = std::chrono::minutes(5);
    });
    std::vector<int> stalled;
    for (int i = 0; i < 60; ++i) {
      int fd = testutil::ConnectLoopback(web.http->Port());
      ASSERT_GE(fd, 0);
      stalled.push_back(fd);
    }
    // The oldest made room for the later ones.
    EXPECT_TRUE(ClosedByServer(stalled.front()));
    for (int i = 0; i < 5; ++i) {
      auto a = Get(web.base + "/healthz");
      EXPECT_EQ(a.status, 200) << a.error;
      EXPECT_EQ(a.body, "ok");
    }
    // A connection closed to make room is counted until its own thread has let it go.
    EXPECT_TRUE(testutil::WaitUntil([&] { return web.http->Connections() <= 21; }))
        << web.http->Connections();
    for (int fd : stalled) ::close(fd);
  }
  Web web(true, tmp, [](ListenerOptions& lo) {
    lo.handshakeTimeout = std::chrono::milliseconds(300);
    lo.readTimeout = std::chrono::minutes(5);
  });
  // Read time-out of the socket: 20 s, far less than the listener's read time-out.
  HeldTLS silent(web.http->Port(), HeldTLS::kSilent);
  HeldTLS hello(web.http->Port(), HeldTLS::kMidHandshake);
  ASSERT_TRUE(silent.ok() && hello.ok());
  EXPECT_TRUE(ClosedByServer(silent.fd()));
  EXPECT_TRUE(ClosedByServer(hello.fd()));
  // A handshake that finishes in time is unaffected.
  EXPECT_EQ(Get(web.base + "/healthz").status, 200);
}

}  // namespace
}  // namespace dodive::api
