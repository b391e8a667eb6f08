// A blocking WebSocket client on loopback (Boost.Beast) for the tests of the live streams.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <string>

namespace dodive::testutil {

struct WsClient {
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};
  int status = 0;    // of the handshake's answer
  std::string body;  // of a refused handshake

  // Opens `path` on 127.0.0.1:port with the session `cookie` (and `origin` when not empty);
  // whether the upgrade succeeded.
  bool Open(int port, const std::string& cookie, const std::string& path,
            const std::string& origin = "") {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    boost::asio::ip::tcp::resolver res(io);
    boost::asio::connect(ws.next_layer(), res.resolve("127.0.0.1", std::to_string(port)));
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(beast::http::field::cookie, cookie);
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    websocket::response_type resp;
    beast::error_code ec;
    ws.handshake(resp, "127.0.0.1:" + std::to_string(port), path, ec);
    status = resp.result_int();
    body = resp.body();
    return !ec;
  }

  // The next text frame, or "" when none arrives within the time.
  std::string Read(std::chrono::milliseconds within = std::chrono::seconds(5)) {
    boost::beast::get_lowest_layer(ws).non_blocking(false);
    timeval tv{static_cast<long>(within.count() / 1000),
               static_cast<long>(within.count() % 1000) * 1000};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    boost::beast::flat_buffer buf;
    boost::beast::error_code ec;
    ws.read(buf, ec);
    if (ec) return "";
    return boost::beast::buffers_to_string(buf.data());
  }

  // The next frame whose text contains `part` ("" when none within the time).
  std::string WaitFor(const std::string& part,
                      std::chrono::milliseconds within = std::chrono::seconds(120)) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      std::string m = Read(std::chrono::milliseconds(500));
      if (m.find(part) != std::string::npos) return m;
    }
    return "";
  }
};

}  // namespace dodive::testutil
