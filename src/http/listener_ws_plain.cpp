// The WebSockets of the plain HTTP listener (see listener_conn.h).
#include "http/listener_conn.h"

namespace dodive::http::listener_detail {

void StartWebSocket(beast::tcp_stream&& s, HttpServer::Impl* srv,
                    http::request<http::empty_body> req,
                    std::function<void(std::shared_ptr<WebSocket>)> onOpen,
                    std::vector<std::function<void()>> onEnd) {
  auto ws = std::make_shared<WsConn<beast::tcp_stream>>(std::move(s), srv);
  srv->track(ws);
  ws->Begin(std::move(req), std::move(onOpen), std::move(onEnd));
}

}  // namespace dodive::http::listener_detail
