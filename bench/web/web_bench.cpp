// Load target for bench/web/run.sh.
//   bench_web serve <dir>         the real web application object with its route table (the
//                                 server's global chain, the signed-in gates, the page
//                                 handlers and templates) on a fresh store holding an
//                                 administrator and a few proxy hosts, served by the server's
//                                 own web listener on 127.0.0.1 (free port; request log on
//                                 standard error and in the debug ring, as in the server).
//                                 Prints "PORT <n>", "COOKIE <value>" (a session made the way a
//                                 sign-in makes it) and "PAGE <path>" (the signed-in page to
//                                 measure: the proxy host list), then runs until stdin closes.
//   bench_web wsclients <port> <n> <cookie>
//                                 opens n WebSocket connections to /ws/monitoring, prints
//                                 "OPEN <n>" and holds them until stdin closes.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "api/account/account.h"
#include "api/pages.h"
#include "api/server.h"
#include "api/system/system.h"
#include "api/web_listeners.h"
#include "auth/auth.h"
#include "log/log.h"
#include "store/db.h"
#include "store/proxy_hosts.h"
#include "store/users.h"

using namespace dodive;

namespace {

// Eight published sites as an operator saves them through the form: host names, servers
// (one with a backup server), a TCP service, an inactive host.
Status AddHosts(store::DB& db) {
  for (int i = 0; i < 8; ++i) {
    store::ProxyHost h;
    std::string name = "site-" + std::to_string(i + 1);
    h.Name = name;
    h.Hostnames = {name + ".example.org", "www." + name + ".example.org"};
    h.Description = "Webauftritt " + std::to_string(i + 1);
    h.IsActive = i != 7;
    if (i == 6) {
      h.Mode = "tcp";
      h.Hostnames.clear();
      h.ListenPort = 2222;
      h.Description = "SSH-Weiterleitung";
    }
    if (auto st = store::CreateProxyHost(db, h); !st) return st;
    std::vector<store::ProxyBackend> servers;
    for (int k = 0; k < 2; ++k) {
      store::ProxyBackend b;
      b.Name = "srv" + std::to_string(k + 1);
      b.Address = "10.0." + std::to_string(i) + "." + std::to_string(10 + k);
      b.Port = i == 6 ? 22 : 8080;
      b.IsBackup = i == 2 && k == 1;
      servers.push_back(b);
    }
    if (auto st = store::ReplaceBackends(db, h.ID, servers); !st) return st;
  }
  return {};
}

}  // namespace

int Serve(const std::string& dir) {
  http::KeepFreedMemoryForReuse();  // as the server's start-up
  auto db = store::DB::Open(dir + "/zerv.db");
  if (!db) {
    std::cerr << db.error().message << "\n";
    return 1;
  }
  store::User u;
  u.Username = "bench";
  u.Email = "bench@example.org";
  u.Role = "admin";
  u.PasswordHash = *auth::HashPassword("benchbench");
  if (auto st = store::CreateUser(**db, u); !st) {
    std::cerr << st.error().message << "\n";
    return 1;
  }
  if (auto st = AddHosts(**db); !st) {
    std::cerr << st.error().message << "\n";
    return 1;
  }
  auto sess = auth::CreateSession(**db, u.ID, "127.0.0.1", "wrk");
  if (!sess) {
    std::cerr << sess.error().message << "\n";
    return 1;
  }
  // The web object as the server's start-up builds it (without HAProxy and the monitoring
  // services, which the proxy host list does not read).
  api::Server::Options o;
  o.db = db->get();
  o.version = "bench";
  o.commit = "bench";
  auto srv = api::Server::New(std::move(o));
  api::LogWriter();
  api::LoadDebugSwitch(*srv);
  api::InitOnboarding(*srv);  // done: hosts are stored
  api::WebListenerConfig cfg;
  cfg.addr = "127.0.0.1:0";
  cfg.tempDir = dir;
  api::Handler h = srv->BuildHandler();
  auto web = api::WebListeners::Start(std::move(h), srv->BeforeBodyHandler(), cfg, srv->build);
  std::cout << "PORT " << web->Port() << "\nCOOKIE zerv_session=" << sess->Token
            << "\nPAGE /proxies" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  web->Shutdown();
  srv->Stop();
  log::Flush();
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
    s->handshake("127.0.0.1:" + std::to_string(port), "/ws/monitoring", ec);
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
