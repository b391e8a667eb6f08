// The TLS connections of the listener (see listener_conn.h).
#include "http/listener_conn.h"

namespace dodive::http::listener_detail {

void StartTLSConn(tcp::socket sock, HttpServer::Impl* srv, bool refuse) {
  using Stream = beast::ssl_stream<beast::tcp_stream>;
  auto c = std::make_shared<HttpConn<Stream>>(
      Stream(beast::tcp_stream(std::move(sock)), *srv->opts.tls), srv, true);
  // Accepted as the server shuts down: the connection closes with its last reference here.
  if (!srv->track(c)) return;
  c->Start(refuse);
}

}  // namespace dodive::http::listener_detail
