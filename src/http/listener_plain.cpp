// The plain HTTP connections of the listener (see listener_conn.h).
#include "http/listener_conn.h"

namespace dodive::http::listener_detail {

void StartPlainConn(tcp::socket sock, HttpServer::Impl* srv, bool refuse) {
  auto c =
      std::make_shared<HttpConn<beast::tcp_stream>>(beast::tcp_stream(std::move(sock)), srv, false);
  // Accepted as the server shuts down: the connection closes with its last reference here.
  if (!srv->track(c)) return;
  c->Start(refuse);
}

}  // namespace dodive::http::listener_detail
