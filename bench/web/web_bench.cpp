// Load target for bench/web/run.sh.
//   bench_web serve <dir>         serves /healthz, a signed-in page and an idle WebSocket on
//                                 127.0.0.1 (random port) behind the server's global chain
//                                 (request log on standard error); prints "PORT <n>" and
//                                 "COOKIE <value>", then runs until stdin closes.
//   bench_web wsclients <port> <n> opens n WebSocket connections, prints "OPEN <n>" and holds
//                                 them until stdin closes.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "api/middleware.h"
#include "api/server.h"
#include "auth/auth.h"
#include "http/compress.h"
#include "http/listener.h"
#include "http/router.h"
#include "log/log.h"
#include "store/db.h"
#include "store/users.h"

using namespace dodive;

int Serve(const std::string& dir) {
  // The request log goes to standard error, as in the server (run.sh sends it to a file).
  auto db = store::DB::Open(dir + "/zerv.db");
  if (!db) {
    std::cerr << db.error().message << "\n";
    return 1;
  }
  store::User u;
  u.Username = "bench";
  u.Email = "bench@example.org";
  u.PasswordHash = *auth::HashPassword("benchbench");
  (void)store::CreateUser(**db, u);
  auto sess = auth::CreateSession(**db, u.ID, "127.0.0.1", "wrk");
  api::Server::Options o;
  o.db = db->get();
  auto srv = api::Server::New(std::move(o));
  api::Router r;
  r.Use(api::requestLogger());
  r.Use(api::recoverer());
  r.Use(http::compress(5));
  r.Use(api::securityHeaders(*srv));
  r.Get("/healthz", [&](api::Request& q, api::Response& w) { srv->handleHealthz(q, w); });
  r.Group([&](api::Router& g) {
    g.Use(srv->requireAuth());
    g.Use(srv->csrfProtect());
    g.Use(api::requireAdmin());
    g.Use(srv->auditMiddleware());
    g.Get("/page", [](api::Request& q, api::Response& w) {
      std::string html = "<!DOCTYPE html><html><head><script nonce=\"" + api::nonceFromCtx(q) +
                         "\"></script></head><body>";
      for (int i = 0; i < 100; ++i)
        html += "<tr><td>proxy-" + std::to_string(i) + ".example.org</td><td>aktiv</td></tr>";
      html += "</body></html>";
      w.Send(200, "text/html; charset=utf-8", html);
    });
    g.Get("/ws", [](api::Request& q, api::Response& w) {
      w.Upgrade(q, [](std::shared_ptr<api::WebSocket>) {});
    });
  });
  api::ListenerOptions lo;
  lo.addr = "127.0.0.1:0";
  lo.ioThreads = 2;
  lo.inlinePaths = {"/healthz"};  // as the server's web listener
  api::HttpServer http(r.Build(), lo);
  if (auto st = http.Listen(); !st) {
    std::cerr << st.error().message << "\n";
    return 1;
  }
  http.Start();
  std::cout << "PORT " << http.Port() << "\nCOOKIE zerv_session=" << sess->Token << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  http.Shutdown();
  srv->Stop();
  return 0;
}

int Clients(int port, int n, const std::string& cookie) {
  namespace beast = boost::beast;
  namespace ws = beast::websocket;
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<ws::stream<boost::asio::ip::tcp::socket>>> conns;
  for (int i = 0; i < n; ++i) {
    auto s = std::make_unique<ws::stream<boost::asio::ip::tcp::socket>>(ioc);
    s->next_layer().connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    s->set_option(ws::stream_base::decorator(
        [cookie](ws::request_type& req) { req.set(beast::http::field::cookie, cookie); }));
    beast::error_code ec;
    s->handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
    if (ec) {
      std::cerr << "handshake " << i << ": " << ec.message() << "\n";
      return 1;
    }
    conns.push_back(std::move(s));
  }
  std::cout << "OPEN " << conns.size() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "serve") return Serve(a[1]);
  if (a.size() == 4 && a[0] == "wsclients") return Clients(std::stoi(a[1]), std::stoi(a[2]), a[3]);
  std::cerr << "usage: bench_web serve <dir> | bench_web wsclients <port> <n> <cookie>\n";
  return 2;
}
