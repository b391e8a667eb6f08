// The WebSockets of the plain HTTP listener (see listener_conn.h).
#include "http/listener_conn.h"

namespace dodive::http::listener_detail {

void StartWebSocket(beast::tcp_stream&& s, HttpServer::Impl* srv,
                    http::request<http::empty_body> req,
                    std::function<void(std::shared_ptr<WebSocket>)> onOpen,
                    std::vector<std::function<void()>> onEnd) {
  auto ws = std::make_shared<WsConn<beast::tcp_stream>>(std::move(s), srv);
  bool tracked = srv->track(ws);
  ws->Begin(std::move(req), std::move(onOpen), std::move(onEnd));
  // Upgraded as the server shuts down: closed at once (its end callbacks still run).
  if (!tracked) ws->Abort();
}

}  // namespace dodive::http::listener_detail
