// The connections of the HTTP server, shared by the files of the listener only: the server's
// state, and the HTTP and WebSocket connection templates. Each template is instantiated for
// each stream type in a file of its own (listener_plain.cpp, listener_tls.cpp for HTTP,
// listener_ws_plain.cpp, listener_ws_tls.cpp for WebSockets), so the four heaviest
// instantiations of the code base compile side by side.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/range/iterator_range.hpp>
#include <cstdio>
#include <future>
#include <list>
#include <optional>
#include <set>

#include "base/thread.h"
#include "http/listener.h"
#include "log/log.h"
#include "textfmt/textfmt.h"

namespace dodive::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace listener_detail {

// Every completion handler goes through one of these two types: each composed operation of
// Asio and Beast is then compiled once per stream type instead of once per lambda, which
// halves the cost of compiling the TLS side.
using OpDone = std::function<void(beast::error_code)>;
using IoDone = std::function<void(beast::error_code, size_t)>;

class ConnBase;
using IdleList = std::list<std::weak_ptr<ConnBase>>;

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Closes the connection at once.
  virtual void Abort() = 0;
  // At shutdown: an HTTP connection waiting for a request closes, one with a request running
  // closes after the answer; a WebSocket is closed with "going away".
  virtual void Drain() = 0;

  // The connection's place in one of the server's waiting lists, its TLS handshakes or its
  // connections waiting for a request (guarded by the server's mu). Its node is made once and
  // moved between `parked` and the server's lists, so waiting allocates nothing.
  IdleList::iterator idlePos;
  IdleList parked;
  IdleList* waitingIn = nullptr;
  bool evicted = false;
};

template <class Stream>
tcp::socket& RawSocket(Stream& s) {
  return beast::get_lowest_layer(s).socket();
}

inline std::string PeerText(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = a.to_v6().to_v4();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace listener_detail

struct HttpServer::Impl {
  Handler handler;
  ListenerOptions opts;
  std::unique_ptr<WorkerPool> pool;       // GET, HEAD, OPTIONS
  std::unique_ptr<WorkerPool> writePool;  // every other method
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::set<std::weak_ptr<listener_detail::ConnBase>,
           std::owner_less<std::weak_ptr<listener_detail::ConnBase>>>
      conns;
  std::atomic<size_t> live{0};
  // Open connections at most (see ListenerOptions::maxConnections).
  size_t maxConns = 0;
  // Connections still in their TLS handshake, and connections waiting for a request, each
  // longest waiting first (guarded by mu).
  listener_detail::IdleList handshaking;
  listener_detail::IdleList idle;
  // Connections with a request read and not yet answered (signalled by cv while draining).
  std::atomic<size_t> busy{0};
  // Set by Shutdown: no more keep-alive, no new requests.
  std::atomic<bool> draining{false};
  // Stream threads still running (Shutdown waits for them; guarded by mu, signalled by cv).
  size_t streams = 0;
  std::shared_ptr<SpoolBudget> spool;
  int port = 0;
  // One context per I/O thread, each run by its thread alone: a connection's handlers never
  // run at once and need no strand. The acceptor and its timer live on the first.
  // Destroyed first: pending operations own connections that still use the members above.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  size_t nextIoc = 0;
  std::optional<tcp::acceptor> acceptor;
  // The accept loop's wait after running out of descriptors (on the I/O threads only).
  std::optional<net::steady_timer> acceptTimer;
  std::chrono::milliseconds acceptBackoff{0};

  ~Impl() {
    acceptTimer.reset();
    acceptor.reset();
  }
  // Adds the connection to those Shutdown drains and aborts. Under the same lock as Shutdown's
  // `stopped`: a connection accepted while Shutdown runs is either tracked before Shutdown
  // looks, or refused here (false) and closed by its caller, never open and unseen.
  [[nodiscard]] bool track(const std::shared_ptr<listener_detail::ConnBase>& c) {
    std::lock_guard l(mu);
    if (stopped) return false;
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->expired()) {
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    conns.insert(c);
    return true;
  }
  // The connection waits for its next request.
  void markIdle(const std::shared_ptr<listener_detail::ConnBase>& c) { markWaiting(c, idle); }
  // The connection waits for its client's side of the TLS handshake.
  void markHandshaking(const std::shared_ptr<listener_detail::ConnBase>& c) {
    markWaiting(c, handshaking);
  }
  void markWaiting(const std::shared_ptr<listener_detail::ConnBase>& c,
                   listener_detail::IdleList& list) {
    std::lock_guard l(mu);
    if (c->waitingIn == &list) return;
    if (c->waitingIn) c->parked.splice(c->parked.end(), *c->waitingIn, c->idlePos);
    if (c->parked.empty()) c->parked.push_back(c);
    list.splice(list.end(), c->parked, c->parked.begin());
    c->idlePos = std::prev(list.end());
    c->waitingIn = &list;
    c->evicted = false;
  }
  // The connection has a request (or is going away).
  void unmarkIdle(listener_detail::ConnBase* c) {
    std::lock_guard l(mu);
    if (!c->waitingIn) return;
    c->parked.splice(c->parked.end(), *c->waitingIn, c->idlePos);
    c->waitingIn = nullptr;
  }
  void busyDelta(int d) {
    if (d > 0) {
      busy.fetch_add(1);
      return;
    }
    // Only Shutdown waits for the count (after setting draining, then reading busy); taking
    // mu before the notification keeps it from being lost between its check and its wait.
    if (busy.fetch_sub(1) == 1 && draining.load()) {
      { std::lock_guard l(mu); }
      cv.notify_all();
    }
  }
  // Closes the connection that has waited longest in its TLS handshake or, when none is in
  // one, the one that has waited longest for a request; false when none waits. A client that
  // has not finished its handshake loses nothing yet, and connections that never speak cannot
  // crowd out the clients that do.
  bool evictOldestIdle() {
    std::shared_ptr<listener_detail::ConnBase> victim;
    // A connection locked here may lose its last other owner meanwhile; its destructor takes
    // mu, so it must run after the lock is released.
    std::vector<std::shared_ptr<listener_detail::ConnBase>> seen;
    {
      std::lock_guard l(mu);
      for (auto* list : {&handshaking, &idle}) {
        for (auto& w : *list) {
          auto c = w.lock();
          if (!c) continue;
          seen.push_back(c);
          if (c->evicted) continue;
          c->evicted = true;
          victim = std::move(c);
          break;
        }
        if (victim) break;
      }
    }
    if (!victim) return false;
    victim->Drain();
    return true;
  }
  void accept();
};

namespace listener_detail {

// A WebSocket on an upgraded connection.
template <class Stream>
class WsConn : public WebSocket,
               public ConnBase,
               public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(Stream&& s, HttpServer::Impl* srv)
      : ws_(std::move(s)), srv_(srv), ping_(ws_.get_executor()), silence_(ws_.get_executor()) {
    srv_->live++;
  }
  ~WsConn() override { srv_->live--; }

  void Begin(http::request<http::empty_body> req,
             std::function<void(std::shared_ptr<WebSocket>)> onOpen,
             std::vector<std::function<void()>> onEnd) {
    onEnd_ = std::move(onEnd);
    beast::get_lowest_layer(ws_).expires_never();
    // Beast's own idle timer restarts only when a read operation starts, never on a pong, so
    // a peer that answers every ping but sends nothing was cut after the idle time. The peer's
    // silence is watched here instead: every frame heard (message, ping, pong, close) counts.
    websocket::stream_base::timeout to{};
    to.handshake_timeout = std::chrono::seconds(30);
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws_.set_option(to);
    ws_.read_message_max(1 << 20);
    auto self = this->shared_from_this();
    ws_.control_callback(
        [weak = std::weak_ptr<WsConn>(self)](websocket::frame_type, beast::string_view) {
          if (auto c = weak.lock()) c->heard();
        });
    ws_.async_accept(req, OpDone([self, onOpen = std::move(onOpen)](beast::error_code ec) {
                       if (ec) {
                         self->finish();
                         return;
                       }
                       self->open_ = true;
                       // The handler registers its callbacks before the first message is read.
                       if (onOpen) onOpen(self);
                       self->heard();
                       self->watchSilence();
                       self->schedulePing();
                       self->read();
                     }));
  }

  bool Send(std::string text) override {
    {
      std::lock_guard l(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(text));
    }
    auto self = this->shared_from_this();
    net::post(ws_.get_executor(), [self] { self->writeNext(); });
    return true;
  }
  void Close() override {
    auto self = this->shared_from_this();
    net::post(ws_.get_executor(), [self] {
      if (self->closing_ || !self->open_) return;
      self->closing_ = true;
      self->ws_.async_close(websocket::close_code::normal, OpDone([self](beast::error_code) {}));
    });
  }
  bool Closed() const override {
    std::lock_guard l(mu_);
    return closed_;
  }
  void OnMessage(std::function<void(std::string_view)> fn) override {
    std::lock_guard l(mu_);
    onMessage_ = std::move(fn);
  }
  void OnClose(std::function<void()> fn) override {
    bool now = false;
    {
      std::lock_guard l(mu_);
      if (closed_) {
        now = true;
      } else {
        onClose_.push_back(fn);
      }
    }
    if (now && fn) fn();
  }
  size_t Pending() const override {
    std::lock_guard l(mu_);
    return queue_.size();
  }
  void Abort() override {
    auto self = this->shared_from_this();
    net::post(ws_.get_executor(), [self] {
      boost::system::error_code ec;
      RawSocket(self->ws_.next_layer()).close(ec);
    });
  }
  void Drain() override {
    auto self = this->shared_from_this();
    net::post(ws_.get_executor(), [self] {
      if (self->closing_ || !self->open_) return;
      self->closing_ = true;
      self->ws_.async_close(websocket::close_code::going_away,
                            OpDone([self](beast::error_code) {}));
    });
  }

 private:
  void read() {
    auto self = this->shared_from_this();
    ws_.async_read(buf_, IoDone([self](beast::error_code ec, size_t) {
                     if (ec) {
                       self->finish();
                       return;
                     }
                     std::function<void(std::string_view)> fn;
                     {
                       std::lock_guard l(self->mu_);
                       fn = self->onMessage_;
                     }
                     self->heard();
                     std::string msg = beast::buffers_to_string(self->buf_.data());
                     self->buf_.consume(self->buf_.size());
                     if (fn) fn(msg);
                     self->read();
                   }));
  }
  void writeNext() {
    if (writing_ || !open_) return;
    {
      std::lock_guard l(mu_);
      if (queue_.empty() || closed_) return;
      current_ = std::move(queue_.front());
      queue_.pop_front();
    }
    writing_ = true;
    ws_.text(true);
    auto self = this->shared_from_this();
    ws_.async_write(net::buffer(current_), IoDone([self](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      self->current_.clear();
                      if (ec) {
                        self->finish();
                        return;
                      }
                      self->writeNext();
                    }));
  }
  void schedulePing() {
    auto self = this->shared_from_this();
    ping_.expires_after(srv_->opts.wsPingPeriod);
    ping_.async_wait(OpDone([self](beast::error_code ec) {
      if (ec || self->Closed() || self->closing_) return;
      self->ws_.async_ping({}, OpDone([self](beast::error_code ec2) {
                             if (!ec2) self->schedulePing();
                           }));
    }));
  }
  void heard() { lastHeard_ = std::chrono::steady_clock::now(); }
  // Closes the connection once the peer has been silent for the pong wait; the timer is
  // re-armed to the end of the current silence rather than restarted on every frame.
  void watchSilence() {
    auto self = this->shared_from_this();
    silence_.expires_at(lastHeard_ + srv_->opts.wsPongWait);
    silence_.async_wait(OpDone([self](beast::error_code ec) {
      if (ec || self->Closed()) return;
      if (std::chrono::steady_clock::now() < self->lastHeard_ + self->srv_->opts.wsPongWait) {
        self->watchSilence();
        return;
      }
      self->finish();
    }));
  }
  void finish() {
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      queue_.clear();
      hooks = std::move(onClose_);
      onMessage_ = nullptr;
    }
    boost::system::error_code ec;
    ping_.cancel();
    silence_.cancel();
    RawSocket(ws_.next_layer()).close(ec);
    for (auto& h : hooks) {
      if (h) h();
    }
    for (auto& h : onEnd_) {
      if (h) h();
    }
    onEnd_.clear();
  }

  websocket::stream<Stream> ws_;
  HttpServer::Impl* srv_;
  net::steady_timer ping_;
  net::steady_timer silence_;
  std::chrono::steady_clock::time_point lastHeard_;
  beast::flat_buffer buf_;
  mutable std::mutex mu_;
  std::deque<std::string> queue_;
  std::string current_;
  bool writing_ = false;
  bool open_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::function<void(std::string_view)> onMessage_;
  std::vector<std::function<void()>> onClose_;
  std::vector<std::function<void()>> onEnd_;
};

// Continues an upgraded connection as a WebSocket (a WsConn on the stream). One for each stream
// type, each in a file of its own: the HTTP side's files never instantiate WsConn.
void StartWebSocket(beast::tcp_stream&& s, HttpServer::Impl* srv,
                    http::request<http::empty_body> req,
                    std::function<void(std::shared_ptr<WebSocket>)> onOpen,
                    std::vector<std::function<void()>> onEnd);
void StartWebSocket(beast::ssl_stream<beast::tcp_stream>&& s, HttpServer::Impl* srv,
                    http::request<http::empty_body> req,
                    std::function<void(std::shared_ptr<WebSocket>)> onOpen,
                    std::vector<std::function<void()>> onEnd);

// The request framing rules of HTTP/1.1: a Transfer-Encoding must be exactly "chunked" (the
// only coding read here), never beside a Content-Length; every Content-Length value is
// digits only and all of them agree; an HTTP/1.1 request carries exactly one Host header.
template <class Fields>
bool FramingOK(const http::request_header<Fields>& h) {
  std::vector<std::string> codings;
  for (const auto& f : boost::make_iterator_range(h.equal_range(http::field::transfer_encoding))) {
    std::string_view v = f.value();
    while (true) {
      size_t c = v.find(',');
      codings.push_back(textfmt::AsciiLower(TrimOWS(v.substr(0, c))));
      if (c == std::string_view::npos) break;
      v.remove_prefix(c + 1);
    }
  }
  bool hasCL = h.count(http::field::content_length) > 0;
  if (!codings.empty()) {
    if (codings.size() != 1 || codings[0] != "chunked" || hasCL) return false;
  }
  std::optional<std::string> cl;
  for (const auto& f : boost::make_iterator_range(h.equal_range(http::field::content_length))) {
    std::string_view v = TrimOWS(f.value());
    if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    if (cl && *cl != v) return false;
    cl = std::string(v);
  }
  if (h.version() >= 11 && h.count(http::field::host) != 1) return false;
  return true;
}

template <class Stream>
class HttpConn : public ConnBase, public std::enable_shared_from_this<HttpConn<Stream>> {
 public:
  HttpConn(Stream&& s, HttpServer::Impl* srv, bool tls)
      : stream_(std::move(s)), srv_(srv), tls_(tls) {
    srv_->live++;
    peer_ = PeerText(RawSocket(stream_));
    watch_ = WatchSocket(RawSocket(stream_).native_handle());
  }
  ~HttpConn() override {
    srv_->unmarkIdle(this);
    if (busy_) srv_->busyDelta(-1);
    srv_->live--;
  }

  // `refuse`: the server is at its connection cap with every connection busy; the client
  // gets 503 and the connection closes. Called on the accepting thread; the connection
  // continues on the thread of its own context.
  void Start(bool refuse) {
    auto self = this->shared_from_this();
    // A plain connection waits for its first request from now on, a TLS connection for its
    // handshake: it is in its waiting list before the next accept looks there for a
    // connection to close.
    if (!refuse) {
      if constexpr (kTLS) {
        srv_->markHandshaking(self);
      } else {
        srv_->markIdle(self);
      }
    }
    net::post(beast::get_lowest_layer(stream_).get_executor(),
              [self, refuse] { self->begin(refuse); });
  }

  // Only a connection that waits (for its handshake or its next request) closes now; one
  // that is busy, or is writing its refusal, closes after the answer.
  void Drain() override {
    auto self = this->shared_from_this();
    net::post(beast::get_lowest_layer(stream_).get_executor(), [self] {
      if (!self->busy_ && self->readPending_) self->close();
    });
  }

  void Abort() override {
    auto self = this->shared_from_this();
    net::post(beast::get_lowest_layer(stream_).get_executor(), [self] {
      boost::system::error_code ec;
      RawSocket(self->stream_).close(ec);
    });
  }

 private:
  void begin(bool refuse) {
    if constexpr (kTLS) {
      // A handshake has a deadline of its own, shorter than a request's: a client that
      // connects and never says hello holds its connection only briefly.
      beast::get_lowest_layer(stream_).expires_after(srv_->opts.handshakeTimeout);
      auto self = this->shared_from_this();
      stream_.async_handshake(ssl::stream_base::server,
                              OpDone([done = reading([self, refuse](beast::error_code ec, size_t) {
                                        if (ec) return self->close();
                                        self->handshaken_ = true;
                                        if (refuse) return self->plainError(503);
                                        self->readHeader(true);
                                      })](beast::error_code ec) { done(ec, 0); }));
    } else {
      // Answers are first written without waiting (writeSimple); every other operation on
      // the socket is asynchronous and unaffected.
      beast::error_code ec;
      RawSocket(stream_).non_blocking(true, ec);
      if (refuse) return plainError(503);
      readHeader(true);
    }
  }

  void setBusy(bool b) {
    if (b == busy_) return;
    busy_ = b;
    srv_->busyDelta(b ? 1 : -1);
  }

  void readHeader(bool first) {
    setBusy(false);
    if (srv_->draining) return close();
    srv_->markIdle(this->shared_from_this());
    // Between two requests a kept-alive connection may wait the idle time; once the next
    // request has begun (its first byte is here), it gets the read time like a first one.
    if (!first && buf_.size() == 0) return awaitNextRequest();
    readRequestHeader();
  }

  void awaitNextRequest() {
    beast::get_lowest_layer(stream_).expires_after(srv_->opts.idleTimeout);
    auto self = this->shared_from_this();
    stream_.async_read_some(buf_.prepare(4096), reading([self](beast::error_code ec, size_t n) {
                              self->buf_.commit(n);
                              if (ec) {
                                self->srv_->unmarkIdle(self.get());
                                return self->close();
                              }
                              self->readRequestHeader();
                            }));
  }

  void readRequestHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    beast::get_lowest_layer(stream_).expires_after(srv_->opts.readTimeout);
    auto self = this->shared_from_this();
    http::async_read_header(
        stream_, buf_, *parser_, reading([self](beast::error_code ec, size_t) {
          self->srv_->unmarkIdle(self.get());
          if (ec) {
            if (ec == http::error::header_limit || ec == http::error::bad_target ||
                ec == http::error::bad_method || ec == http::error::bad_version ||
                ec == http::error::bad_field || ec == http::error::bad_value ||
                ec == http::error::bad_content_length ||
                ec == http::error::multiple_content_length ||
                ec == http::error::bad_transfer_encoding) {
              self->setBusy(true);
              return self->plainError(ec == http::error::header_limit ? 431 : 400);
            }
            return self->close();
          }
          self->setBusy(true);
          self->beginBody();
        }));
  }

  void beginBody() {
    beast::get_lowest_layer(stream_).expires_after(srv_->opts.readTimeout);
    // A message whose length could be read two ways is refused before anything of its body
    // is read, and the connection closes: no byte of it can become a second request.
    if (!FramingOK(parser_->get())) return plainError(400);
    // The request object is the connection's own, emptied after each answer (afterWrite).
    auto& h = parser_->get();
    req_->method.assign(h.method_string());
    req_->target.assign(h.target());
    std::string_view t = h.target();
    size_t q = t.find('?');
    std::string_view rawPath = t.substr(0, q);
    if (q != std::string_view::npos) req_->rawQuery.assign(t.substr(q + 1));
    // Absolute-form targets ("http://host/path") carry the path after the authority.
    if (rawPath.starts_with("http://") || rawPath.starts_with("https://")) {
      size_t s = rawPath.find('/', rawPath.find("://") + 3);
      rawPath = s == std::string_view::npos ? std::string_view("/") : rawPath.substr(s);
    }
    if (rawPath.find('%') == std::string_view::npos) {
      req_->path.assign(rawPath);
    } else {
      auto decoded = PercentDecode(rawPath, false);
      req_->path = decoded ? *decoded : std::string(rawPath);
    }
    req_->proto = h.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : h) req_->headers.Add(f.name_string(), f.value());
    req_->host = std::string(h[http::field::host]);
    req_->remoteAddr = peer_;
    req_->tls = tls_;
    req_->tempDir = srv_->opts.tempDir;
    req_->spool = srv_->spool;
    req_->peer = watch_;
    req_->body.SetLimit(srv_->opts.bodyLimit);
    keepAlive_ = h.keep_alive();
    continue100_ = false;
    sent100_ = false;
    bodyDeadline_.reset();
    badBody_ = false;
    if (parser_->is_done()) return dispatch();
    continue100_ = h.version() >= 11 && beast::iequals(h[http::field::expect], "100-continue");
    // A body that arrived whole with the header costs no wait: it is judged with the request.
    const auto declared = contentLength();
    if (srv_->opts.beforeBody && !(declared && buf_.size() >= *declared)) return judgeFirst();
    readBody();
  }

  // The request is judged on a worker before its body is read (ListenerOptions::beforeBody).
  void judgeFirst() {
    auto self = this->shared_from_this();
    const std::string& m = req_->method;
    bool reads = m == "GET" || m == "HEAD" || m == "OPTIONS";
    auto posted = (reads ? srv_->pool : srv_->writePool)->Post([self]() mutable {
      self->srv_->opts.beforeBody(*self->req_, self->resp_);
      auto ex = beast::get_lowest_layer(self->stream_).get_executor();
      net::post(ex, [self = std::move(self)] {
        if (self->resp_.status != 0 || self->resp_.HasBody()) {
          self->resp_.closeConnection = true;
          return self->write();
        }
        self->req_->ctx = Context{};
        self->req_->params.clear();
        self->resp_.Reset();
        beast::get_lowest_layer(self->stream_).expires_after(self->srv_->opts.readTimeout);
        self->readBody();
      });
    });
    if (!posted) plainError(503, posted.error().message);
  }

  // The body after the header: a small one is read here before the handler runs.
  void readBody() {
    // A client that waits for "100 Continue" with a declared body larger than the prefetch
    // sends nothing until the handler asks for the body: a refused upload is never sent.
    const auto declared = contentLength();
    if (continue100_ && declared && *declared > srv_->opts.prefetchBodyBytes) {
      req_->body.SetSource(std::make_shared<Source>(this->shared_from_this(), srv_->opts),
                           declared);
      return dispatch();
    }
    auto self = this->shared_from_this();
    if (continue100_) {
      // Any other gets the go-ahead at once and is read like a body that came unasked.
      sent100_ = true;
      static const std::string k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(k100), IoDone([self](beast::error_code, size_t) {
                         self->prefetch();  // a failed write shows up as a failed read
                       }));
      return;
    }
    prefetch();
  }

  // A small body is read whole on the I/O thread before a worker takes the request, and one
  // byte more: a body longer than the prefetch is known as such before a worker reads any of
  // it, so that a route whose limit is the prefetch refuses it at once, and a client that
  // trickles its body holds no worker, whatever its framing. What lies beyond waits for the
  // handler.
  void prefetch() {
    auto self = this->shared_from_this();
    readPiece(srv_->opts.prefetchBodyBytes + 1, [self](beast::error_code ec, std::string data) {
      if (malformedBody(ec)) return self->plainError(400);
      if (ec) return self->close();
      self->req_->body.SetMemory(std::move(data));
      if (!self->parser_->is_done()) {
        self->req_->body.SetSource(std::make_shared<Source>(self, self->srv_->opts),
                                   self->contentLength());
      }
      self->dispatch();
    });
  }

  std::optional<uint64_t> contentLength() const {
    auto len = parser_->content_length();
    if (!len) return std::nullopt;
    return *len;
  }

  using PieceDone = std::function<void(beast::error_code, std::string)>;

  // Reads the next piece of the body (at most `max` bytes) and hands it to `done` once the
  // piece is full or the body complete; with `whole` false already once the bytes that have
  // arrived gave some of the body, so that its reader judges each part as it comes.
  void readPiece(size_t max, PieceDone done, bool whole = true) {
    wholePiece_ = whole;
    chunk_.resize(std::max<size_t>(max, 1));
    parser_->get().body().data = chunk_.data();
    parser_->get().body().size = chunk_.size();
    parsePiece(std::move(done));
  }

  // The parser is fed here rather than by Beast's read loop, so that the bytes it waits on can
  // be judged: in a chunked body they are a chunk line, the CRLF after a chunk's data or the
  // trailer, and Beast would wait for the CRLF of a line that a bare LF ended, or for the end
  // of a line that never ends, until the read time-out.
  void parsePiece(PieceDone done) {
    auto end = [&](beast::error_code ec) {
      size_t got = chunk_.size() - parser_->get().body().size;
      done(ec, ec ? std::string{} : std::string(chunk_.data(), got));
    };
    while (buf_.size() > 0 && !parser_->is_done()) {
      beast::error_code ec;
      buf_.consume(parser_->put(buf_.data(), ec));
      if (ec == http::error::need_buffer) return end({});  // the piece is full
      if (ec == http::error::need_more) {
        if (badChunkLine()) return end(http::error::bad_chunk);
        break;
      }
      if (ec) return end(ec);
    }
    if (parser_->is_done()) return end({});
    if (!wholePiece_ && parser_->get().body().size < chunk_.size()) return end({});
    auto self = this->shared_from_this();
    stream_.async_read_some(
        buf_.prepare(beast::read_size(buf_, 64 * 1024)),
        reading([self, done = std::move(done)](beast::error_code ec, size_t n) mutable {
          self->buf_.commit(n);
          if (ec == net::error::eof) {
            ec = {};
            self->parser_->put_eof(ec);  // a body cut short
          }
          if (ec) return done(ec, {});
          self->parsePiece(std::move(done));
        }));
  }

  // The bytes a chunked body's parser waits on: a line ended by a bare LF, or more of them
  // than a header may hold, cannot become a chunk line, the CRLF after data or a trailer.
  bool badChunkLine() const {
    if (!parser_->chunked()) return false;
    if (buf_.size() > kHeaderLimit) return true;
    auto d = buf_.data();
    std::string_view pending(static_cast<const char*>(d.data()), d.size());
    for (size_t i = pending.find('\n'); i != std::string_view::npos; i = pending.find('\n', i + 1))
      if (i == 0 || pending[i - 1] != '\r') return true;
    return false;
  }

  // A body the parser refused (not one cut short, nor a failed read): the client gets 400.
  static bool malformedBody(beast::error_code ec) {
    return ec && ec.category() == beast::error_code(http::error::bad_chunk).category() &&
           ec != http::error::partial_message && ec != http::error::end_of_stream;
  }

  // The rest of a body, read on the connection's I/O thread when the handler's thread asks.
  class Source : public BodySource {
   public:
    Source(std::shared_ptr<HttpConn> c, const ListenerOptions& o)
        : conn_(c), wait_(o.readTimeout + std::chrono::seconds(5)) {}
    Result<bool> Next(std::string& out) override {
      auto c = conn_.lock();
      if (!c) return Err("http: connection closed");
      struct Piece {
        beast::error_code ec;
        std::string data;
        bool done = false;
      };
      auto pr = std::make_shared<std::promise<Piece>>();
      auto fut = pr->get_future();
      net::post(beast::get_lowest_layer(c->stream_).get_executor(), [c, pr] {
        c->pull([pr](beast::error_code ec, std::string data, bool done) {
          pr->set_value(Piece{ec, std::move(data), done});
        });
      });
      c.reset();
      if (fut.wait_for(wait_) != std::future_status::ready)
        return Err("http: reading the request body timed out");
      Piece p;
      try {
        p = fut.get();
      } catch (const std::future_error&) {
        return Err("http: connection closed");
      }
      if (p.ec == beast::error::timeout) return Err("http: reading the request body timed out");
      if (p.ec) return Errf("http: read request body: {}", p.ec.message());
      out.append(p.data);
      return !p.done;
    }

   private:
    std::weak_ptr<HttpConn> conn_;
    std::chrono::milliseconds wait_;
  };

  // One piece of the body for the handler (on the connection's I/O thread). The whole body must
  // arrive within the read time-out from the handler's first read.
  void pull(std::function<void(beast::error_code, std::string, bool)> cb) {
    auto& lowest = beast::get_lowest_layer(stream_);
    if (parser_->is_done()) return cb({}, {}, true);
    if (!bodyDeadline_) bodyDeadline_ = std::chrono::steady_clock::now() + srv_->opts.readTimeout;
    lowest.expires_at(*bodyDeadline_);
    auto self = this->shared_from_this();
    auto read = [self, cb = std::move(cb)]() mutable {
      self->readPiece(
          64 * 1024,
          [self, cb = std::move(cb)](beast::error_code ec, std::string d) {
            beast::get_lowest_layer(self->stream_).expires_never();
            // Whatever the handler makes of the failed read, the answer is 400 (see write).
            if (malformedBody(ec)) self->badBody_ = true;
            cb(ec, std::move(d), !ec && self->parser_->is_done());
          },
          false);
    };
    if (continue100_ && !sent100_) {
      sent100_ = true;
      static const std::string k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(k100),
                       IoDone([read = std::move(read)](beast::error_code ec, size_t) mutable {
                         (void)ec;  // a failed write shows up as a failed read
                         read();
                       }));
      return;
    }
    read();
  }

  void dispatch() {
    beast::get_lowest_layer(stream_).expires_never();
    auto self = this->shared_from_this();
    const std::string& m = req_->method;
    if ((m == "GET" || m == "HEAD") && parser_->is_done() && !srv_->opts.inlinePaths.empty() &&
        std::find(srv_->opts.inlinePaths.begin(), srv_->opts.inlinePaths.end(), req_->path) !=
            srv_->opts.inlinePaths.end()) {
      srv_->handler(*req_, resp_);
      return write();
    }
    bool reads = m == "GET" || m == "HEAD" || m == "OPTIONS";
    // The connection leaves req_ and resp_ alone until the answer is posted back.
    auto posted = (reads ? srv_->pool : srv_->writePool)->Post([self]() mutable {
      self->srv_->handler(*self->req_, self->resp_);
      auto ex = beast::get_lowest_layer(self->stream_).get_executor();
      net::post(ex, [self = std::move(self)] { self->write(); });
    });
    // No worker to run the handler: the client hears why (the connection closes after it).
    if (!posted) plainError(503, posted.error().message);
  }

  void write() {
    // A malformed body is refused as such, and the connection closes.
    if (badBody_) return plainError(400);
    Response* resp = &resp_;
    if (resp->upgrade && resp->status == 101) return upgrade();
    if (resp->status == 0 && !resp->HasBody() && resp->closeConnection) return close();
    int status = resp->status == 0 ? 200 : resp->status;
    // A body the handler did not read to its end ends the connection after the answer.
    unread_ = !parser_->is_done();
    bool keep = keepAlive_ && !resp->closeConnection && !unread_ && !srv_->draining;
    bool head = req_->method == "HEAD";
    auto fill = [&](auto& res) {
      res.version(req_->proto == "HTTP/1.0" ? 10 : 11);
      res.result(static_cast<unsigned>(status));
      for (const auto& [k, v] : resp->headers.All()) {
        // A header value never spans lines.
        if (v.find_first_of("\r\n") == std::string::npos) {
          res.insert(k, v);
        } else {
          std::string clean = v;
          for (auto& c : clean) {
            if (c == '\r' || c == '\n') c = ' ';
          }
          res.insert(k, clean);
        }
      }
      if (!resp->headers.Has("Date")) res.set(http::field::date, httpDate());
      res.keep_alive(keep);
    };
    beast::get_lowest_layer(stream_).expires_after(srv_->opts.writeTimeout);
    auto self = this->shared_from_this();
    if (resp->stream && !head) {
      auto res = std::make_shared<http::response<http::empty_body>>();
      fill(*res);
      res->keep_alive(false);
      res->chunked(true);
      // The thread that writes the body is made before the header goes out, so that a thread
      // the system cannot make is still answered as such.
      auto headerSent = std::make_shared<std::promise<bool>>();
      if (auto st = startStream(std::move(resp->stream), headerSent->get_future()); !st)
        return plainError(503, st.error().message);
      auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
      http::async_write_header(stream_, *sr,
                               IoDone([self, res, sr, headerSent](beast::error_code ec, size_t) {
                                 if (!ec) self->watchPeer();
                                 headerSent->set_value(!ec);
                                 if (ec) self->close();
                               }));
      return;
    }
    if (!resp->filePath.empty() && !head) {
      auto res = std::make_shared<http::response<http::file_body>>();
      fill(*res);
      beast::error_code ec;
      res->body().open(resp->filePath.c_str(), beast::file_mode::scan, ec);
      if (ec) {
        log::Warn("send file {}: {}", resp->filePath, ec.message());
        return close();
      }
      res->prepare_payload();
      std::string removePath = resp->removeFileAfter ? resp->filePath : std::string{};
      http::async_write(stream_, *res,
                        IoDone([self, res, removePath, keep](beast::error_code ec2, size_t) {
                          if (!removePath.empty()) ::unlink(removePath.c_str());
                          self->afterWrite(ec2, keep);
                        }));
      return;
    }
    bool noBody = status == 204 || status == 304 || (status >= 100 && status < 200);
    if (!noBody && writeSimple(status, keep, head)) return;
    auto res = std::make_shared<http::response<http::string_body>>();
    fill(*res);
    if (!noBody && !resp->headers.Has("Content-Type") && !resp->body.empty()) {
      res->set(http::field::content_type, sniff(resp->body));
    }
    if (head) {
      res->content_length(resp->body.size());
    } else {
      res->body() = std::move(resp->body);
      if (!noBody) res->prepare_payload();
    }
    http::async_write(stream_, *res, IoDone([self, res, keep](beast::error_code ec, size_t) {
                        self->afterWrite(ec, keep);
                      }));
  }

  // The writer of a streamed body; chunks are written on the connection's I/O thread.
  class Streamer : public StreamWriter {
   public:
    explicit Streamer(std::shared_ptr<HttpConn> c) : conn_(std::move(c)) {}
    bool Write(std::string_view data) override {
      if (Closed()) return false;
      if (data.empty()) return true;
      auto buf = std::make_shared<std::string>(data);
      auto done = std::make_shared<std::promise<bool>>();
      auto fut = done->get_future();
      auto c = conn_;
      net::post(beast::get_lowest_layer(c->stream_).get_executor(), [c, buf, done] {
        net::async_write(c->stream_, http::make_chunk(net::buffer(*buf)),
                         IoDone([c, buf, done](beast::error_code ec, size_t) {
                           if (ec) c->streamer_->markClosed();
                           done->set_value(!ec);
                         }));
      });
      try {
        return fut.get();
      } catch (const std::future_error&) {
        return false;  // the I/O loop stopped before the write ran
      }
    }
    bool Closed() const override {
      std::lock_guard l(mu_);
      return closed_;
    }
    void OnClose(std::function<void()> fn) override {
      {
        std::lock_guard l(mu_);
        if (!closed_) {
          onClose_.push_back(std::move(fn));
          return;
        }
      }
      fn();
    }
    void markClosed() {
      std::vector<std::function<void()>> fns;
      {
        std::lock_guard l(mu_);
        if (closed_) return;
        closed_ = true;
        fns.swap(onClose_);
      }
      for (auto& f : fns) f();
    }
    void release() { conn_.reset(); }

   private:
    std::shared_ptr<HttpConn> conn_;
    mutable std::mutex mu_;
    bool closed_ = false;
    std::vector<std::function<void()>> onClose_;
  };

  // Runs fn on a thread of its own once `headerSent` says the header went out (nothing when it
  // did not); the error when no thread can be made.
  Status startStream(std::function<void(StreamWriter&)> fn, std::future<bool> headerSent) {
    auto self = this->shared_from_this();
    streamer_ = std::make_shared<Streamer>(self);
    {
      std::lock_guard l(srv_->mu);
      srv_->streams++;
    }
    auto ended = [](HttpConn& c, Streamer& st) {
      st.release();
      auto* srv = c.srv_;
      {
        std::lock_guard l(srv->mu);
        srv->streams--;
      }
      srv->cv.notify_all();
    };
    auto th = StartThread([self, fn = std::move(fn), st = streamer_, ended,
                           headerSent = std::move(headerSent)]() mutable {
      bool sent = false;
      try {
        sent = headerSent.get();
      } catch (const std::future_error&) {
      }
      if (sent) fn(*st);
      if (sent && !st->Closed()) {
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        net::post(beast::get_lowest_layer(self->stream_).get_executor(), [self, done] {
          net::async_write(self->stream_, http::make_chunk_last(),
                           IoDone([self, done](beast::error_code, size_t) {
                             self->streamer_->markClosed();
                             self->close();
                             done->set_value();
                           }));
        });
        try {
          fut.get();
        } catch (const std::future_error&) {
        }
      }
      ended(*self, *st);
    });
    if (!th) {
      ended(*this, *streamer_);
      return std::unexpected(th.error());
    }
    th->detach();
    return Ok();
  }

  // Reads (and drops) whatever the peer sends while a body streams; the end of the read is the
  // peer going away (an event source closed) or the write time-out.
  void watchPeer() {
    auto self = this->shared_from_this();
    peek_.resize(512);
    stream_.async_read_some(net::buffer(peek_), reading([self](beast::error_code ec, size_t) {
                              if (ec) {
                                self->streamer_->markClosed();
                                return;
                              }
                              self->watchPeer();
                            }));
  }

  void afterWrite(beast::error_code ec, bool keep) {
    // Context, form and uploaded files go with the answer; the buffers stay for the next one.
    req_->Reset();
    resp_.Reset();
    if (head_.capacity() > 64 * 1024) std::string().swap(head_);
    if (ec) return close();
    if (!keep) {
      // A client still sending its body gets to read the answer: the rest of the body is
      // read and dropped up to a small amount, then the connection closes. One that waits
      // for "100 Continue" sends nothing more.
      if (unread_ && !(continue100_ && !sent100_)) return discardThenClose();
      return close();
    }
    readHeader(false);
  }

  void discardThenClose() {
    if constexpr (!std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      beast::error_code ec;
      RawSocket(stream_).shutdown(tcp::socket::shutdown_send, ec);
    }
    discarded_ = 0;
    beast::get_lowest_layer(stream_).expires_after(
        std::min<std::chrono::milliseconds>(srv_->opts.readTimeout, std::chrono::seconds(2)));
    discardMore();
  }

  void discardMore() {
    if (discarded_ >= srv_->opts.discardBodyBytes) return close();
    chunk_.resize(16 * 1024);
    auto self = this->shared_from_this();
    stream_.async_read_some(net::buffer(chunk_), reading([self](beast::error_code ec, size_t n) {
                              if (ec) return self->close();
                              self->discarded_ += n;
                              self->discardMore();
                            }));
  }

  // Whether a header name is `lower` (given in lower case), ignoring case.
  static bool named(std::string_view name, std::string_view lower) {
    if (name.size() != lower.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[i]) return false;
    }
    return true;
  }

  // The usual answer, a body in memory: the header is written into a buffer of the
  // connection, as Beast's serializer would write it for the same response, and sent with the
  // body in one write. False (nothing written) when the handler set Connection,
  // Content-Length or Transfer-Encoding itself: Beast's rules for those apply.
  bool writeSimple(int status, bool keep, bool head) {
    const Response& resp = resp_;
    std::string& out = head_;
    out.clear();
    out.append(req_->proto == "HTTP/1.0" ? "HTTP/1.0 " : "HTTP/1.1 ");
    out.append(std::to_string(status));
    out.push_back(' ');
    out.append(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
    out.append("\r\n");
    bool hasDate = false, hasType = false;
    for (const auto& [k, v] : resp.headers.All()) {
      switch (k.size()) {
        case 4:
          hasDate = hasDate || named(k, "date");
          break;
        case 10:
          if (named(k, "connection")) return false;
          break;
        case 12:
          hasType = hasType || named(k, "content-type");
          break;
        case 14:
          if (named(k, "content-length")) return false;
          break;
        case 17:
          if (named(k, "transfer-encoding")) return false;
          break;
      }
      out.append(k);
      out.append(": ");
      // Trimmed as Beast trims field values; a value never spans lines.
      std::string_view val = v;
      while (!val.empty() && (val.front() == ' ' || val.front() == '\t')) val.remove_prefix(1);
      while (!val.empty() && (val.back() == ' ' || val.back() == '\t')) val.remove_suffix(1);
      size_t from = out.size();
      out.append(val);
      if (val.find_first_of("\r\n") != std::string_view::npos) {
        for (size_t i = from; i < out.size(); ++i) {
          if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
        }
      }
      out.append("\r\n");
    }
    if (!hasDate) {
      out.append("Date: ");
      out.append(httpDate());
      out.append("\r\n");
    }
    bool v10 = req_->proto == "HTTP/1.0";
    if (!keep && !v10) out.append("Connection: close\r\n");
    if (keep && v10) out.append("Connection: keep-alive\r\n");
    if (!hasType && !resp.body.empty()) {
      out.append("Content-Type: ");
      out.append(sniff(resp.body));
      out.append("\r\n");
    }
    out.append("Content-Length: ");
    out.append(std::to_string(resp.body.size()));
    out.append("\r\n\r\n");
    std::array<net::const_buffer, 2> bufs{net::buffer(out), net::const_buffer()};
    if (!head) {
      bufs[1] = net::buffer(resp.body);
    }
    if constexpr (!std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      // Most answers fit the socket's send buffer and are written at once, without an
      // asynchronous write and its time-out; what is left is written the usual way.
      beast::error_code ec;
      size_t n = RawSocket(stream_).write_some(bufs, ec);
      if (ec && ec != net::error::would_block && ec != net::error::try_again) {
        afterWrite(ec, keep);
        return true;
      }
      if (!ec) {
        size_t first = std::min(n, bufs[0].size());
        bufs[0] += first;
        bufs[1] += n - first;
        if (bufs[0].size() + bufs[1].size() == 0) {
          afterWrite({}, keep);
          return true;
        }
      }
    }
    auto self = this->shared_from_this();
    if (tls_) {
      // Not as a two-buffer array: Asio keeps such an array whole while writing it, so once
      // the header is out the TLS stream's next write starts with an empty buffer, which
      // Beast's TLS stream then writes as zero bytes, and a write of zero bytes ends
      // async_write as if all were sent (the client waited for a body that never came). A
      // vector of buffers drops what is written.
      net::async_write(
          stream_, std::vector<net::const_buffer>{bufs[0], bufs[1]},
          IoDone([self, keep](beast::error_code ec, size_t) { self->afterWrite(ec, keep); }));
      return true;
    }
    net::async_write(stream_, bufs, IoDone([self, keep](beast::error_code ec, size_t) {
                       self->afterWrite(ec, keep);
                     }));
    return true;
  }

  void upgrade() {
    // The handshake needs the request's header, which the parser still holds.
    http::request<http::empty_body> hdr(parser_->get());
    StartWebSocket(std::move(stream_), srv_, std::move(hdr), std::move(resp_.upgrade),
                   std::move(resp_.onUpgradeEnd));
  }

  void plainError(int code, std::string body = {}) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(code));
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = body.empty() ? std::string(StatusText(code)) : std::move(body);
    res->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(srv_->opts.writeTimeout);
    auto self = this->shared_from_this();
    http::async_write(stream_, *res,
                      IoDone([self, res](beast::error_code, size_t) { self->close(); }));
  }

  // Wraps the handler of every read on the stream (handshake included): the read counts as
  // pending until its handler runs, and a close asked for meanwhile (see close) happens then
  // instead of what the handler would do next.
  template <class F>
  IoDone reading(F&& f) {
    readPending_ = true;
    return IoDone([self = this->shared_from_this(), f = std::forward<F>(f)](beast::error_code ec,
                                                                            size_t n) mutable {
      self->readPending_ = false;
      if (self->closeWanted_ || self->closing_) return self->close();
      f(ec, n);
    });
  }

  void close() {
    if (closing_) return;
    srv_->unmarkIdle(this);
    // A streamed body's function learns that its peer is gone.
    if (streamer_) streamer_->markClosed();
    beast::error_code ec;
    if constexpr (kTLS) {
      if (readPending_) {
        // The TLS shutdown reads the peer's close_notify, and a second read beside the pending
        // one is not allowed: the pending read ends first (cancelled; and with the receiving
        // side shut, any read it still starts ends at once), and its handler closes.
        closeWanted_ = true;
        beast::get_lowest_layer(stream_).cancel();
        RawSocket(stream_).shutdown(tcp::socket::shutdown_receive, ec);
        return;
      }
      closing_ = true;
      if (!handshaken_) {
        RawSocket(stream_).close(ec);
        return;
      }
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
      auto self = this->shared_from_this();
      stream_.async_shutdown(OpDone([self](beast::error_code) {
        beast::error_code ec2;
        RawSocket(self->stream_).close(ec2);
      }));
    } else {
      // A plain socket may close under a pending read: the read ends with an error.
      closing_ = true;
      RawSocket(stream_).shutdown(tcp::socket::shutdown_send, ec);
      RawSocket(stream_).close(ec);
    }
  }

  // Formatted once a second per thread.
  static std::string_view httpDate() {
    thread_local textfmt::SecondFormatter date("%a, %d %b %Y %H:%M:%S GMT",
                                               textfmt::SecondFormatter::Zone::UTC);
    return date.Now();
  }

  static std::string sniff(std::string_view body) {
    std::string_view s = body.substr(0, 512);
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t')) {
      s.remove_prefix(1);
    }
    if (s.starts_with("<!DOCTYPE") || s.starts_with("<!doctype") || s.starts_with("<html") ||
        s.starts_with("<HTML")) {
      return "text/html; charset=utf-8";
    }
    if (s.starts_with("\x89PNG")) return "image/png";
    if (s.starts_with("PK\x03\x04")) return "application/zip";
    for (unsigned char c : s) {
      if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
  }

  static constexpr bool kTLS = std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>;
  static constexpr size_t kHeaderLimit = 64 * 1024;

  Stream stream_;
  HttpServer::Impl* srv_;
  bool tls_;
  // A read (or the handshake) is under way; close() was asked for while one was; the close
  // has begun; the TLS handshake has finished (I/O thread only).
  bool readPending_ = false;
  bool closeWanted_ = false;
  bool closing_ = false;
  bool handshaken_ = false;
  std::string peer_;
  std::shared_ptr<const PeerWatch> watch_;  // handed to every request
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::unique_ptr<Request> req_ = std::make_unique<Request>();
  Response resp_;
  // The header of a simple answer (writeSimple).
  std::string head_;
  bool keepAlive_ = true;
  bool continue100_ = false;
  bool sent100_ = false;
  bool unread_ = false;
  bool badBody_ = false;  // the handler's read of the body met a malformed one
  bool busy_ = false;
  size_t discarded_ = 0;
  std::optional<std::chrono::steady_clock::time_point> bodyDeadline_;
  std::vector<char> chunk_;
  bool wholePiece_ = true;  // the piece being read ends only full or with the body
  std::shared_ptr<Streamer> streamer_;
  std::vector<char> peek_;
};

}  // namespace listener_detail

namespace listener_detail {

// Start serving an accepted connection (plain HTTP or TLS); the server tracks it.
void StartPlainConn(tcp::socket sock, HttpServer::Impl* srv, bool refuse);
void StartTLSConn(tcp::socket sock, HttpServer::Impl* srv, bool refuse);

}  // namespace listener_detail

}  // namespace dodive::http
